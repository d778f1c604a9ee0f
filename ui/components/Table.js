'use client';

import { stringifyJson } from '../lib/json';

// A plain data table. columns: [{key, label, render?(row), className?}]; rows: objects.
// rowKey(row, index) names a row; an empty list shows `empty`.
export default function Table({ columns, rows, rowKey, empty = 'Nothing here yet.', onRowClick, selected }) {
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
              return (
                <tr
                  key={key}
                  className={[onRowClick ? 'clickable' : '', selected === key ? 'selected' : ''].join(' ').trim() || undefined}
                  onClick={onRowClick ? () => onRowClick(row, i) : undefined}
                >
                  {columns.map((c) => (
                    <td key={c.key} className={c.className}>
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
