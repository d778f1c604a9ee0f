'use client';

// What the deploy view and the wizard show of a deployment: the validation findings and the
// differences between two versions (or a version and a project's draft).
import Table from './Table';
import { apiGet } from '../lib/api';
import { stringifyJson } from '../lib/json';

// Where a finding's record is edited: the view and its parameter (?device=ID), by scope.
const EDITED_IN = {
  device: ['/devices', 'device'],
  tag: ['/tags', 'tag'],
  route: ['/routes', 'route'],
  destination: ['/destinations', 'destination'],
  'poll group': ['/tags', ''],
  project: ['/projects', ''],
  settings: ['/projects', ''],
};

// The list and identifier key of the records a finding's scope names.
const LISTS = { device: ['devices', 'id'], tag: ['tags', 'tagId'], route: ['routes', 'id'], destination: ['destinations', 'id'] };

// The position of the record of finding `x` in its list of `project`: the record of its
// identifier and name (a finding on a clash names the later record, which shares the identifier
// of an earlier one), else the first of its identifier; -1 when there is none.
export function issueRecordIndex(x, project) {
  const l = LISTS[x.scope];
  const list = (l && project && project[l[0]]) || [];
  const byName = list.findIndex((r) => r && r[l[1]] === x.id && (r.name || '') === (x.name || ''));
  return byName >= 0 ? byName : list.findIndex((r) => r && r[l[1]] === x.id);
}

// The view that shows the record of issue `x` of `project` (or of the project `project` names),
// or '' when none does. The record is named by its identifier and its place in the list (&at=),
// so a link opens the very record the finding is about, also where two share an identifier.
export function issueHref(x, project) {
  const at = EDITED_IN[x.scope];
  const projectId = typeof project === 'string' ? project : project && project.id;
  if (!at || !projectId) return '';
  const q = new URLSearchParams({ project: projectId });
  if (at[1] && x.id) {
    q.set(at[1], x.id);
    const i = typeof project === 'object' ? issueRecordIndex(x, project) : -1;
    if (i >= 0) q.set('at', String(i));
  }
  return `${at[0]}?${q}`;
}

// Where a finding is: its scope and name; a tag also by its device, since two devices may each
// have a tag of that name.
export function issuePlace(x, project) {
  let name = x.name || x.id || '';
  if (x.scope === 'tag' && project) {
    const t = (project.tags || []).find((y) => y.tagId === x.id);
    const d = t && t.source && (project.devices || []).find((y) => y.id === t.source.deviceId);
    if (d) name = `${d.name || d.id}.${name}`;
  }
  return `${x.scope}${name ? ` ${name}` : ''}`;
}

// The validation findings; each row leads to the record it is about, in the view that edits it.
// `project` (the checked project) names the tags by their devices and makes the links.
export function Issues({ report, project }) {
  if (!report) return null;
  const issues = report.issues || [];
  const pid = project && project.id;
  return (
    <div aria-label="Validation">
      <p>
        <span className={`badge state-${report.ok ? 'ok' : 'error'}`} data-field="validation">
          {report.ok ? 'valid' : 'invalid'}
        </span>{' '}
        {report.errors || 0} error(s), {report.warnings || 0} warning(s)
      </p>
      {issues.length ? (
        <Table
          rows={issues}
          rowKey={(x, i) => i}
          columns={[
            { key: 'level', label: 'Level', render: (x) => <span className={`badge state-${x.level === 'error' ? 'error' : 'warning'}`}>{x.level}</span> },
            {
              key: 'scope',
              label: 'Where',
              render: (x) => {
                const href = issueHref(x, project && project.id ? project : pid);
                const place = issuePlace(x, project);
                return href ? (
                  <a href={href} className="issue-link">
                    {place}
                  </a>
                ) : (
                  place
                );
              },
            },
            { key: 'field', label: 'Setting', render: (x) => <span className="mono">{x.field || ''}</span> },
            { key: 'message', label: 'Finding' },
          ]}
        />
      ) : null}
    </div>
  );
}

