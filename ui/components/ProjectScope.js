'use client';

// The project a design view edits: chosen from the stored projects (remembered in the browser, or
// named by ?project= in the address), loaded whole, changed in memory and saved with PUT as one
// document, the way the API keeps projects. Opening and saving run the project's validation, whose
// issues the views mark on the fields and rows they belong to.
import { useCallback, useEffect, useRef, useState } from 'react';
import { apiGet, apiSend, useApi } from '../lib/api';
import { invalidNumbers } from './FieldIssues';
import { Issues } from './DeployParts';
import { useUnsavedGuard } from './Unsaved';

const KEY = 'tv-project';

// The project the address names (?project=), or ''.
function addressed() {
  if (typeof window === 'undefined') return '';
  return new URLSearchParams(window.location.search).get('project') || '';
}

function remembered() {
  if (typeof window === 'undefined') return '';
  try {
    return window.localStorage.getItem(KEY) || '';
  } catch {
    return '';
  }
}

export function rememberProject(id) {
  try {
    if (id) window.localStorage.setItem(KEY, id);
  } catch {
    // Private windows may refuse storage: the choice then lasts for the page only.
  }
}

const RECORD_WORDS = {
  devices: 'device',
  tags: 'tag',
  pollGroups: 'poll group',
  destinations: 'destination',
  routes: 'route',
  alarms: 'alarm',
  converters: 'converter',
};

// A key in words: "timeoutMs" -> "Timeout (ms)", "unitId" -> "Unit ID".
function keyWords(key) {
  const ms = /Ms$/.test(key);
  const words = key
    .replace(/Ms$/, '')
    .replace(/Id$/, 'ID')
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .toLowerCase()
    .replace(/\bid\b/, 'ID');
  return `${words.charAt(0).toUpperCase()}${words.slice(1)}${ms ? ' (ms)' : ''}`;
}

// A path of a project document in words: "devices[0].port" -> "Port of device Pump".
export function fieldWords(doc, path) {
  const m = /^([A-Za-z]+)\[(\d+)\]\.?(.*)$/.exec(path);
  if (m && RECORD_WORDS[m[1]]) {
    const rec = ((doc && doc[m[1]]) || [])[Number(m[2])] || {};
    const name = rec.name || rec.id || rec.tagId || `number ${Number(m[2]) + 1}`;
    const key = m[3].split('.').filter(Boolean).pop();
    return `${key ? keyWords(key.replace(/\[\d+\]$/, '')) : 'A setting'} of ${RECORD_WORDS[m[1]]} ${name}`;
  }
  const parts = path.split('.');
  const key = parts.pop();
  return parts.length ? `${keyWords(key)} of the ${keyWords(parts[0]).toLowerCase()}` : keyWords(key);
}

// Refuses a document that holds a number field whose text is not a number, naming the fields.
function checkNumbers(doc) {
  const bad = invalidNumbers(doc).map((path) => fieldWords(doc, path));
  if (!bad.length) return;
  const err = new Error(`Not saved: ${bad.join(', ')} ${bad.length > 1 ? 'are' : 'is'} not a number; ${bad.length > 1 ? 'the fields are' : 'the field is'} marked`);
  err.status = 0;
  throw err;
}

// The issues of `report` that belong to the record of `scope` and `id` ("device", "dev-1"); with
// `name`, only those of the record of that name (two records may share an identifier).
export function issuesOf(report, scope, id, name) {
  return ((report && report.issues) || []).filter((x) => x.scope === scope && x.id === id && (name === undefined || x.name === name));
}

// Opens, once the project is loaded, the record the address names (?device=ID&at=N, ?tag=ID,
// ...: the links of the check's findings): open(index) with the entry of `list` at place N when
// its identifier (`idOf`) is ID, else the first entry whose identifier is ID. The place tells
// apart records that share an identifier; the identifier keeps a link whose list has changed
// since from opening another record.
export function useOpenFromAddress(param, project, list, idOf, open) {
  const [wanted, setWanted] = useState(() => {
    if (typeof window === 'undefined') return null;
    const q = new URLSearchParams(window.location.search);
    const id = q.get(param);
    return id ? { id, at: /^\d+$/.test(q.get('at') || '') ? Number(q.get('at')) : -1 } : null;
  });
  useEffect(() => {
    if (!wanted || !project) return;
    const placed = wanted.at >= 0 && list[wanted.at] && idOf(list[wanted.at]) === wanted.id;
    const i = placed ? wanted.at : list.findIndex((r) => idOf(r) === wanted.id);
    setWanted(null);
    if (i >= 0) open(i);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wanted, project]);
}

