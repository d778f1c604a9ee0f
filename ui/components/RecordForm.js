'use client';

// The parts the design views' forms share: the list of records, labelled fields, and the buttons
// under a device's or destination's settings with the connection test's answer.
import Table from './Table';
import { TestResult } from './ConnectionTest';

// The first column of a list of records: its name, else its identifier.
export const NAME_COLUMN = { key: 'name', label: 'Name', render: (r) => <strong>{r.name || r.id}</strong> };

// A project's list of records (devices, destinations, routes); a row is named by its index, so
// that `selected` and onOpen speak of the index in the list.
export function RecordTable({ rows, selected, onOpen, empty, columns }) {
  return (
    <Table rows={rows} rowKey={(r, i) => i} selected={selected} onRowClick={(r, i) => onOpen(i)} empty={empty} columns={columns} />
  );
}

// One labelled input of a form, with a line of help under it when there is one.
export function field(id, label, input, help) {
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      {input}
      {help ? <div className="help">{help}</div> : null}
    </div>
  );
}

export function TextField({ id, label, value, onChange, disabled }) {
  return field(id, label, <input id={id} value={value || ''} disabled={disabled} onChange={(e) => onChange(e.target.value)} />);
}

export function CheckField({ id, label, checked, onChange }) {
  return field(id, label, <input id={id} type="checkbox" checked={!!checked} onChange={(e) => onChange(e.target.checked)} />);
}

// The title of a device's or destination's settings, with what its kind of record is.
export function RecordTitle({ title, kind }) {
  return (
    <div className="spread">
      <h2>{title}</h2>
      {kind ? <span className="muted">{kind.description}</span> : null}
    </div>
  );
}

// Name, identifier (fixed once stored) and enabled of a device or destination, with the
// record's own fields (children) before enabled. Ids are `<noun>-name`, `<noun>-id`, `<noun>-enabled`.
export function IdentityFields({ noun, record, setRecord, isNew, children }) {
  return (
    <>
      <TextField id={`${noun}-name`} label="Name" value={record.name} onChange={(name) => setRecord({ ...record, name })} />
      <TextField
        id={`${noun}-id`}
        label="Identifier"
        value={record.id}
        disabled={!isNew}
        onChange={(id) => setRecord({ ...record, id })}
      />
      {children}
      <CheckField
        id={`${noun}-enabled`}
        label="Enabled"
        checked={record.enabled}
        onChange={(enabled) => setRecord({ ...record, enabled })}
      />
    </>
  );
}

// Save, test, delete and close under a record's settings, then the test's answer. `noun` names
// the buttons (`<noun>-save`, `<noun>-test`) and labels them; without onDelete there is no delete.
export function RecordActions({ noun, admin, operator, saving, test, record, onSave, onDelete, onClose }) {
  return (
    <>
      <div className="row">
        <button type="button" className="primary" id={`${noun}-save`} disabled={!admin || saving} onClick={onSave}>
          Save {noun}
        </button>
        <button type="button" id={`${noun}-test`} disabled={!operator || test.testing} data-needs="operator" onClick={() => test.run(record)}>
          {test.testing ? 'Testing…' : 'Test connection'}
        </button>
        {onDelete ? (
          <button type="button" className="danger" disabled={!admin} onClick={onDelete}>
            Delete {noun}
          </button>
        ) : null}
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
      <TestResult result={test.result} />
    </>
  );
}
