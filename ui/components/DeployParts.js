'use client';

// What the deploy view and the wizard show of a deployment: the validation findings and the
// differences between two versions (or a version and a project's draft).
import Table from './Table';
import { stringifyJson } from '../lib/json';

export function Issues({ report }) {
  if (!report) return null;
  const issues = report.issues || [];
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
            { key: 'scope', label: 'Where', render: (x) => `${x.scope}${x.name || x.id ? ` ${x.name || x.id}` : ''}` },
            { key: 'field', label: 'Setting', render: (x) => <span className="mono">{x.field || ''}</span> },
            { key: 'message', label: 'Finding' },
          ]}
        />
      ) : null}
    </div>
  );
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
