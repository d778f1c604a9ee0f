'use client';

// A plain SVG line chart of trend series over a time window, with zoom (mouse wheel, around the
// pointer) and pan (drag). It reports the window the user asks for through onView(from, to); the
// caller fetches the points for it.
import { useRef } from 'react';
import { plotNumber } from '../lib/json';

const W = 1000;
const H = 360;
const PAD = { left: 64, right: 16, top: 14, bottom: 34 };
export const COLOURS = ['#2563eb', '#dc2626', '#16a34a', '#d97706', '#7c3aed', '#0891b2', '#db2777', '#4b5563'];

function niceTicks(lo, hi, count) {
  if (!(hi > lo)) return [lo];
  const raw = (hi - lo) / count;
  const mag = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * mag).find((s) => s >= raw) || raw;
  const out = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(Math.round(v / step) * step);
  return out;
}

function timeLabel(ms, span) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, '0');
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  if (span <= 10 * 60 * 1000) return `${hm}:${pad(d.getSeconds())}`;
  if (span <= 2 * 86400 * 1000) return hm;
  return `${d.getMonth() + 1}/${d.getDate()} ${hm}`;
}

// Each series' own value range, widened a little so that its line does not touch the frame.
function rangeOf(points) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const p of points) {
    if (typeof p.v !== 'number') continue;
    lo = Math.min(lo, p.v);
    hi = Math.max(hi, p.v);
  }
  if (!(hi >= lo)) return null;
  if (hi === lo) return [lo - 1, hi + 1];
  const m = (hi - lo) * 0.05;
  return [lo - m, hi + m];
}

// ownScales: every series is drawn over its own value range (the y axis then has no numbers).
export default function TrendChart({ series, from, to, onView, names = {}, ownScales = false }) {
  const svg = useRef(null);
  const drag = useRef(null);
  const span = Math.max(1, to - from);
  const plotW = W - PAD.left - PAD.right;
  const plotH = H - PAD.top - PAD.bottom;

  // A 64-bit integer beyond 2^53 arrives as a BigInt: it is drawn at its nearest double (no plot
  // can tell the difference), never left out and never mixed with numbers.
  series = series.map((s) => ({ ...s, points: (s.points || []).map((p) => (typeof p.v === 'bigint' ? { ...p, v: plotNumber(p.v) } : p)) }));
  const all = rangeOf(series.flatMap((s) => s.points || []));
  const empty = !all;
  const [lo, hi] = all || [0, 1];
  const x = (t) => PAD.left + ((t - from) / span) * plotW;
  const yIn = (v, [a, b]) => PAD.top + (1 - (v - a) / (b - a)) * plotH;
  const y = (v) => yIn(v, [lo, hi]);

  // Pointer position as a time, from a mouse event.
  function timeAt(ev) {
    const r = svg.current.getBoundingClientRect();
    const px = ((ev.clientX - r.left) / r.width) * W;
    return from + ((px - PAD.left) / plotW) * span;
  }

  function onWheel(ev) {
    ev.preventDefault();
    const at = Math.min(to, Math.max(from, timeAt(ev)));
    const f = ev.deltaY < 0 ? 0.8 : 1.25;
    onView(at - (at - from) * f, at + (to - at) * f);
  }

  function onDown(ev) {
    drag.current = { x: ev.clientX, from, to };
    ev.currentTarget.setPointerCapture && ev.currentTarget.setPointerCapture(ev.pointerId);
  }
  function onMove(ev) {
    if (!drag.current) return;
    const r = svg.current.getBoundingClientRect();
    const dt = ((ev.clientX - drag.current.x) / r.width) * (W / plotW) * (drag.current.to - drag.current.from);
    if (Math.abs(dt) < 1) return;
    onView(drag.current.from - dt, drag.current.to - dt);
  }
  function onUp() {
    drag.current = null;
  }

  const yTicks = ownScales ? [] : niceTicks(lo, hi, 6);
  const xTicks = [];
  for (let i = 0; i <= 6; i++) xTicks.push(from + (span * i) / 6);

  return (
    <div className="trend-chart">
      <svg
        ref={svg}
        viewBox={`0 0 ${W} ${H}`}
        role="img"
        aria-label="Trend chart"
        style={{ width: '100%', height: 'auto', touchAction: 'none', cursor: 'grab', userSelect: 'none', background: '#fff' }}
        onWheel={onWheel}
        onPointerDown={onDown}
        onPointerMove={onMove}
        onPointerUp={onUp}
        onPointerLeave={onUp}
      >
        <rect x={PAD.left} y={PAD.top} width={plotW} height={plotH} fill="#fafafa" stroke="#d4d4d8" />
        {yTicks.map((v) => (
          <g key={`y${v}`}>
            <line x1={PAD.left} x2={W - PAD.right} y1={y(v)} y2={y(v)} stroke="#e4e4e7" />
            <text x={PAD.left - 6} y={y(v) + 4} textAnchor="end" fontSize="12" fill="#52525b">
              {Math.abs(v) >= 1e5 ? v.toExponential(1) : String(Math.round(v * 1000) / 1000)}
            </text>
          </g>
        ))}
        {xTicks.map((t, i) => (
          <g key={`x${i}`}>
            <line x1={x(t)} x2={x(t)} y1={PAD.top} y2={H - PAD.bottom} stroke="#f0f0f2" />
            <text x={x(t)} y={H - PAD.bottom + 18} textAnchor={i === 0 ? 'start' : i === 6 ? 'end' : 'middle'} fontSize="12" fill="#52525b">
              {timeLabel(t, span)}
            </text>
          </g>
        ))}
        <clipPath id="trend-plot">
          <rect x={PAD.left} y={PAD.top} width={plotW} height={plotH} />
        </clipPath>
        <g clipPath="url(#trend-plot)">
          {series.map((s, i) => {
            const pts = (s.points || []).filter((p) => typeof p.v === 'number');
            if (!pts.length) return null;
            const range = ownScales ? rangeOf(pts) : [lo, hi];
            const d = pts.map((p, j) => `${j ? 'L' : 'M'}${x(p.t).toFixed(1)},${yIn(p.v, range).toFixed(1)}`).join('');
            return (
              <g key={s.tagId} data-series={s.tagId}>
                <path d={d} fill="none" stroke={COLOURS[i % COLOURS.length]} strokeWidth="1.8" />
                {pts.length < 80
                  ? pts.map((p, j) => <circle key={j} cx={x(p.t)} cy={yIn(p.v, range)} r="2.2" fill={COLOURS[i % COLOURS.length]} />)
                  : null}
              </g>
            );
          })}
        </g>
        {empty ? (
          <text x={PAD.left + plotW / 2} y={PAD.top + plotH / 2} textAnchor="middle" fontSize="15" fill="#71717a">
            No points in this window
          </text>
        ) : null}
      </svg>
      <div className="trend-legend">
        {series.map((s, i) => (
          <span key={s.tagId} className="legend-item">
            <span className="legend-swatch" style={{ background: COLOURS[i % COLOURS.length], display: 'inline-block', width: 12, height: 12, marginRight: 4, borderRadius: 2 }} />
            {names[s.tagId] || s.tagId}
            <span className="muted">
              {' '}
              {s.count} pt · min {s.min ?? '—'} · max {s.max ?? '—'} · avg {s.avg === null || s.avg === undefined ? '—' : Math.round(s.avg * 1000) / 1000}
            </span>
          </span>
        ))}
      </div>
    </div>
  );
}