// { projects, projectId, setProjectId, project, setProject (local edit), dirty, save(next?),
//   report (the validation of the project as stored: after opening it, and after each save, when
//   report.saved is true), reload, error, setError, saving }
export function useProject() {
  const list = useApi('/api/projects');
  const [projectId, setId] = useState('');
  const [project, setLocal] = useState(null);
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState(null);
  const [saving, setSaving] = useState(false);
  const [report, setReport] = useState(null);
  // The project the address names when there is none of that identifier: the view says so and
  // opens none, so nothing is shown or saved under a project the user did not choose.
  const [missing, setMissing] = useState('');
  const [asked, setAsked] = useState(false);

  const projects = Array.isArray(list.data) ? list.data : [];
  useUnsavedGuard(dirty);

  useEffect(() => {
    if (projectId || !list.data || asked) return;
    setAsked(true);
    const named = addressed();
    if (named) {
      if (projects.some((p) => p.id === named)) setId(named);
      else setMissing(named);
      return;
    }
    const want = remembered();
    const pick = projects.find((p) => p.id === want) || projects[0];
    if (pick) setId(pick.id);
  }, [list.data, projectId, projects, asked]);

  // The project chosen now: an answer for one chosen before it (a slow load overtaken by another
  // choice) is dropped, so the view never shows one project under another's name.
  const chosen = useRef('');
  chosen.current = projectId;

  const load = useCallback(async () => {
    if (!projectId) {
      setLocal(null);
      return;
    }
    const still = () => chosen.current === projectId;
    try {
      const loaded = await apiGet(`/api/projects/${encodeURIComponent(projectId)}`);
      if (!still()) return;
      setLocal(loaded);
      setDirty(false);
      setError(null);
      setReport(null);
    } catch (e) {
      if (still()) setError(e);
      return;
    }
    // The findings of the project as it is stored are marked as soon as it opens, so a view
    // reached from a finding elsewhere (?tag=, ?device=) shows it on its field.
    let checked = null;
    try {
      checked = { ...(await apiSend('POST', `/api/projects/${encodeURIComponent(projectId)}/validate`)), saved: false };
    } catch {
      checked = null;
    }
    if (still()) setReport(checked);
  }, [projectId]);

  useEffect(() => {
    load();
  }, [load]);

  const setProjectId = (id) => {
    rememberProject(id);
    setMissing('');
    setId(id);
  };

  const setProject = (next) => {
    setLocal((cur) => (typeof next === 'function' ? next(cur) : next));
    setDirty(true);
  };

  // Saves `next` (or the edited project), takes the stored form the API answers, then checks it:
  // the report's issues are marked where they belong (a project with errors is saved all the same,
  // as a draft; deploying it is what they stop).
  const save = async (next) => {
    const doc = next || project;
    if (!doc) return null;
    setSaving(true);
    setError(null);
    // Until this save's check is in, what shows is the check of the stored project.
    setReport((cur) => cur && { ...cur, saved: false });
    try {
      checkNumbers(doc);
      const stored = await apiSend('PUT', `/api/projects/${encodeURIComponent(doc.id)}`, doc);
      setLocal(stored);
      setDirty(false);
      list.reload();
      try {
        setReport({ ...(await apiSend('POST', `/api/projects/${encodeURIComponent(stored.id)}/validate`)), saved: true });
      } catch {
        setReport(null);
      }
      return stored;
    } catch (e) {
      // The refusal is the one banner now: the findings of the stored project stay marked, but
      // no longer under the word of a save.
      setReport((cur) => cur && { ...cur, saved: false });
      setError(e);
      throw e;
    } finally {
      setSaving(false);
    }
  };

  return {
    projects,
    listError: list.error,
    missing,
    projectId,
    setProjectId,
    project,
    setProject,
    dirty,
    save,
    report,
    reload: async () => {
      await list.reload();
      await load();
    },
    error,
    setError,
    saving,
  };
}

export function ProjectPicker({ scope, label = 'Project' }) {
  const { projects, projectId, setProjectId, dirty, missing } = scope;
  const notFound = missing ? (
    <p className="error" role="alert" data-field="missing-project">
      <span className="error-text">
        There is no project “{missing}” here (the address names it); no project is open. Choose one{projects.length ? ' from the list' : ''}.
      </span>
    </p>
  ) : null;
  if (!projects.length) {
    return (
      <div>
        {notFound}
        <p className="muted">
          No project yet: create one under <a href="/projects">Projects</a> or start the <a href="/wizard">wizard</a>.
        </p>
      </div>
    );
  }
  return (
    <div>
      {notFound}
    <label className="row">
      <span>{label}</span>
      <select
        value={projectId}
        onChange={(e) => {
          if (dirty && !window.confirm('Discard the unsaved changes?')) return;
          if (e.target.value) setProjectId(e.target.value);
        }}
        aria-label={label}
      >
        {!projectId ? <option value="">Choose a project…</option> : null}
        {projects.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name || p.id}
          </option>
        ))}
      </select>
    </label>
    </div>
  );
}

