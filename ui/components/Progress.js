'use client';

// Progress of a long job: either `done` of `total`, or just "running" while the total is unknown.
// A job record of the API ({state, total, done, message}) can be passed as `job`.
export default function Progress({ job, done, total, label, running, onStop }) {
  const d = job ? job.done : done;
  const t = job ? job.total : total;
  const state = job ? job.state : running ? 'running' : '';
  const active = state === 'running' || state === 'stopping';
  if (!state && !label) return null;
  const known = typeof t === 'number' && t > 0;
  const pct = known ? Math.min(100, Math.round(((d || 0) * 100) / t)) : null;
  return (
    <div className="progress" aria-busy={active}>
      <div className="progress-line">
        <span>{label || 'Job'}</span>
        {state ? <span className={`badge state-${state}`}>{state}</span> : null}
        {known ? (
          <span className="muted">
            {d || 0} / {t} ({pct}%)
          </span>
        ) : null}
        {active && onStop ? (
          <button type="button" onClick={onStop} disabled={state === 'stopping'}>
            Stop
          </button>
        ) : null}
      </div>
      {/* Moving only while the job runs: an idle bar (nothing started yet) is empty and still. */}
      <div className={`progress-bar${!known && active ? ' indeterminate' : ''}`} data-state={state || 'idle'}>
        <div style={{ width: known ? `${pct}%` : active ? '40%' : state && state !== 'idle' ? '100%' : '0%' }} />
      </div>
      {job && job.message ? <div className="muted">{job.message}</div> : null}
    </div>
  );
}
