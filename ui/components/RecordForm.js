'use client';

// The parts the design views' forms share: the list of records, labelled fields, and the buttons
// under a device's or destination's settings with the connection test's answer.
import Table from './Table';
import { projectRecords } from './ProjectScope';
import { TestResult } from './ConnectionTest';
import { FieldMessages, fieldClass, useFieldIssues } from './FieldIssues';

// The first column of a list of records: its name, else its identifier.
export const NAME_COLUMN = { key: 'name', label: 'Name', render: (r) => <strong>{r.name || r.id}</strong> };

// A project's list of records (devices, destinations, routes); a row is named by its index, so
// that `selected` and onOpen speak of the index in the list. `flagged(row)` gives the validation
// issues of a row, which mark it.
export function RecordTable({ rows, selected, onOpen, empty, columns, flagged }) {
  return (
    <Table
      rows={rows}
      rowKey={(r, i) => i}
      selected={selected}
      onRowClick={(r, i) => onOpen(i)}
      empty={empty}
      columns={columns}
      rowIssues={flagged}
    />
  );
}

// One labelled input with the findings of the open record's validation on it (by the input's id).
function Field({ id, label, input, help }) {
  const messages = useFieldIssues(id);
  return (
    <div className={fieldClass('field', messages)}>
      <label htmlFor={id}>{label}</label>
      {input}
      <FieldMessages id={id} messages={messages} />
      {help ? <div className="help">{help}</div> : null}
    </div>
  );
}

// One labelled input of a form, with a line of help under it when there is one.
export function field(id, label, input, help) {
  return <Field id={id} label={label} input={input} help={help} />;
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

// The record of `others` (the other records of the list) that has the identifier `id`, if any.
export function takenBy(others, id) {
  return id ? (others || []).find((r) => r.id === id) || null : null;
}

// Of the records of `project` other than the one at `index` of the list `key` (-1: a new one),
// `others`, and `twin`: the record that claims this one's identifier first when that is not this
// one (a project stored before identifiers were held unique, in one kind or across kinds); the
// identifier of a record with a twin may change.
export function identifierPeers(project, key, index) {
  const all = projectRecords(project);
  const me = all.find((r) => r.key === key && r.index === index) || null;
  const others = all.filter((r) => r !== me);
  const first = me ? all.find((r) => r.id === me.id) : null;
  return { others, twin: first && first !== me ? first : null };
}

// Name, identifier (fixed once stored, unless `mend`: the record shares it with an earlier one and
// must take another) and enabled of a device or destination, with the record's own fields
// (children) before enabled. Ids are `<noun>-name`, `<noun>-id`, `<noun>-enabled`.
// `others`: the other records of the project (identifierPeers), whose identifiers a new or mended
// record may not take.
export function IdentityFields({ noun, record, setRecord, isNew, mend, others, children }) {
  const taken = isNew || mend ? takenBy(others, record.id) : null;
  return (
    <>
      <TextField id={`${noun}-name`} label="Name" value={record.name} onChange={(name) => setRecord({ ...record, name })} />
      {field(
        `${noun}-id`,
        'Identifier',
        <>
          <input
            id={`${noun}-id`}
            value={record.id || ''}
            disabled={!isNew && !mend}
            aria-invalid={taken ? true : undefined}
            className={taken ? 'invalid' : undefined}
            onChange={(e) => setRecord({ ...record, id: e.target.value })}
          />
          {taken ? (
            <div className="field-error" data-issue-for={`${noun}-id`} role="alert">
              The {taken.word || noun} “{taken.name || taken.id}” has this identifier already: choose another
            </div>
          ) : null}
        </>,
      )}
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
// `blocked` names what stops saving (an identifier taken), shown beside the disabled button.
export function RecordActions({ noun, admin, operator, saving, test, record, onSave, onDelete, onClose, blocked }) {
  return (
    <>
      <div className="row">
        <button type="button" className="primary" id={`${noun}-save`} disabled={!admin || saving || !!blocked} title={blocked || undefined} onClick={onSave}>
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
