'use client';

// Deploy: check a project, see what would change, deploy it; the deployed versions with their
// differences, redeploying or restoring one, rolling back to the last known-good version; and the
// operating-system service that runs the gateway.
import { useState } from 'react';
import ErrorBox from '../../components/ErrorBox';
import Progress from '../../components/Progress';
import Table from '../../components/Table';
import { Diff, Issues, confirmReplace, loadDiff } from '../../components/DeployParts';
import { ProjectPicker, rememberProject, useProject } from '../../components/ProjectScope';
import { RoleButton, fmtTime } from '../../components/ViewKit';
import { apiDownload, apiGet, apiSend, useAction, useApi, useSession } from '../../lib/api';
import { stringifyJson } from '../../lib/json';

function Service() {
  const svc = useApi('/api/service', { intervalMs: 10000 });
  const [error, setError] = useState(null);
  const s = svc.data || {};
  const act = (action) => async () => {
    await apiSend('POST', `/api/service/${action}`);
    svc.reload();
  };
  return (
    <section className="panel" aria-label="Service">
      <h2>Service</h2>
      <ErrorBox error={error || svc.error} onDismiss={error ? () => setError(null) : undefined} />
      {svc.data ? (
        <>
          <dl className="facts">
            <dt>Service manager</dt>
            <dd>{s.manager || '—'}</dd>
            <dt>Installed</dt>
            <dd>{s.installed ? 'yes' : 'no'}</dd>
            <dt>Running</dt>
            <dd>{s.running ? 'yes' : 'no'}</dd>
            {s.detail ? (
              <>
                <dt>Detail</dt>
                <dd>{s.detail}</dd>
              </>
            ) : null}
          </dl>
          <div className="row">
            <RoleButton needs="admin" onError={setError} disabled={s.supported === false || s.installed} run={act('install')}>
              Install
            </RoleButton>
            <RoleButton needs="admin" onError={setError} disabled={s.supported === false || !s.installed || s.running} run={act('start')}>
              Start
            </RoleButton>
            <RoleButton needs="admin" onError={setError} disabled={s.supported === false || !s.running} run={act('stop')}>
              Stop
            </RoleButton>
            <RoleButton
              needs="admin"
              className="danger"
              onError={setError}
              disabled={s.supported === false || !s.installed}
              confirmText="Remove the gateway's service?"
              run={act('uninstall')}
            >
              Uninstall
            </RoleButton>
          </div>
        </>
      ) : null}
    </section>
  );
}

