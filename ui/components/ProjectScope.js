'use client';

// The project a design view edits: chosen from the stored projects (remembered in the browser, or
// named by ?project= in the address), loaded whole, changed in memory and saved with PUT as one
// document, the way the API keeps projects.
import { useCallback, useEffect, useState } from 'react';
import { apiGet, apiSend, useApi } from '../lib/api';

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

// { projects, projectId, setProjectId, project, setProject (local edit), dirty, save(next?),
//   reload, error, setError, saving }
export function useProject() {
  const list = useApi('/api/projects');
  const [projectId, setId] = useState('');
  const [project, setLocal] = useState(null);
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState(null);
  const [saving, setSaving] = useState(false);

  const projects = Array.isArray(list.data) ? list.data : [];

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

  // Saves `next` (or the edited project) and takes the stored form the API answers.
  const save = async (next) => {
    const doc = next || project;
    if (!doc) return null;
    setSaving(true);
    setError(null);
    try {
      const stored = await apiSend('PUT', `/api/projects/${encodeURIComponent(doc.id)}`, doc);
      setLocal(stored);
      setDirty(false);
      list.reload();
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
