'use client';

// The views' only way to the management API. The pages are served by the gateway itself, so every
// call is same-origin; while the views are edited under `next dev`, NEXT_PUBLIC_GATEWAY names the
// gateway started with `--dev-origin http://localhost:3000`, and calls carry the session cookie
// across origins.
import { createContext, useCallback, useContext, useEffect, useRef, useState } from 'react';
import { parseJson, stringifyJson } from './json';

export const GATEWAY = (process.env.NEXT_PUBLIC_GATEWAY || '').replace(/\/+$/, '');

// Raised when any answer is 401 "sign in required", so the header can offer the sign-in.
export const SIGN_IN_EVENT = 'tv-sign-in-required';

export function apiUrl(path) {
  return GATEWAY + path;
}

function fetchOptions(method, body, headers) {
  const opts = { method, headers: { Accept: 'application/json', ...headers } };
  if (GATEWAY) opts.credentials = 'include';
  if (body !== undefined) {
    if (typeof body === 'string' || body instanceof Blob || body instanceof ArrayBuffer) {
      // A file the user picked (a project file, a backup): sent as it is.
      opts.body = body;
      if (!opts.headers['Content-Type']) opts.headers['Content-Type'] = 'application/json';
    } else {
      opts.body = stringifyJson(body);
      opts.headers['Content-Type'] = 'application/json';
    }
  }
  return opts;
}

// What an answer without a sentence of its own means, in words.
export function statusInWords(status) {
  const words = {
    400: 'the gateway refused the request as malformed',
    401: 'sign in required',
    403: 'your role does not allow this action',
    404: 'the gateway has no such thing (it may have been deleted)',
    409: 'the gateway refused the request: it conflicts with what is there now',
    413: 'what was sent is too large for the gateway',
    422: 'the gateway could not use what was sent',
    500: 'the gateway failed to carry out the request',
    502: 'no answer through the proxy in front of the gateway',
    503: 'the gateway is busy or starting; try again',
    504: 'the proxy in front of the gateway timed out',
  };
  return words[status] || `the request failed (the gateway answered with status ${status})`;
}

// The API's own error sentence: {"error": "..."} as the routes answer it, else the body's text,
// else the status in words.
async function errorOf(resp) {
  let text = '';
  try {
    text = await resp.text();
  } catch {
    text = '';
  }
  let message = text.trim();
  try {
    const j = JSON.parse(text);
    if (j && typeof j.error === 'string') message = j.error;
  } catch {
    // Not JSON (a proxy's page, the UI's not-found page): keep the first line of the text.
    if (/^\s*</.test(message)) message = '';
  }
  if (!message) message = statusInWords(resp.status);
  const err = new Error(message);
  err.status = resp.status;
  return err;
}

async function request(method, path, body, headers) {
  let resp;
  try {
    resp = await fetch(apiUrl(path), fetchOptions(method, body, headers));
  } catch (e) {
    const err = new Error(`the gateway did not answer (${e.message})`);
    err.status = 0;
    throw err;
  }
  if (!resp.ok) {
    const err = await errorOf(resp);
    if (resp.status === 401 && path !== '/api/login' && typeof window !== 'undefined') {
      window.dispatchEvent(new CustomEvent(SIGN_IN_EVENT, { detail: err.message }));
    }
    throw err;
  }
  if (resp.status === 204) return null;
  const text = await resp.text();
  if (!text) return null;
  const type = resp.headers.get('Content-Type') || '';
  if (type.includes('json')) {
    try {
      return parseJson(text);
    } catch {
      return text;
    }
  }
  return text;
}

export function apiGet(path) {
  return request('GET', path);
}

// method: POST, PUT or DELETE; body: a value sent as JSON, or a string or Blob sent as it is.
export function apiSend(method, path, body) {
  return request(method, path, body);
}

// Fetches a file the API offers (a project export, a deployment package, a backup) and hands it
// to the browser as a download. `method` POST with `body` for routes that make the file.
export async function apiDownload(path, filename, method = 'GET', body) {
  let resp;
  try {
    resp = await fetch(apiUrl(path), fetchOptions(method, body, { Accept: '*/*' }));
  } catch (e) {
    throw new Error(`the gateway did not answer (${e.message})`);
  }
  if (!resp.ok) throw await errorOf(resp);
  const blob = await resp.blob();
  const disposition = resp.headers.get('Content-Disposition') || '';
  const m = /filename="?([^";]+)"?/.exec(disposition);
  const name = (m && m[1]) || filename || 'download';
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return name;
}

// Reads a file the user picked as text (for the import and restore routes).
export function readFileText(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(r.error || new Error('the file could not be read'));
    r.readAsText(file);
  });
}

