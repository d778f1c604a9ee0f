'use client';

// The project a design view edits: chosen from the stored projects (remembered in the browser, or
// named by ?project= in the address), loaded whole, changed in memory and saved with PUT as one
// document, the way the API keeps projects. Saving runs the project's validation, whose issues the
// views mark on the fields and rows they belong to.
import { useCallback, useEffect, useState } from 'react';
import { apiGet, apiSend, useApi } from '../lib/api';
import { invalidNumbers } from './FieldIssues';
import { Issues } from './DeployParts';
import { useUnsavedGuard } from './Unsaved';

const KEY = 'tv-project';

function remembered() {
  if (typeof window === 'undefined') return '';
  const q = new URLSearchParams(window.location.search).get('project');
  if (q) return q;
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

// Refuses a document that holds a number field whose text is not a number, naming the fields.
function checkNumbers(doc) {
  const bad = invalidNumbers(doc);
  if (!bad.length) return;
  const err = new Error(`Not saved: ${bad.join(', ')} ${bad.length > 1 ? 'are' : 'is'} not a number; the fields are marked`);
  err.status = 0;
  throw err;
}

// The issues of `report` that belong to the record of `scope` and `id` ("device", "dev-1").
export function issuesOf(report, scope, id) {
  return ((report && report.issues) || []).filter((x) => x.scope === scope && x.id === id);
}

// Opens, once the project is loaded, the record the address names (?device=ID, ?tag=ID, ...: the
// links of the check's findings): open(index) with the index of the entry of `list` whose
// identifier (`idOf`) it is.
export function useOpenFromAddress(param, project, list, idOf, open) {
  const [wanted, setWanted] = useState(() =>
    typeof window === 'undefined' ? '' : new URLSearchParams(window.location.search).get(param) || '',
  );
  useEffect(() => {
    if (!wanted || !project) return;
    const i = list.findIndex((r) => idOf(r) === wanted);
    setWanted('');
    if (i >= 0) open(i);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wanted, project]);
}

// { projects, projectId, setProjectId, project, setProject (local edit), dirty, save(next?),
//   report (the validation after the last save), reload, error, setError, saving }
export function useProject() {
  const list = useApi('/api/projects');
  const [projectId, setId] = useState('');
  const [project, setLocal] = useState(null);
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState(null);
  const [saving, setSaving] = useState(false);
  const [report, setReport] = useState(null);

  const projects = Array.isArray(list.data) ? list.data : [];
  useUnsavedGuard(dirty);

  useEffect(() => {
    if (projectId || !list.data) return;
    const want = remembered();
    const pick = projects.find((p) => p.id === want) || projects[0];
    if (pick) setId(pick.id);
  }, [list.data, projectId, projects]);

  const load = useCallback(async () => {
    if (!projectId) {
      setLocal(null);
      return;
    }
    try {
      setLocal(await apiGet(`/api/projects/${encodeURIComponent(projectId)}`));
      setDirty(false);
      setError(null);
      setReport(null);
    } catch (e) {
      setError(e);
    }
  }, [projectId]);

  useEffect(() => {
    load();
  }, [load]);

  const setProjectId = (id) => {
    rememberProject(id);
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
    try {
      checkNumbers(doc);
      const stored = await apiSend('PUT', `/api/projects/${encodeURIComponent(doc.id)}`, doc);
      setLocal(stored);
      setDirty(false);
      list.reload();
      try {
        setReport(await apiSend('POST', `/api/projects/${encodeURIComponent(stored.id)}/validate`));
      } catch {
        setReport(null);
      }
      return stored;
    } catch (e) {
      setError(e);
      throw e;
    } finally {
      setSaving(false);
    }
  };

  return {
    projects,
    listError: list.error,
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
  const { projects, projectId, setProjectId, dirty } = scope;
  if (!projects.length) {
    return (
      <p className="muted">
        No project yet: create one under <a href="/projects">Projects</a> or start the <a href="/wizard">wizard</a>.
      </p>
    );
  }
  return (
    <label className="row">
      <span>{label}</span>
      <select
        value={projectId}
        onChange={(e) => {
          if (dirty && !window.confirm('Discard the unsaved changes?')) return;
          setProjectId(e.target.value);
        }}
        aria-label={label}
      >
        {projects.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name || p.id}
          </option>
        ))}
      </select>
    </label>
  );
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

// What the check after the last save found, with each finding leading to its record; nothing
// before a save, and a short line when the project is valid.
export function SaveReport({ scope }) {
  const r = scope.report;
  if (!r) return null;
  if (r.ok && !(r.issues || []).length) {
    return (
      <div className="notice" role="status" data-field="save-report">
        Saved; the check finds nothing to fix.
      </div>
    );
  }
  return (
    <section className="panel" aria-label="Check after saving" data-field="save-report">
      <p>Saved. The check finds what is below, also marked on the fields and rows it is about; deploying needs the errors fixed.</p>
      <Issues report={r} project={scope.project} />
    </section>
  );
}

// The project chooser with the save button of the views that edit a project in memory.
export function ProjectBar({ scope, canSave, id, onError }) {
  return (
    <div className="spread">
      <ProjectPicker scope={scope} />
      <div className="row">
        {scope.dirty ? <span className="muted">Unsaved changes</span> : null}
        <button
          type="button"
          className="primary"
          id={id}
          disabled={!canSave || !scope.dirty || scope.saving}
          onClick={() => scope.save().catch((e) => onError && onError(e))}
        >
          Save project
        </button>
      </div>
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
          setProject({ ...project, [listKey]: list.filter((_, j) => j !== selected) });
          setSelected(null);
        }}
      >
        {actions}
      </RecordHeader>
      {children}
    </section>
  );
}
