'use client';

// Trends: the in-memory trend history of up to 16 tags over a time window, zoomed with the mouse
// wheel or the buttons and panned by dragging. While "Follow" is on the window ends now and
// moves on; zooming or panning stops following.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { apiGet } from '../../lib/api';
import ErrorBox from '../../components/ErrorBox';
import TrendChart from '../../components/TrendChart';
import { tagNames, useWorkingProject } from '../../components/ViewKit';

const SPANS = [
  ['1 min', 60e3],
  ['5 min', 300e3],
  ['15 min', 900e3],
  ['1 h', 3600e3],
  ['6 h', 6 * 3600e3],
  ['24 h', 86400e3],
];
const MAX_IDS = 16;
const MIN_SPAN = 2000;

export default function TrendsPage() {
  const { project, error: projectError } = useWorkingProject();
  const names = useMemo(() => tagNames(project), [project]);
  const candidates = useMemo(
    () => (project ? (project.tags || []).filter((t) => t.trend && t.enabled !== false) : []),
    [project],
  );
  const [ids, setIds] = useState(null);
  const [view, setView] = useState({ span: 300e3, end: null }); // end null: follow now
  const [data, setData] = useState(null);
  const [error, setError] = useState(null);
  const [ownScales, setOwnScales] = useState(false);

  useEffect(() => {
    if (ids === null && candidates.length) setIds(candidates.slice(0, 4).map((t) => t.tagId));
  }, [candidates, ids]);

  const load = useCallback(async () => {
    if (!ids || !ids.length) {
      setData(null);
      return;
    }
    const to = view.end === null ? Date.now() : Math.round(view.end);
    const from = Math.round(to - view.span);
    try {
      const d = await apiGet(
        `/api/trends?ids=${ids.map(encodeURIComponent).join(',')}&from=${from}&to=${to}&maxPoints=800`,
      );
      setData({ ...d, from, to });
      setError(null);
    } catch (e) {
      setError(e);
    }
  }, [ids, view]);

  useEffect(() => {
    load();
    if (view.end !== null) return undefined;
    const t = setInterval(load, 2000);
    return () => clearInterval(t);
  }, [load, view.end]);

  // The exported page is rendered without a clock: the chart waits for the first answer.
  const to = data ? data.to : 0;
  const from = data ? data.from : -view.span;

  function setWindow(f, t) {
    const span = Math.max(MIN_SPAN, t - f);
    const end = f + span;
    setView({ span, end: end >= Date.now() ? null : end });
  }
  function zoom(factor) {
    const mid = (from + to) / 2;
    const half = Math.max(MIN_SPAN, view.span * factor) / 2;
    setView({ span: half * 2, end: view.end === null ? null : mid + half });
  }
  function pan(fraction) {
    setWindow(from + view.span * fraction, to + view.span * fraction);
  }
  function toggle(id) {
    const cur = ids || [];
    if (cur.includes(id)) setIds(cur.filter((x) => x !== id));
    else if (cur.length < MAX_IDS) setIds([...cur, id]);
  }

  return (
    <div className="page" id="trends-view">
      <h1>Trends</h1>
      <ErrorBox error={error} />
      <ErrorBox error={projectError} />
      <section className="panel">
        <div className="row toolbar">
          <span>Window</span>
          {SPANS.map(([label, ms]) => (
            <button
              type="button"
              key={label}
              className={Math.abs(view.span - ms) < 1 ? 'active' : undefined}
              onClick={() => setView({ span: ms, end: view.end })}
            >
              {label}
            </button>
          ))}
          <span className="spacer" />
          <button type="button" title="Earlier" onClick={() => pan(-0.5)}>
            ◀
          </button>
          <button type="button" title="Zoom in" id="zoom-in" onClick={() => zoom(0.5)}>
            +
          </button>
          <button type="button" title="Zoom out" id="zoom-out" onClick={() => zoom(2)}>
            −
          </button>
          <button type="button" title="Later" onClick={() => pan(0.5)} disabled={view.end === null}>
            ▶
          </button>
          <button
            type="button"
            id="follow"
            className={view.end === null ? 'active' : undefined}
            onClick={() => setView({ span: view.span, end: null })}
          >
            {view.end === null ? 'Following now' : 'Back to now'}
          </button>
        </div>
        {data ? (
          <TrendChart series={data.series || []} from={from} to={to} onView={setWindow} names={names} ownScales={ownScales} />
        ) : (
          <p className="muted trend-wait">{ids && ids.length ? 'Loading the history…' : 'Choose tags below.'}</p>
        )}
        <div className="row">
          <label>
            <input type="checkbox" id="own-scales" checked={ownScales} onChange={(e) => setOwnScales(e.target.checked)} /> One scale
            per tag
          </label>
          <span className="muted">Mouse wheel zooms around the pointer; drag to pan.</span>
        </div>
      </section>
      <section className="panel">
        <h2>Tags ({(ids || []).length} of at most {MAX_IDS})</h2>
        {candidates.length === 0 ? (
          <p className="muted">
            {project
              ? 'No tag of this project keeps a trend: switch "Trend" on for a tag in the tags view and deploy.'
              : 'No project is running or stored.'}
          </p>
        ) : null}
        <div className="tag-picks">
          {candidates.map((t) => (
            <label key={t.tagId} className="tag-pick">
              <input type="checkbox" checked={(ids || []).includes(t.tagId)} onChange={() => toggle(t.tagId)} />{' '}
              {names[t.tagId] || t.tagId}
            </label>
          ))}
        </div>
      </section>
    </div>
  );
}
