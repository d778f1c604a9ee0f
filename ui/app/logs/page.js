'use client';

// Logs: the runtime log by level. The newest 1000 entries come from GET /api/logs; new entries
// arrive over the event stream while the view is open.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { apiGet, useEvents } from '../../lib/api';
import ErrorBox from '../../components/ErrorBox';
import { Badge, fmtTime } from '../../components/ViewKit';

const LEVELS = ['debug', 'info', 'warning', 'error'];
const KEEP = 2000;

function rank(level) {
  const i = LEVELS.indexOf(String(level || '').toLowerCase());
  return i < 0 ? 0 : i;
}

export default function LogsPage() {
  const [level, setLevel] = useState('info');
  const [entries, setEntries] = useState([]); // newest first
  const [error, setError] = useState(null);
  const [filter, setFilter] = useState('');
  const [paused, setPaused] = useState(false);
  const pausedRef = useRef(paused);
  pausedRef.current = paused;
  const seen = useRef(new Set());

  const load = useCallback(async () => {
    try {
      const list = await apiGet(`/api/logs?level=${encodeURIComponent(level)}`);
      const items = Array.isArray(list) ? list : [];
      seen.current = new Set(items.map((e) => e.id));
      setEntries(items);
      setError(null);
    } catch (e) {
      setError(e);
    }
  }, [level]);

  useEffect(() => {
    load();
  }, [load]);

  const { connected } = useEvents((type, data) => {
    if (type !== 'logs' || pausedRef.current || !Array.isArray(data)) return;
    const fresh = data.filter((e) => rank(e.level) >= rank(level) && !seen.current.has(e.id));
    if (!fresh.length) return;
    for (const e of fresh) seen.current.add(e.id);
    setEntries((old) => [...fresh.reverse(), ...old].slice(0, KEEP));
  });

  const shown = useMemo(() => {
    const f = filter.trim().toLowerCase();
    return f ? entries.filter((e) => String(e.message).toLowerCase().includes(f)) : entries;
  }, [entries, filter]);

  return (
    <div className="page" id="logs-view">
      <h1>Logs</h1>
      <ErrorBox error={error} />
      <section className="panel">
        <div className="row toolbar">
          <label>
            Level at least{' '}
            <select id="log-level" value={level} onChange={(e) => setLevel(e.target.value)}>
              {LEVELS.map((l) => (
                <option key={l} value={l}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          <input
            type="search"
            placeholder="Filter the messages"
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
          />
          <button type="button" onClick={() => setPaused(!paused)}>
            {paused ? 'Follow' : 'Pause'}
          </button>
          <button type="button" onClick={load}>
            Reload
          </button>
          <span className="spacer" />
          <span className="muted" id="log-count">
            {shown.length} entr{shown.length === 1 ? 'y' : 'ies'} · {connected ? (paused ? 'paused' : 'following') : 'not connected'}
          </span>
        </div>
        <div className="log-list" id="log-list">
          {shown.length === 0 ? <p className="muted">No log entries at this level.</p> : null}
          {shown.map((e) => (
            <div key={e.id} className={`log-line lvl-${String(e.level).toLowerCase()}`}>
              <span className="log-time">{fmtTime(e.time, true)}</span>
              <Badge word={e.level} />
              <span className="log-msg">{e.message}</span>
            </div>
          ))}
        </div>
      </section>
    </div>
  );
}