// Asks before a deploy that would replace what runs now: a design of another project (named), or
// the design file the gateway was started with (which comes back at its next start). `status` is
// the GET /api/runtime document, `info` the GET /api/info one. True when the deploy may go on.
export function confirmReplace(project, status, info) {
  const rt = (status && status.runtime) || {};
  const running = rt.state === 'running';
  const fromFile = !!(info && info.commissioning) && running && !rt.version;
  const name = project.name || project.id;
  if (fromFile) {
    return window.confirm(
      `This gateway was started with a design file (--config), and “${rt.projectName || 'its design'}” from that file runs now. ` +
        `Deploying “${name}” replaces it until the gateway starts again; at the next start the file's design returns. Deploy?`,
    );
  }
  if (running && rt.projectId && rt.projectId !== project.id) {
    return window.confirm(`“${rt.projectName || rt.projectId}” is running now. Deploying “${name}” stops it and runs “${name}” instead. Deploy?`);
  }
  return true;
}

function show(v) {
  if (v === undefined || v === null) return '—';
  return typeof v === 'object' ? stringifyJson(v) : String(v);
}

// The one-line summary of a list of changes: "2 tag added, 1 device changed".
function summaryOf(changes) {
  if (!changes.length) return 'no differences';
  const counts = new Map();
  for (const c of changes) {
    const k = `${c.kind} ${c.change}`;
    counts.set(k, (counts.get(k) || 0) + 1);
  }
  return [...counts].map(([k, n]) => `${n} ${k}`).join(', ');
}

// The project of one side of a comparison: a version number, or "draft:" and a project's id.
async function sideProject(side) {
  const s = String(side);
  if (s.startsWith('draft:')) return apiGet(`/api/projects/${encodeURIComponent(s.slice(6))}`);
  return (await apiGet(`/api/deployments/${encodeURIComponent(s)}`)).project;
}

// The differences between two sides. Poll groups are told apart by what they are (name and
// interval), not by identifier: every project has its own Fast, Normal and Slow groups, which
// are not a change when another project is deployed. An added and a removed group that are alike
// are left out, and the summary counts what is left.
export async function loadDiff(from, to) {
  const diff = await apiGet(`/api/deployments/diff?from=${encodeURIComponent(from)}&to=${encodeURIComponent(to)}`);
  const changes = diff.changes || [];
  const moved = (kind) => changes.filter((c) => c.kind === 'pollGroup' && c.change === kind);
  if (!moved('added').length || !moved('removed').length) return diff;
  let a;
  let b;
  try {
    [a, b] = await Promise.all([sideProject(from), sideProject(to)]);
  } catch {
    return diff;
  }
  const content = (p, id) => {
    const g = ((p && p.pollGroups) || []).find((x) => x.id === id);
    return g ? `${g.name}\u0000${g.intervalMs}` : null;
  };
  const removed = new Map();
  for (const c of moved('removed')) {
    const k = content(a, c.id);
    if (k !== null && !removed.has(k)) removed.set(k, c);
  }
  const dropped = new Set();
  for (const c of moved('added')) {
    const k = content(b, c.id);
    const r = k !== null && removed.get(k);
    if (!r) continue;
    removed.delete(k);
    dropped.add(c);
    dropped.add(r);
  }
  if (!dropped.size) return diff;
  const left = changes.filter((c) => !dropped.has(c));
  return { ...diff, changes: left, summary: summaryOf(left) };
}

export function Diff({ diff }) {
  if (!diff) return null;
  const changes = diff.changes || [];
  return (
    <div aria-label="Differences">
      <p>
        <strong>{diff.from}</strong> → <strong>{diff.to}</strong>: {diff.summary}
      </p>
      {changes.length ? (
        <Table
          rows={changes}
          rowKey={(c, i) => i}
          columns={[
            { key: 'change', label: 'Change', render: (c) => <span className={`badge state-${c.change === 'removed' ? 'error' : c.change === 'added' ? 'ok' : 'warning'}`}>{c.change}</span> },
            { key: 'kind', label: 'Kind' },
            { key: 'name', label: 'Name', render: (c) => c.name || c.id },
            {
              key: 'fields',
              label: 'Fields',
              render: (c) =>
                (c.fields || []).length ? (
                  <ul className="plain">
                    {c.fields.map((f) => (
                      <li key={f.field}>
                        <span className="mono">{f.field}</span>: {show(f.from)} → {show(f.to)}
                      </li>
                    ))}
                  </ul>
                ) : (
                  ''
                ),
            },
          ]}
        />
      ) : null}
    </div>
  );
}
