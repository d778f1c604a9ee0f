'use client';

// The header every page carries: the design's name, the runtime's state and counters, who is
// signed in, and the navigation to every view. The counters are those of GET /api/runtime, kept
// fresh by the event stream's status frames (a poll stands in while the stream is down).
import Link from 'next/link';
import { usePathname } from 'next/navigation';
import { useState } from 'react';
import { apiSend, useApi, useEvents, useSession } from '../lib/api';

export const VIEWS = [
  { href: '/', label: 'Dashboard' },
  { href: '/projects', label: 'Projects' },
  { href: '/devices', label: 'Devices' },
  { href: '/tags', label: 'Tags' },
  { href: '/routes', label: 'Routes' },
  { href: '/destinations', label: 'Destinations' },
  { href: '/deploy', label: 'Deploy' },
  { href: '/monitor', label: 'Monitor' },
  { href: '/trends', label: 'Trends' },
  { href: '/traffic', label: 'Traffic' },
  { href: '/logs', label: 'Logs' },
  { href: '/alarms', label: 'Alarms' },
  { href: '/scan', label: 'Scan' },
  { href: '/test', label: 'Test' },
  { href: '/settings', label: 'Settings' },
  { href: '/wizard', label: 'Wizard' },
];

export function formatUptime(sec) {
  const s = Math.max(0, Math.floor(Number(sec) || 0));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  const two = (n) => String(n).padStart(2, '0');
  return d ? `${d}d ${two(h)}:${two(m)}:${two(r)}` : `${two(h)}:${two(m)}:${two(r)}`;
}

// The counters as the header shows them, from one GET /api/runtime document.
export function headerCounters(doc) {
  const rt = (doc && doc.runtime) || {};
  return {
    devices: (rt.devices || []).length,
    tags: rt.activeTags || 0,
    rate: rt.requestsPerSec || 0,
    published: rt.published || 0,
    buffered: rt.buffered || 0,
    alarms: rt.activeAlarms || 0,
    uptime: rt.uptimeSec || 0,
  };
}

export function designName(doc) {
  const rt = (doc && doc.runtime) || {};
  const dep = (doc && doc.deployment) || {};
  return rt.projectName || dep.projectName || dep.projectId || '';
}

function Counter({ name, label, value, title }) {
  return (
    <div className="counter" data-counter={name} title={title}>
      <span className="counter-value">{value}</span>
      <span className="counter-label">{label}</span>
    </div>
  );
}

function isActive(pathname, href) {
  const p = (pathname || '/').replace(/\.html$/, '').replace(/\/+$/, '') || '/';
  if (href === '/') return p === '/' || p === '/index';
  return p === href || p.startsWith(href + '/');
}

export function SignIn({ onDone, reason }) {
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await apiSend('POST', '/api/login', { user, password });
      setPassword('');
      onDone && onDone();
    } catch (err) {
      setError(err.message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="sign-in" onSubmit={submit} aria-label="Sign in">
      <h2>Sign in</h2>
      {reason ? <p className="muted">{reason}</p> : null}
      <label htmlFor="sign-in-user">User</label>
      <input id="sign-in-user" autoComplete="username" value={user} onChange={(e) => setUser(e.target.value)} />
      <label htmlFor="sign-in-password">Password</label>
      <input
        id="sign-in-password"
        type="password"
        autoComplete="current-password"
        value={password}
        onChange={(e) => setPassword(e.target.value)}
      />
      {error ? (
        <div className="error" role="alert">
          {error}
        </div>
      ) : null}
      <button type="submit" className="primary" disabled={busy || !user}>
        Sign in
      </button>
    </form>
  );
}

export default function Header() {
  const pathname = usePathname();
  const session = useSession();
  const [live, setLive] = useState(null);
  const s = session.session || {};
  // Nothing is asked before the session is known, nor while a sign-in is required.
  const open = !!session.session && !(s.required && !s.authenticated);
  const { connected } = useEvents(
    (type, data) => {
      if (type === 'status') setLive(data);
    },
    { enabled: open },
  );
  // The stream carries the status once a second; without it, poll.
  const polled = useApi(open ? '/api/runtime' : null, { intervalMs: connected ? 0 : 5000 });
  const doc = (connected && live) || polled.data || live;
  const c = headerCounters(doc);
  const state = (doc && doc.runtime && doc.runtime.state) || (doc ? 'stopped' : 'unknown');
  const name = designName(doc);
  // A design the gateway was started with (--config) runs as version 0: it says so, since a
  // deploy replaces it only until the next start.
  const rt = (doc && doc.runtime) || {};
  const fromFile = !!(session.info && session.info.commissioning) && state === 'running' && !rt.version;
  const [menu, setMenu] = useState(false);

  const logout = async () => {
    try {
      await apiSend('POST', '/api/logout');
    } finally {
      session.reload();
    }
  };

  return (
    <header className="header">
      <div className="header-top">
        <Link href="/" className="brand">
          {(session.info && session.info.name) || 'Gateway'}
        </Link>
        <div className="design" title="The design the runtime runs">
          <span className="design-name" data-field="design">
            {name || 'no design running'}
          </span>
          {fromFile ? (
            <span className="badge" data-field="design-source" title="Started with --config: this file's design runs again at every start">
              from the design file (--config)
            </span>
          ) : null}
          <span className={`badge state-${state}`} data-field="state">
            {state}
          </span>
        </div>
        <div className="counters">
          <Counter name="devices" label="devices" value={c.devices} />
          <Counter name="tags" label="tags" value={c.tags} />
          <Counter name="rate" label="req/s" value={c.rate} title="Polling rate: requests per second" />
          <Counter name="published" label="published" value={c.published} />
          <Counter name="buffered" label="buffered" value={c.buffered} />
          <Counter name="alarms" label="alarms" value={c.alarms} />
          <Counter name="uptime" label="uptime" value={formatUptime(c.uptime)} />
        </div>
        <div className="who">
          <span data-field="role" title={s.user || ''}>
            {session.user ? `${session.user} · ` : ''}
            {session.role}
          </span>
          {s.authenticated && !s.remote ? (
            <button type="button" className="link" onClick={logout}>
              Sign out
            </button>
          ) : null}
          {!s.authenticated && session.canSignIn ? (
            <button type="button" className="link" onClick={() => session.askSignIn()}>
              Sign in
            </button>
          ) : null}
        </div>
        <button type="button" className="menu-toggle" aria-expanded={menu} onClick={() => setMenu(!menu)}>
          Menu
        </button>
      </div>
      <nav className={`nav${menu ? ' open' : ''}`} aria-label="Views">
        {VIEWS.map((v) => (
          <Link
            key={v.href}
            href={v.href}
            className={isActive(pathname, v.href) ? 'active' : undefined}
            aria-current={isActive(pathname, v.href) ? 'page' : undefined}
            onClick={() => setMenu(false)}
          >
            {v.label}
          </Link>
        ))}
      </nav>
    </header>
  );
}