// GET `path` (nothing while it is null) and again every intervalMs when given. Keeps the last
// good data while a reload runs or fails.
export function useApi(path, { intervalMs } = {}) {
  const [state, setState] = useState({ data: undefined, error: null, loading: !!path });
  const seq = useRef(0);

  const load = useCallback(async () => {
    if (!path) return;
    const mine = ++seq.current;
    setState((s) => ({ ...s, loading: true }));
    try {
      const data = await apiGet(path);
      if (mine === seq.current) setState({ data, error: null, loading: false });
    } catch (error) {
      if (mine === seq.current) setState((s) => ({ data: s.data, error, loading: false }));
    }
  }, [path]);

  useEffect(() => {
    if (!path) {
      setState({ data: undefined, error: null, loading: false });
      return undefined;
    }
    load();
    if (!intervalMs) return () => { seq.current++; };
    const t = setInterval(load, intervalMs);
    return () => {
      clearInterval(t);
      seq.current++;
    };
  }, [path, intervalMs, load]);

  return { data: state.data, error: state.error, loading: state.loading, reload: load };
}

// The runtime's event stream: handler(type, data) for "status" (the GET /api/runtime document,
// once a second), "values" (a list of tag values, every quarter second while they change) and
// "logs" (a list of log entries). The browser reconnects by itself when the stream drops.
export const EVENT_TYPES = ['status', 'values', 'logs'];

// One stream per page, however many views and components listen: a browser holds at most six
// connections to one origin, and every open stream takes one for as long as it runs.
const stream = { source: null, listeners: new Set(), open: false, watchers: new Set() };

function connectStream() {
  const es = new EventSource(apiUrl('/api/events'), { withCredentials: !!GATEWAY });
  for (const type of EVENT_TYPES) {
    es.addEventListener(type, (ev) => {
      let data;
      try {
        data = parseJson(ev.data);
      } catch {
        return;
      }
      for (const fn of [...stream.listeners]) fn(type, data);
    });
  }
  const tell = (open) => {
    stream.open = open;
    for (const w of [...stream.watchers]) w(open);
  };
  es.onopen = () => tell(true);
  es.onerror = () => {
    tell(false);
    // The browser retries a dropped stream by itself, but gives up on an error answer (a 401
    // before signing in): start again a little later while anybody listens.
    if (es.readyState === EventSource.CLOSED && stream.source === es) {
      stream.source = null;
      setTimeout(() => {
        if (!stream.source && stream.listeners.size) connectStream();
      }, 3000);
    }
  };
  stream.source = es;
}

function closeStream() {
  if (!stream.source) return;
  stream.source.close();
  stream.source = null;
  stream.open = false;
  for (const w of [...stream.watchers]) w(false);
}

// A page the browser leaves may be kept in its back-forward cache with its stream still open,
// holding one of the origin's few connections: close it on leaving, open it again on return.
if (typeof window !== 'undefined') {
  window.addEventListener('pagehide', closeStream);
  window.addEventListener('pageshow', (ev) => {
    if (ev.persisted && !stream.source && stream.listeners.size) connectStream();
  });
}

function subscribe(fn, watch) {
  stream.listeners.add(fn);
  stream.watchers.add(watch);
  if (!stream.source) connectStream();
  watch(stream.open);
  return () => {
    stream.listeners.delete(fn);
    stream.watchers.delete(watch);
    if (stream.listeners.size === 0) closeStream();
  };
}

export function useEvents(handler, { enabled = true } = {}) {
  const ref = useRef(handler);
  ref.current = handler;
  const [connected, setConnected] = useState(false);

  useEffect(() => {
    if (!enabled || typeof EventSource === 'undefined') return undefined;
    return subscribe((type, data) => ref.current && ref.current(type, data), setConnected);
  }, [enabled]);

  return { connected };
}

// Roles in increasing power; a route's minimum role is one of them.
export const ROLES = ['viewer', 'operator', 'admin'];

export function hasRole(role, minimum) {
  return ROLES.indexOf(role) >= ROLES.indexOf(minimum) && ROLES.indexOf(minimum) >= 0;
}

// Who is using the views, as the layout learned it from GET /api/session and GET /api/info:
// { session, info, role, user, can(minimumRole), reload }. `info` holds the protocol catalogue.
export const SessionContext = createContext({
  session: null,
  info: null,
  role: 'viewer',
  user: '',
  can: () => false,
  reload: () => {},
});

export function useSession() {
  return useContext(SessionContext);
}

// Polls a commissioning job (GET of `path` answers {"state", "total", "done", "message"?, ...})
// every intervalMs while it runs.
export function useJob(path, { intervalMs = 500 } = {}) {
  const [running, setRunning] = useState(false);
  const api = useApi(path, { intervalMs: running ? intervalMs : 0 });
  const state = api.data && (api.data.state || (api.data.job && api.data.job.state));
  useEffect(() => {
    setRunning(state === 'running' || state === 'stopping');
  }, [state]);
  return { ...api, running, watch: () => setRunning(true) };
}

// A view's changing actions: run(fn) clears the last outcome, runs fn and keeps its error (the
// API's own message) for an ErrorBox; notice holds what the view says went well.
export function useAction() {
  const [error, setError] = useState(null);
  const [notice, setNotice] = useState('');
  const [busy, setBusy] = useState('');
  const run = useCallback(async (fn, label = 'working') => {
    setError(null);
    setNotice('');
    setBusy(label);
    try {
      return await fn();
    } catch (e) {
      setError(e);
      return undefined;
    } finally {
      setBusy('');
    }
  }, []);
  return { error, setError, notice, setNotice, busy, run };
}
