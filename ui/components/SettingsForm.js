'use client';

// A settings form made from a kind's configSchema in the catalogue of GET /api/info, so that a new
// protocol brings its own form. Field types: string, number, boolean, select, secret, text, json,
// keyvalue, objectmap; "showIf" is "key=a|b" or "key!=a|b" against the current values.
import { useState } from 'react';
import { FieldMessages, NumberInput, fieldClass, useFieldIssues } from './FieldIssues';
import { parseJson, stringifyJson } from '../lib/json';

// The descriptor of a source (protocol) or destination type from the /api/info document.
export function findKind(info, kind, name) {
  const list = (info && info.adapters) || [];
  return list.find((d) => d.kind === kind && d.name === name) || null;
}

// The kinds of one side ("source" or "destination"), by title.
export function kindsOf(info, kind) {
  return ((info && info.adapters) || []).filter((d) => d.kind === kind).sort((a, b) => a.title.localeCompare(b.title));
}

// The options of a protocol or destination-type choice, by title.
export function KindOptions({ info, kind }) {
  return kindsOf(info, kind).map((k) => (
    <option key={k.name} value={k.name}>
      {k.title}
    </option>
  ));
}

export function getPath(obj, key) {
  let cur = obj;
  for (const part of key.split('.')) {
    if (cur === null || cur === undefined || typeof cur !== 'object') return undefined;
    cur = cur[part];
  }
  return cur;
}

// A copy of obj with the value at the dotted key replaced; undefined removes it.
export function setPath(obj, key, value) {
  const parts = key.split('.');
  const root = { ...(obj || {}) };
  let cur = root;
  for (let i = 0; i < parts.length - 1; i++) {
    const next = cur[parts[i]];
    cur[parts[i]] = next && typeof next === 'object' && !Array.isArray(next) ? { ...next } : {};
    cur = cur[parts[i]];
  }
  const last = parts[parts.length - 1];
  if (value === undefined) delete cur[last];
  else cur[last] = value;
  return root;
}

// The schema's defaults under the values already set.
export function withDefaults(schema, config) {
  let out = { ...(config || {}) };
  for (const f of schema || []) {
    if (f.type === 'secret') continue;
    if (f.default !== undefined && getPath(out, f.key) === undefined) out = setPath(out, f.key, f.default);
  }
  return out;
}

export function visible(field, config) {
  if (!field.showIf) return true;
  const m = /^([^!=]+)(!?=)(.*)$/.exec(field.showIf);
  if (!m) return true;
  const cur = getPath(config, m[1].trim());
  const shown = cur === undefined || cur === null ? '' : String(cur);
  const hit = m[3].split('|').includes(shown);
  return m[2] === '=' ? hit : !hit;
}

// Required fields that are still empty, by label. A field the record leaves out but whose kind
// gives a default (a rack of 0, which the stored record does not write) holds that default, the
// value the runtime takes: it counts as set.
export function missingFields(schema, config, secrets = {}, storedSecrets = []) {
  const missing = [];
  for (const f of schema || []) {
    if (!f.required || !visible(f, config)) continue;
    if (f.type === 'secret' && (secrets[f.key] || storedSecrets.includes(f.key))) continue;
    const v = getPath(config, f.key);
    if ((v === undefined || v === null) && f.default !== undefined && f.default !== null && f.default !== '') continue;
    if (v === undefined || v === null || v === '' || (typeof v === 'number' && Number.isNaN(v))) missing.push(f.label || f.key);
  }
  return missing;
}

// The input id of a settings field: `<prefix>-<key>` with every character outside letters, digits,
// "_" and "-" as "-".
export function settingInputId(idPrefix, key) {
  return `${idPrefix}-${key.replace(/[^A-Za-z0-9_-]/g, '-')}`;
}

function JsonField({ id, value, onChange, disabled, rows = 5 }) {
  const [text, setText] = useState(() => (value === undefined ? '' : stringifyJson(value, null, 2)));
  const [bad, setBad] = useState('');
  return (
    <>
      <textarea
        id={id}
        rows={rows}
        value={text}
        disabled={disabled}
        spellCheck={false}
        onChange={(e) => {
          setText(e.target.value);
          if (!e.target.value.trim()) {
            setBad('');
            onChange(undefined);
            return;
          }
          try {
            onChange(parseJson(e.target.value));
            setBad('');
          } catch (err) {
            setBad(err.message);
          }
        }}
      />
      {bad ? <div className="field-error">{bad}</div> : null}
    </>
  );
}

function KeyValueField({ id, value, onChange, disabled }) {
  const entries = Object.entries(value && typeof value === 'object' ? value : {});
  const put = (list) => {
    const out = {};
    for (const [k, v] of list) out[k] = v;
    onChange(list.length ? out : undefined);
  };
  return (
    <div className="keyvalue" id={id}>
      {entries.map(([k, v], i) => (
        <div className="row" key={i}>
          <input
            value={k}
            placeholder="name"
            disabled={disabled}
            onChange={(e) => put(entries.map((p, j) => (j === i ? [e.target.value, p[1]] : p)))}
          />
          <input
            value={v ?? ''}
            placeholder="value"
            disabled={disabled}
            onChange={(e) => put(entries.map((p, j) => (j === i ? [p[0], e.target.value] : p)))}
          />
          <button type="button" disabled={disabled} onClick={() => put(entries.filter((_, j) => j !== i))}>
            Remove
          </button>
        </div>
      ))}
      <button type="button" disabled={disabled} onClick={() => put([...entries, ['', '']])}>
        Add
      </button>
    </div>
  );
}

