'use client';

// Learns who is using the views (GET /api/session, then the catalogue of GET /api/info) and puts
// it in the session context; offers the sign-in when the API asks for one (remote management, or
// a local-network viewer who wants to change things).
import { useCallback, useEffect, useMemo, useState } from 'react';
import { SIGN_IN_EVENT, SessionContext, apiGet, hasRole } from '../lib/api';
import Header, { SignIn } from './Header';
import ErrorBox from './ErrorBox';

export default function Shell({ children }) {
  const [session, setSession] = useState(null);
  const [info, setInfo] = useState(null);
  const [error, setError] = useState(null);
  const [signIn, setSignIn] = useState(null); // the reason, while the sign-in is shown

  const reload = useCallback(async () => {
    try {
      const s = await apiGet('/api/session');
      setSession(s);
      setError(null);
      if (s && s.required && !s.authenticated) {
        setInfo(null);
        setSignIn((r) => r || 'This gateway is managed remotely: sign in to continue.');
        return;
      }
      setInfo(await apiGet('/api/info'));
    } catch (e) {
      setError(e);
    }
  }, []);

  useEffect(() => {
    reload();
  }, [reload]);

  useEffect(() => {
    const onNeed = (ev) => setSignIn(ev.detail || 'sign in required');
    window.addEventListener(SIGN_IN_EVENT, onNeed);
    return () => window.removeEventListener(SIGN_IN_EVENT, onNeed);
  }, []);

  const value = useMemo(() => {
    const role = (session && session.role) || (info && info.role) || 'viewer';
    const user = (session && session.user) || (info && info.user) || '';
    return {
      session,
      info,
      role,
      user,
      can: (minimum) => hasRole(role, minimum),
      canSignIn: !!(session && !session.remote && (session.required || (info && info.lan))),
      askSignIn: () => setSignIn(''),
      reload,
    };
  }, [session, info, reload]);

  const mustSignIn = session && session.required && !session.authenticated;
  return (
    <SessionContext.Provider value={value}>
      <Header />
      <main className="main">
        <ErrorBox error={error} />
        {signIn !== null ? (
          <div className="overlay">
            <SignIn
              reason={signIn}
              onDone={async () => {
                setSignIn(null);
                await reload();
              }}
            />
            {!mustSignIn ? (
              <button type="button" className="link" onClick={() => setSignIn(null)}>
                Cancel
              </button>
            ) : null}
          </div>
        ) : null}
        {mustSignIn ? null : children}
      </main>
    </SessionContext.Provider>
  );
}
