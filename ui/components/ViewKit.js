'use client';

// Small pieces the diagnostic and commissioning views share: a button for a changing action that
// only a role allowed to take it can press, formatting of times and values, the quality badge,
// and the project the runtime is running (for its devices and tags).
import { useEffect, useState } from 'react';
import { apiGet, useSession } from '../lib/api';
import { stringifyJson } from '../lib/json';

// A button for an action that changes something at the gateway. `needs` is the route's minimum
// role: below it the button stays disabled and says why, so a viewer cannot reach the action.
// `run` may return a promise; its error goes to onError with the API's own message.
export function RoleButton({ needs = 'operator', run, onError, children, confirmText, className, id, disabled, title }) {
  const { can } = useSession();
  const [busy, setBusy] = useState(false);
  const allowed = can(needs);
  async function click() {
    if (confirmText && !window.confirm(confirmText)) return;
    setBusy(true);
    try {
      if (onError) onError(null);
      await run();
    } catch (e) {
      if (onError) onError(e);
    } finally {
      setBusy(false);
    }
  }
  return (
    <button
      type="button"
      id={id}
      className={className}
      data-needs={needs}
      disabled={!allowed || busy || disabled}
      title={allowed ? title : `Needs the ${needs} role`}
      onClick={click}
    >
      {busy ? '…' : children}
    </button>
  );
}

// A checkbox that switches a setting at the gateway; disabled below the role `needs`.
export function RoleCheckbox({ id, needs = 'admin', checked, onChange }) {
  const { can } = useSession();
  const allowed = can(needs);
  return (
    <input
      type="checkbox"
      id={id}
      data-needs={needs}
      checked={checked}
      disabled={!allowed}
      title={allowed ? undefined : `Needs the ${needs} role`}
      onChange={(e) => onChange(e.target.checked)}
    />
  );
}

// RFC 3339 or Unix milliseconds as local time with milliseconds; the zero time as empty.
export function fmtTime(t, withDate = false) {
  if (t === null || t === undefined || t === '') return '';
  const d = typeof t === 'number' ? new Date(t) : new Date(t);
  if (Number.isNaN(d.getTime()) || d.getUTCFullYear() <= 1) return '';
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
  if (!withDate) return time;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`;
}

export function fmtValue(v) {
  if (v === null || v === undefined) return '—';
  if (typeof v === 'number') return Number.isInteger(v) ? String(v) : String(Math.round(v * 1e6) / 1e6);
  if (typeof v === 'bigint') return String(v);  // a 64-bit integer beyond 2^53, every digit
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'object') return stringifyJson(v);
  return String(v);
}

export function fmtMs(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  return ms >= 100 ? `${Math.round(ms)} ms` : `${ms.toFixed(1)} ms`;
}

// Badge colours of the shared stylesheet for the words the API answers.
const WORD_CLASS = {
  ok: 'state-ok', sent: 'state-idle', good: 'state-good', exception: 'state-error', timeout: 'state-error', error: 'state-error',
  'illegal-address': 'state-idle', critical: 'state-error', warning: 'state-warning', info: 'state-idle', debug: 'state-idle',
  raised: 'state-warning', cleared: 'state-ok', acknowledged: 'state-idle', connected: 'state-connected',
  connecting: 'state-connecting', disconnected: 'state-disconnected', disabled: 'state-disabled',
};

export function Badge({ word, children, title }) {
  return (
    <span className={`badge ${WORD_CLASS[String(word).toLowerCase()] || ''}`} title={title}>
      {children === undefined ? word : children}
    </span>
  );
}

const QUALITY_CLASS = { GOOD: 'state-good', UNCERTAIN: 'state-uncertain' };

export function QualityBadge({ quality }) {
  if (!quality) return null;
  return <span className={`badge ${QUALITY_CLASS[quality] || 'state-bad'}`}>{quality}</span>;
}

// The project the runtime runs (from GET /api/runtime), else the newest stored project, with its
// devices and tags: { project, error, loading }. Views that need a device or tag to work with
// start from it.
export function useWorkingProject() {
  const [state, setState] = useState({ project: null, error: null, loading: true });
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const status = await apiGet('/api/runtime');
        let id = (status && status.runtime && status.runtime.projectId) || (status && status.deployment && status.deployment.projectId);
        if (!id) {
          const list = await apiGet('/api/projects');
          const items = Array.isArray(list) ? list : (list && list.projects) || [];
          if (items.length) id = items[0].id;
        }
        const project = id ? await apiGet(`/api/projects/${encodeURIComponent(id)}`) : null;
        if (live) setState({ project, error: null, loading: false });
      } catch (error) {
        if (live) setState({ project: null, error, loading: false });
      }
    })();
    return () => {
      live = false;
    };
  }, []);
  return state;
}

// Display names of the tags as the event stream gives them: "Device.Tag", else the tag's name.
export function tagNames(project) {
  const out = {};
  if (!project) return out;
  const devices = {};
  for (const d of project.devices || []) devices[d.id] = d.name;
  for (const t of project.tags || []) {
    const dev = t.source && devices[t.source.deviceId];
    out[t.tagId] = dev && t.name ? `${dev}.${t.name}` : t.name || t.tagId;
  }
  return out;
}