function FieldInput({ field, id, value, onChange, disabled, secretValue, onSecretChange, secretStored }) {
  switch (field.type) {
    case 'boolean':
      // An unset switch is shown as the kind's default, which is what the runtime takes.
      return (
        <input
          id={id}
          type="checkbox"
          checked={value === undefined || value === null ? !!field.default : !!value}
          disabled={disabled}
          onChange={(e) => onChange(e.target.checked)}
        />
      );
    case 'number':
      // What was typed stays: a text that is not a number is marked, and no save sends it. A
      // field the record leaves out shows the kind's default, the value the runtime takes (a rack
      // of 0 is stored by leaving it out).
      return (
        <NumberInput
          id={id}
          value={value}
          fallback={typeof field.default === 'number' ? field.default : undefined}
          placeholder={field.default !== undefined ? String(field.default) : ''}
          disabled={disabled}
          onChange={onChange}
        />
      );
    case 'select': {
      // Options are texts; a field whose default or value is a number keeps numbers.
      const numeric = typeof field.default === 'number' || typeof value === 'number';
      const pick = (t) => (t === '' ? undefined : numeric && t.trim() !== '' && !Number.isNaN(Number(t)) ? Number(t) : t);
      return (
        <select id={id} value={value ?? field.default ?? ''} disabled={disabled} onChange={(e) => onChange(pick(e.target.value))}>
          {field.required && value !== undefined ? null : <option value="">—</option>}
          {(field.options || []).map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
        </select>
      );
    }
    case 'secret':
      // Saving moves a typed credential into the credential store; the design never keeps it.
      // Without onSecretChange the value is typed into the settings themselves.
      return (
        <input
          id={id}
          type="password"
          autoComplete="new-password"
          value={(onSecretChange ? secretValue : value) ?? ''}
          placeholder={secretStored ? 'stored (type to replace)' : ''}
          disabled={disabled}
          onChange={(e) =>
            onSecretChange
              ? onSecretChange(field.key, e.target.value)
              : onChange(e.target.value === '' ? undefined : e.target.value)
          }
        />
      );
    case 'text':
      return <textarea id={id} rows={4} value={value ?? ''} disabled={disabled} onChange={(e) => onChange(e.target.value)} />;
    case 'json':
    case 'objectmap':
      return <JsonField id={id} value={value} disabled={disabled} onChange={onChange} />;
    case 'keyvalue':
      return <KeyValueField id={id} value={value} disabled={disabled} onChange={onChange} />;
    default:
      return (
        <input
          id={id}
          type="text"
          value={value ?? ''}
          placeholder={typeof field.default === 'string' ? field.default : ''}
          disabled={disabled}
          onChange={(e) => onChange(e.target.value === '' ? undefined : e.target.value)}
        />
      );
  }
}

// One field of the form, marked with the findings of the record's validation on it.
function SettingField({ id, type, children }) {
  const messages = useFieldIssues(id);
  return (
    <div className={fieldClass(`field field-${type}`, messages)}>
      {children}
      <FieldMessages id={id} messages={messages} />
    </div>
  );
}

// The secrets and onSecretChange of a record that carries its typed credentials in `secrets`
// (a device): spread into SettingsForm's props.
export function recordSecrets(record, setRecord) {
  return {
    secrets: record.secrets || {},
    onSecretChange: (k, v) => setRecord({ ...record, secrets: { ...(record.secrets || {}), [k]: v } }),
  };
}

// schema: the configSchema list; value: the settings object; onChange(next).
// secrets: {key: typed value}; onSecretChange(key, value); storedSecrets: keys already stored.
// custom: {fieldType or key: (field, value, set) => element} to replace one field's input.
export default function SettingsForm({
  schema,
  value,
  onChange,
  disabled = false,
  secrets = {},
  onSecretChange,
  storedSecrets = [],
  custom = {},
  idPrefix = 'setting',
}) {
  const config = value || {};
  const groups = [];
  for (const f of schema || []) {
    if (!visible(f, config)) continue;
    const name = f.group || '';
    let g = groups.find((x) => x.name === name);
    if (!g) groups.push((g = { name, fields: [] }));
    g.fields.push(f);
  }
  if (!groups.length) return <p className="muted">This kind has no settings.</p>;
  return (
    <div className="settings-form">
      {groups.map((g) => (
        <fieldset key={g.name || '-'} disabled={disabled}>
          {g.name ? <legend>{g.name}</legend> : null}
          {g.fields.map((f) => {
            const id = settingInputId(idPrefix, f.key);
            const set = (v) => onChange(setPath(config, f.key, v));
            const current = getPath(config, f.key);
            const render = custom[f.key] || custom[f.type];
            return (
              <SettingField id={id} type={f.type} key={f.key}>
                <label htmlFor={id}>
                  {f.label || f.key}
                  {f.required ? <span className="required"> *</span> : null}
                </label>
                {render ? (
                  render(f, current, set)
                ) : (
                  <FieldInput
                    field={f}
                    id={id}
                    value={current}
                    onChange={set}
                    disabled={disabled}
                    secretValue={secrets[f.key]}
                    onSecretChange={onSecretChange}
                    secretStored={storedSecrets.includes(f.key)}
                  />
                )}
                {f.help ? <div className="help">{f.help}</div> : null}
              </SettingField>
            );
          })}
        </fieldset>
      ))}
    </div>
  );
}