// Every record of a project that holds an identifier, in the order the project's check claims
// them (devices, converters, poll groups, tags, destinations, routes, alarms): { key, index, id,
// name, word }. The seven kinds share one space of identifiers.
const ID_KINDS = [
  ['devices', 'id'],
  ['converters', 'id'],
  ['pollGroups', 'id'],
  ['tags', 'tagId'],
  ['destinations', 'id'],
  ['routes', 'id'],
  ['alarms', 'id'],
];
export function projectRecords(project) {
  const p = project || {};
  const out = [];
  for (const [key, idKey] of ID_KINDS) {
    (p[key] || []).forEach((r, index) => {
      if (r && r[idKey]) out.push({ key, index, id: r[idKey], name: r.name || '', word: RECORD_WORDS[key] });
    });
  }
  return out;
}

// Every identifier a project's records hold: a new one must differ from all of them.
export function projectIds(project) {
  return projectRecords(project).map((r) => r.id);
}

// A short identifier from a name: "Boiler room 2" -> "boiler-room-2", unique among `taken`.
export function makeId(name, taken = []) {
  const base =
    String(name || 'item')
      .toLowerCase()
      .normalize('NFKD')
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+|-+$/g, '')
      .slice(0, 40) || 'item';
  let id = base;
  for (let i = 2; taken.includes(id); i++) id = `${base}-${i}`;
  return id;
}

// What the check of the stored project found, with each finding leading to its record: after a
// save, a short line when the project is valid; after opening it, only what is to be fixed. No
// banner of its own while a refusal is shown.
export function SaveReport({ scope }) {
  const r = scope.report;
  if (!r) return null;
  const issues = r.issues || [];
  if (!issues.length) {
    if (!r.saved || scope.error) return null;
    return (
      <div className="notice" role="status" data-field="save-report" data-after="save">
        Saved; the check finds nothing to fix.
      </div>
    );
  }
  const errors = r.errors || 0;
  const lead = r.saved && !scope.error ? 'Saved. The check finds' : 'The check of the stored project finds';
  const stop = errors
    ? ` Deploying needs ${errors === 1 ? 'the error' : `the ${errors} errors`} fixed.`
    : ' Warnings do not stop a deploy.';
  return (
    <section className="panel" aria-label="Check of the project" data-field="save-report" data-after={r.saved && !scope.error ? 'save' : 'open'}>
      <p>
        {lead} what is below, also marked on the fields and rows it is about.{stop}
      </p>
      <Issues report={r} project={scope.project} />
    </section>
  );
}

// The project chooser with the save button of the views that edit a project in memory. A save
// starts a new banner state: `onError(null)` clears the view's own failure shown before, and the
// save's refusal is the scope's error (one banner, cleared again by the next good save). No save
// is offered while no project is open.
export function ProjectBar({ scope, canSave, id, onError }) {
  return (
    <div className="spread">
      <ProjectPicker scope={scope} />
      {scope.project ? (
        <div className="row">
          {scope.dirty ? <span className="muted">Unsaved changes</span> : null}
          <button
            type="button"
            className="primary"
            id={id}
            disabled={!canSave || !scope.dirty || scope.saving}
            onClick={() => {
              if (onError) onError(null);
              scope.save().catch(() => {});
            }}
          >
            Save project
          </button>
        </div>
      ) : null}
    </div>
  );
}

// The bar with what the check after the last save found under it.
export function ProjectBarWithReport(props) {
  return (
    <>
      <ProjectBar {...props} />
      <SaveReport scope={props.scope} />
    </>
  );
}

// The title line of the record a design view has open, with its delete and close buttons and any
// further actions before them.
export function RecordHeader({ title, canChange, onDelete, onClose, children }) {
  return (
    <div className="spread">
      <h2>{title}</h2>
      <div className="row">
        {children}
        <button type="button" className="danger" disabled={!canChange} onClick={onDelete}>
          Delete
        </button>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}

// The settings panel of the record a design view has open: entry `selected` of the project's list
// `listKey` (tags, routes), with its header and the view's form as children. Nothing while no
// entry is open.
export function RecordPanel({ label, scope, listKey, selected, setSelected, canChange, actions, children }) {
  const { project, setProject } = scope;
  const list = (project && project[listKey]) || [];
  if (selected === null || !list[selected]) return null;
  return (
    <section className="panel" aria-label={label}>
      <RecordHeader
        title={list[selected].name}
        canChange={canChange}
        onClose={() => setSelected(null)}
        onDelete={() => {
          // The record shown goes, whatever shares its identifier.
          const gone = list[selected];
          setProject({ ...project, [listKey]: list.filter((x) => x !== gone) });
          setSelected(null);
        }}
      >
        {actions}
      </RecordHeader>
      {children}
    </section>
  );
}