export default function DeployPage() {
  const { can, info } = useSession();
  const scope = useProject();
  const { project } = scope;
  const admin = can('admin');
  const versions = useApi('/api/deployments');
  const runtime = useApi('/api/runtime', { intervalMs: 5000 });
  const [report, setReport] = useState(null);
  const [diff, setDiff] = useState(null);
  const [note, setNote] = useState('');
  const { error, setError, notice, setNotice, busy, run } = useAction();
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [shown, setShown] = useState(null);

  const list = Array.isArray(versions.data) ? versions.data : [];
  const active = list.find((v) => v.status === 'active');
  const rollback = runtime.data && runtime.data.rollbackTarget;

  const step = (label, fn) => run(fn, label);

  const validate = () =>
    step('Checking', async () => {
      setReport(await apiSend('POST', `/api/projects/${encodeURIComponent(project.id)}/validate`));
      if (active) setDiff(await loadDiff(active.version, `draft:${project.id}`));
      else setDiff(null);
    });

  const deploy = () =>
    step('Deploying', async () => {
      // Replacing what runs now (another project's design, or the design file the gateway was
      // started with) is asked first, naming it.
      if (!confirmReplace(project, await apiGet('/api/runtime'), info)) return;
      const r = await apiSend('POST', `/api/projects/${encodeURIComponent(project.id)}/deploy`, note ? { note } : {});
      if (r && r.report) setReport(r.report);
      const back = info && info.commissioning ? ' It runs until the gateway starts again; then the design file (--config) runs again.' : '';
      setNotice(`${r && r.deployment ? `Deployed version ${r.deployment.version} of “${r.deployment.projectName}”.` : 'Deployed.'}${back}`);
      setNote('');
      setDiff(null);
      versions.reload();
      runtime.reload();
      scope.reload();
    });

  const compare = () =>
    step('Comparing', async () => {
      setDiff(await loadDiff(from, to));
    });

  return (
    <div>
      <h1>Deploy</h1>
      <ErrorBox error={error || versions.error} onDismiss={error ? () => setError(null) : undefined} />
      {notice ? (
        <div className="notice" role="status" data-field="deploy-result">
          {notice}
        </div>
      ) : null}
      <section className="panel" aria-label="Deploy a project">
        <div className="spread">
          <h2>Deploy a project</h2>
          <ProjectPicker scope={scope} />
        </div>
        {project ? (
          <>
            <div className="row">
              <button type="button" id="deploy-validate" disabled={!!busy} onClick={validate}>
                Check and compare
              </button>
              <input placeholder="Note (optional)" value={note} disabled={!admin} onChange={(e) => setNote(e.target.value)} />
              <button type="button" id="deploy-run" className="primary" disabled={!admin || !!busy} data-needs="admin" onClick={deploy}>
                Deploy
              </button>
            </div>
            {!admin ? <p className="muted">Deploying needs the admin role.</p> : null}
            {busy ? <Progress running label={busy} /> : null}
            <Issues report={report} project={project} />
          </>
        ) : null}
      </section>

      {diff ? (
        <section className="panel" aria-label="Differences">
          <h2>Differences</h2>
          <Diff diff={diff} />
        </section>
      ) : null}

      <section className="panel" aria-label="Versions">
        <div className="spread">
          <h2>Versions</h2>
          <div className="row">
            <RoleButton
              needs="admin"
              id="deploy-rollback"
              className="danger"
              onError={setError}
              disabled={!rollback}
              title={rollback ? `Back to version ${rollback.version}` : 'No earlier known-good version'}
              confirmText={rollback ? `Roll back to version ${rollback.version}?` : undefined}
              run={async () => {
                // The answer is the deployment record now active.
                const r = await apiSend('POST', '/api/rollback');
                setNotice(r && r.version !== undefined ? `Rolled back to version ${r.version}.` : 'Rolled back.');
                versions.reload();
                runtime.reload();
              }}
            >
              Roll back{rollback ? ` to v${rollback.version}` : ''}
            </RoleButton>
          </div>
        </div>
        <div className="row" style={{ marginBottom: 8 }}>
          <span>Compare</span>
          <select aria-label="From version" value={from} onChange={(e) => setFrom(e.target.value)}>
            <option value="">from…</option>
            {list.map((v) => (
              <option key={v.version} value={v.version}>
                v{v.version}
              </option>
            ))}
          </select>
          <select aria-label="To version" value={to} onChange={(e) => setTo(e.target.value)}>
            <option value="">to…</option>
            {list.map((v) => (
              <option key={v.version} value={v.version}>
                v{v.version}
              </option>
            ))}
            {scope.projects.map((p) => (
              <option key={p.id} value={`draft:${p.id}`}>
                draft of {p.name}
              </option>
            ))}
          </select>
          <button type="button" disabled={!from || !to || !!busy} onClick={compare}>
            Compare
          </button>
        </div>
        <Table
          rows={list}
          rowKey={(v) => v.version}
          empty="Nothing deployed yet."
          columns={[
            { key: 'version', label: 'Version', render: (v) => `v${v.version}` },
            { key: 'projectName', label: 'Project' },
            { key: 'status', label: 'Status', render: (v) => <span className={`badge state-${v.status === 'active' ? 'running' : 'stopped'}`}>{v.status}</span> },
            { key: 'knownGood', label: 'Known good', render: (v) => (v.knownGood ? 'yes' : '') },
            { key: 'createdAt', label: 'Deployed', render: (v) => fmtTime(v.createdAt, true) },
            { key: 'createdBy', label: 'By' },
            { key: 'note', label: 'Note' },
            {
              key: 'actions',
              label: '',
              render: (v) => (
                <div className="row">
                  <button type="button" onClick={() => step('Loading', async () => setShown(await apiGet(`/api/deployments/${v.version}`)))}>
                    Show
                  </button>
                  <RoleButton
                    needs="admin"
                    onError={setError}
                    confirmText={`Deploy version ${v.version} again?`}
                    run={async () => {
                      await apiSend('POST', `/api/deployments/${v.version}/redeploy`);
                      setNotice(`Version ${v.version} deployed again.`);
                      versions.reload();
                      runtime.reload();
                    }}
                  >
                    Redeploy
                  </RoleButton>
                  <RoleButton
                    needs="admin"
                    onError={setError}
                    confirmText={`Replace the project's draft with version ${v.version}?`}
                    run={async () => {
                      const p = await apiSend('POST', `/api/deployments/${v.version}/restore`);
                      if (p && p.id) rememberProject(p.id);
                      setNotice(`Version ${v.version} restored into its project as a draft.`);
                      scope.reload();
                    }}
                  >
                    Restore as draft
                  </RoleButton>
                  <RoleButton
                    needs="admin"
                    onError={setError}
                    run={() => apiDownload(`/api/deployments/${v.version}/package`, `deployment-v${v.version}.zip`)}
                  >
                    Package
                  </RoleButton>
                </div>
              ),
            },
          ]}
        />
        {shown ? (
          <div className="panel">
            <div className="spread">
              <h3>Version {shown.deployment ? shown.deployment.version : ''}</h3>
              <button type="button" onClick={() => setShown(null)}>
                Close
              </button>
            </div>
            <pre>{stringifyJson(shown, null, 2)}</pre>
          </div>
        ) : null}
      </section>
      <Service />
    </div>
  );
}
