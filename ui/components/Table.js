'use client';

import { stringifyJson } from '../lib/json';

// A plain data table. columns: [{key, label, render?(row), className?}]; rows: objects.
// rowKey(row, index) names a row; an empty list shows `empty`. rowIssues(row) gives the validation
// issues of a row: such a row is marked, with their messages on its first cell.
export default function Table({ columns, rows, rowKey, empty = 'Nothing here yet.', onRowClick, selected, rowIssues }) {
  const list = Array.isArray(rows) ? rows : [];
  return (
    <div className="table-wrap">
      <table className="table">
        <thead>
          <tr>
            {columns.map((c) => (
              <th key={c.key} className={c.className}>
                {c.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {list.length === 0 ? (
            <tr>
              <td colSpan={columns.length} className="muted">
                {empty}
              </td>
            </tr>
          ) : (
            list.map((row, i) => {
              const key = rowKey ? rowKey(row, i) : row.id ?? i;
              const issues = rowIssues ? rowIssues(row, i) : [];
              const errors = issues.filter((x) => x.level === 'error').length;
              return (
                <tr
                  key={key}
                  className={
                    [onRowClick ? 'clickable' : '', selected === key ? 'selected' : '', issues.length ? 'row-invalid' : ''].join(' ').trim() ||
                    undefined
                  }
                  data-issues={issues.length || undefined}
                  onClick={onRowClick ? () => onRowClick(row, i) : undefined}
                >
                  {columns.map((c, ci) => (
                    <td key={c.key} className={c.className}>
                      {ci === 0 && issues.length ? (
                        <span
                          className={`badge ${errors ? 'state-error' : 'state-warning'} row-issue`}
                          title={issues.map((x) => `${x.field ? `${x.field}: ` : ''}${x.message}`).join('\n')}
                        >
                          {errors ? `${errors} error${errors > 1 ? 's' : ''}` : `${issues.length} warning${issues.length > 1 ? 's' : ''}`}
                        </span>
                      ) : null}
                      {c.render ? c.render(row, i) : formatCell(row[c.key])}
                    </td>
                  ))}
                </tr>
              );
            })
          )}
        </tbody>
      </table>
    </div>
  );
}

export function formatCell(v) {
  if (v === null || v === undefined) return '';
  if (typeof v === 'boolean') return v ? 'yes' : 'no';
  if (typeof v === 'object') return stringifyJson(v);
  return String(v);
}
