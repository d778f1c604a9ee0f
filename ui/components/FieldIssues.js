'use client';

// Findings shown where they were made: the validation issues of the open record on its fields,
// and number fields that keep what was typed (marked invalid) instead of storing a default.
import { createContext, useContext, useEffect, useState } from 'react';

// Input id -> the messages to show under that input.
export const FieldIssueContext = createContext({});

export function useFieldIssues(id) {
  return useContext(FieldIssueContext)[id] || null;
}

// The messages of `issues` (validation issues of one record) by input id: `inputOf(field)` names
// the input of an issue's field, or nothing when the form has no input for it (those are listed
// by FieldMessages at the top of the form).
export function issuesByInput(issues, inputOf) {
  const out = {};
  for (const x of issues || []) {
    const id = x.field ? inputOf(x.field) : null;
    if (!id) continue;
    (out[id] = out[id] || []).push(`${x.level === 'warning' ? 'Warning: ' : ''}${x.message}`);
  }
  return out;
}

// The messages under one input, and the class that marks its field.
export function FieldMessages({ id, messages }) {
  if (!messages || !messages.length) return null;
  return (
    <div className="field-error" data-issue-for={id} role="alert">
      {messages.join('; ')}
    </div>
  );
}

export function fieldClass(base, messages) {
  return messages && messages.length ? `${base} field-invalid` : base;
}

function parseNumber(text, integer) {
  const t = String(text).trim();
  if (t === '') return undefined;
  // Only plain decimal numbers: "1e3", "0x10" and the like are refused as much as letters.
  if (!/^[-+]?(\d+\.?\d*|\.\d+)$/.test(t)) return NaN;
  const n = Number(t);
  if (integer && !Number.isInteger(n)) return NaN;
  return n;
}

// A number input that keeps the text as typed. A text that is not a number is handed on as NaN
// (which no save sends: see invalidNumbers), and an empty field as undefined, or as NaN when the
// field is required; the field is then marked with what is wrong. `fallback`: the number shown
// when the record leaves the field out (the value the runtime takes then); a field the user
// empties stays empty.
export function NumberInput({ id, value, onChange, required, integer, min, max, placeholder, disabled, style, ariaLabel, fallback }) {
  const shown = (v) => {
    const w = (v === undefined || v === null) && fallback !== undefined ? fallback : v;
    return w === undefined || w === null || Number.isNaN(w) ? '' : String(w);
  };
  const [text, setText] = useState(shown(value));
  // A value set from elsewhere (another record opened, a default filled in) replaces the text;
  // the value this field handed on last leaves it as typed.
  useEffect(() => {
    const mine = parseNumber(text, integer);
    const same = Number.isNaN(value) ? Number.isNaN(mine) || (required && mine === undefined) : mine === value || (mine === undefined && value == null);
    if (!same) setText(shown(value));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [value]);
  const parsed = parseNumber(text, integer);
  let problem = '';
  if (parsed === undefined && required) problem = 'needs a number';
  else if (Number.isNaN(parsed)) problem = `“${text}” is not ${integer ? 'a whole number' : 'a number'}`;
  else if (parsed !== undefined && min !== undefined && parsed < min) problem = `must be at least ${min}`;
  else if (parsed !== undefined && max !== undefined && parsed > max) problem = `must be at most ${max}`;
  return (
    <>
      <input
        id={id}
        type="text"
        inputMode="decimal"
        aria-label={ariaLabel}
        aria-invalid={problem ? true : undefined}
        className={problem ? 'invalid' : undefined}
        value={text}
        placeholder={placeholder}
        disabled={disabled}
        style={style}
        onChange={(e) => {
          setText(e.target.value);
          const n = parseNumber(e.target.value, integer);
          onChange(n === undefined && required ? NaN : n);
        }}
      />
      {problem ? (
        <div className="field-error" data-issue-for={id}>
          {problem}
        </div>
      ) : null}
    </>
  );
}

// The paths in `doc` that hold NaN: number fields whose text is not a number. "devices[0].port".
export function invalidNumbers(doc, path = '') {
  if (typeof doc === 'number') return Number.isNaN(doc) ? [path] : [];
  if (!doc || typeof doc !== 'object') return [];
  const out = [];
  if (Array.isArray(doc)) doc.forEach((v, i) => out.push(...invalidNumbers(v, `${path}[${i}]`)));
  else for (const [k, v] of Object.entries(doc)) out.push(...invalidNumbers(v, path ? `${path}.${k}` : k));
  return out;
}
