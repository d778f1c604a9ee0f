'use client';

// Projects: everything lives in a project. Create, import, export, clone and delete projects;
// back up and restore the whole gateway; turn a project into a machine template and make new
// projects from templates.
import { useState } from 'react';
import ErrorBox from '../../components/ErrorBox';
import Table from '../../components/Table';
import { RoleButton, fmtTime } from '../../components/ViewKit';
import { rememberProject } from '../../components/ProjectScope';
import { apiDownload, apiSend, readFileText, useAction, useApi, useSession } from '../../lib/api';
import { parseJson, stringifyJson } from '../../lib/json';

function FilePick({ id, label, accept = '.json,application/json', onFile, disabled }) {
  return (
    <label className={`button-like${disabled ? ' disabled' : ''}`} htmlFor={id}>
      {label}
      <input
        id={id}
        type="file"
        accept={accept}
        disabled={disabled}
        style={{ display: 'none' }}
        onChange={(e) => {
          const f = e.target.files && e.target.files[0];
          e.target.value = '';
          if (f) onFile(f);
        }}
      />
    </label>
  );
}

function TemplateMaker({ project, onDone, setError }) {
  const [name, setName] = useState(`${project.name} template`);
  const [description, setDescription] = useState('');
  const [params, setParams] = useState([]);
  return (
    <div className="panel" aria-label="Make a machine template">
      <h3>Machine template from “{project.name}”</h3>
      <p className="muted">
        A template keeps the project's devices, tags, routes and destinations; placeholders written as {'{{key}}'} in its
        texts are asked for when a project is made from it.
      </p>
      <div className="field">
        <label htmlFor="tpl-name">Name</label>
        <input id="tpl-name" value={name} onChange={(e) => setName(e.target.value)} />
      </div>
      <div className="field">
        <label htmlFor="tpl-desc">Description</label>
        <input id="tpl-desc" value={description} onChange={(e) => setDescription(e.target.value)} />
      </div>
      <h4>Parameters</h4>
      {params.map((p, i) => (
        <div className="row" key={i} style={{ marginBottom: 4 }}>
          {['key', 'label', 'default', 'description'].map((k) => (
            <input
              key={k}
              placeholder={k}
              value={p[k] || ''}
              onChange={(e) => setParams(params.map((q, j) => (j === i ? { ...q, [k]: e.target.value } : q)))}
            />
          ))}
          <button type="button" onClick={() => setParams(params.filter((_, j) => j !== i))}>
            Remove
          </button>
        </div>
      ))}
      <div className="row">
        <button type="button" onClick={() => setParams([...params, { key: '', label: '', default: '' }])}>
          Add parameter
        </button>
        <RoleButton
          needs="admin"
          className="primary"
          onError={setError}
          run={async () => {
            await apiSend('POST', '/api/templates', {
              projectId: project.id,
              name,
              description,
              parameters: params.filter((p) => p.key),
            });
            onDone();
          }}
        >
          Save template
        </RoleButton>
        <button type="button" onClick={() => onDone(true)}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function Instantiate({ template, onDone, setError }) {
  const full = useApi(`/api/templates/${encodeURIComponent(template.id)}`);
  const [name, setName] = useState('');
  const [values, setValues] = useState({});
  const params = (full.data && full.data.parameters) || [];
  return (
    <div className="panel" aria-label="New project from template">
      <h3>New project from “{template.name}”</h3>
      <ErrorBox error={full.error} />
      <div className="field">
        <label htmlFor="inst-name">Project name</label>
        <input id="inst-name" value={name} onChange={(e) => setName(e.target.value)} />
      </div>
      {params.map((p) => (
        <div className="field" key={p.key}>
          <label htmlFor={`inst-${p.key}`}>{p.label || p.key}</label>
          <input
            id={`inst-${p.key}`}
            placeholder={p.default || ''}
            value={values[p.key] ?? ''}
            onChange={(e) => setValues({ ...values, [p.key]: e.target.value })}
          />
          {p.description ? <div className="help">{p.description}</div> : null}
        </div>
      ))}
      <div className="row">
        <RoleButton
          needs="admin"
          className="primary"
          onError={setError}
          run={async () => {
            // The answer is {"project", "report"}: the stored project and its validation.
            const r = await apiSend('POST', `/api/templates/${encodeURIComponent(template.id)}/instantiate`, {
              name,
              values,
            });
            const p = r && r.project;
            if (p && p.id) rememberProject(p.id);
            onDone();
          }}
        >
          Make project
        </RoleButton>
        <button type="button" onClick={() => onDone(true)}>
          Cancel
        </button>
      </div>
    </div>
  );
}

// The export and delete buttons of a stored project or template; `path` is its resource.
function ExportButton({ path, file, guard }) {
  return (
    <button type="button" onClick={() => guard(() => apiDownload(`${path}/export`, file))}>
      Export
    </button>
  );
}

function DeleteButton({ path, confirmText, setError, onDeleted }) {
  return (
    <RoleButton
      needs="admin"
      className="danger"
      onError={setError}
      confirmText={confirmText}
      run={async () => {
        await apiSend('DELETE', path);
        onDeleted();
      }}
    >
      Delete
    </RoleButton>
  );
}

export default function ProjectsPage() {
  const { can } = useSession();
  const projects = useApi('/api/projects');
  const templates = useApi('/api/templates');
  const { error, setError, notice, setNotice, run: guard } = useAction();
  const [newName, setNewName] = useState('');
  const [templateOf, setTemplateOf] = useState(null);
  const [instantiate, setInstantiate] = useState(null);
  const [passphrase, setPassphrase] = useState('');
  const [restorePass, setRestorePass] = useState('');
  const admin = can('admin');

  const done = (text) => {
    setNotice(text || '');
    setError(null);
    projects.reload();
    templates.reload();
  };

  // A file chosen to import goes to `path`; `then` gets what was stored.
  const importFile = (path, then) => (f) =>
    guard(async () => then(await apiSend('POST', path, await readFileText(f))));
  // Closes a dialog (template maker, new project from a template); one not cancelled says `text`.
  const closeDialog = (setOpen, text) => (cancelled) => {
    setOpen(null);
    if (!cancelled) done(text);
  };

  const tplList = (templates.data && templates.data.templates) || (Array.isArray(templates.data) ? templates.data : []);

  return (
    <div>
      <h1>Projects</h1>
      <ErrorBox error={error || projects.error} onDismiss={error ? () => setError(null) : undefined} />
      {notice ? <div className="notice">{notice}</div> : null}
      <section className="panel" aria-label="New project">
        <h2>New project</h2>
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            guard(async () => {
              const p = await apiSend('POST', '/api/projects', { name: newName });
              if (p && p.id) rememberProject(p.id);
              setNewName('');
              done(`Project “${p.name}” created.`);
            });
          }}
        >
          <input
            id="new-project-name"
            placeholder="Project name"
            value={newName}
            disabled={!admin}
            onChange={(e) => setNewName(e.target.value)}
          />
          <button type="submit" className="primary" disabled={!admin} data-needs="admin">
            Create
          </button>
          <FilePick
            id="import-project"
            label="Import project file…"
            disabled={!admin}
            onFile={importFile('/api/projects/import', (p) => {
              if (p && p.id) rememberProject(p.id);
              done(`Imported “${p.name}”.`);
            })}
          />
        </form>
        {!admin ? <p className="muted">Creating, importing and changing projects needs the admin role.</p> : null}
      </section>

      <section className="panel" aria-label="Stored projects">
        <h2>Stored projects</h2>
        <Table
          rows={projects.data}
          empty="No project yet."
          columns={[
            { key: 'name', label: 'Name', render: (p) => <strong>{p.name}</strong> },
            { key: 'devices', label: 'Devices' },
            { key: 'tags', label: 'Tags' },
            { key: 'destinations', label: 'Destinations' },
            { key: 'routes', label: 'Routes' },
            {
              key: 'activeVersion',
              label: 'Deployed',
              render: (p) => (p.activeVersion ? `v${p.activeVersion}${p.draft ? ' + changes' : ''}` : 'no'),
            },
            { key: 'updatedAt', label: 'Changed', render: (p) => fmtTime(p.updatedAt, true) },
            {
              key: 'actions',
              label: '',
              render: (p) => (
                <div className="row">
                  <a href={`/devices?project=${encodeURIComponent(p.id)}`} onClick={() => rememberProject(p.id)}>
                    Open
                  </a>
                  <ExportButton path={`/api/projects/${encodeURIComponent(p.id)}`} file={`${p.id}.gateway.json`} guard={guard} />
                  <RoleButton
                    needs="admin"
                    onError={setError}
                    run={async () => {
                      const c = await apiSend('POST', `/api/projects/${encodeURIComponent(p.id)}/clone`);
                      done(`Cloned as “${c.name}”.`);
                    }}
                  >
                    Clone
                  </RoleButton>
                  <RoleButton needs="admin" onError={setError} run={async () => setTemplateOf(p)}>
                    Make template
                  </RoleButton>
                  <DeleteButton
                    path={`/api/projects/${encodeURIComponent(p.id)}`}
                    confirmText={`Delete the project “${p.name}”?`}
                    setError={setError}
                    onDeleted={() => done(`Deleted “${p.name}”.`)}
                  />
                </div>
              ),
            },
          ]}
        />
      </section>

      {templateOf ? (
        <TemplateMaker
          project={templateOf}
          setError={setError}
          onDone={closeDialog(setTemplateOf, 'Template saved.')}
        />
      ) : null}

      <section className="panel" aria-label="Machine templates">
        <div className="spread">
          <h2>Machine templates</h2>
          <FilePick
            id="import-template"
            label="Import template…"
            disabled={!admin}
            onFile={importFile('/api/templates/import', () => done('Template imported.'))}
          />
        </div>
        <ErrorBox error={templates.error} />
        <Table
          rows={tplList}
          empty="No template yet: make one from a project."
          columns={[
            { key: 'name', label: 'Name', render: (t) => <strong>{t.name}</strong> },
            { key: 'description', label: 'Description' },
            { key: 'parameters', label: 'Parameters', render: (t) => (Array.isArray(t.parameters) ? t.parameters.length : t.parameters ?? '') },
            {
              key: 'actions',
              label: '',
              render: (t) => (
                <div className="row">
                  <RoleButton needs="admin" onError={setError} run={async () => setInstantiate(t)}>
                    New project
                  </RoleButton>
                  <ExportButton path={`/api/templates/${encodeURIComponent(t.id)}`} file={`${t.id}.template.json`} guard={guard} />
                  <DeleteButton
                    path={`/api/templates/${encodeURIComponent(t.id)}`}
                    confirmText={`Delete the template “${t.name}”?`}
                    setError={setError}
                    onDeleted={() => done('Template deleted.')}
                  />
                </div>
              ),
            },
          ]}
        />
      </section>

      {instantiate ? (
        <Instantiate
          template={instantiate}
          setError={setError}
          onDone={closeDialog(setInstantiate, 'Project made from the template.')}
        />
      ) : null}

      <section className="panel" aria-label="Backup and restore">
        <h2>Backup and restore</h2>
        <p className="muted">
          A backup holds every project and the stored credentials; with a passphrase (8 characters or more) the file is
          encrypted.
        </p>
        <div className="row">
          <input
            type="password"
            id="backup-passphrase"
            placeholder="Passphrase (optional)"
            autoComplete="new-password"
            value={passphrase}
            disabled={!admin}
            onChange={(e) => setPassphrase(e.target.value)}
          />
          <RoleButton
            needs="admin"
            onError={setError}
            run={async () => {
              const name = await apiDownload('/api/backup', 'backup.json', 'POST', passphrase ? { passphrase } : {});
              setNotice(`Backup saved as ${name}.`);
            }}
          >
            Back up
          </RoleButton>
        </div>
        <div className="row" style={{ marginTop: 8 }}>
          <input
            type="password"
            id="restore-passphrase"
            placeholder="Passphrase of the backup"
            autoComplete="off"
            value={restorePass}
            disabled={!admin}
            onChange={(e) => setRestorePass(e.target.value)}
          />
          <FilePick
            id="restore-file"
            label="Restore from file…"
            disabled={!admin}
            onFile={(f) =>
              guard(async () => {
                if (!window.confirm('Restore the projects and credentials of this backup?')) return;
                let backup;
                try {
                  backup = parseJson(await readFileText(f));
                } catch (e) {
                  throw new Error(`the file is not JSON: ${e.message}`);
                }
                const r = await apiSend('POST', '/api/restore', { backup, passphrase: restorePass });
                done(`Restored${r && r.projects !== undefined ? `: ${stringifyJson(r.projects)} project(s)` : '.'}`);
              })
            }
          />
        </div>
      </section>
    </div>
  );
}
