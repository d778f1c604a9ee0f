'use client';

// What the deploy view and the wizard show of a deployment: the validation findings and the
// differences between two versions (or a version and a project's draft).
import Table from './Table';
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

// The view that shows the record of issue `x` of project `projectId`, or '' when none does.
export function issueHref(x, projectId) {
  const at = EDITED_IN[x.scope];
  if (!at || !projectId) return '';
  const q = new URLSearchParams({ project: projectId });
  if (at[1] && x.id) q.set(at[1], x.id);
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
                const href = issueHref(x, pid);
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
