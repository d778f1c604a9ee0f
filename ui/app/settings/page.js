'use client';

// Settings of this device: design updates from the site's portal (state, check, install,
// automatic acceptance), remote access from the site (and its shell and screen), and whether the
// site may update the edge software.
import { useEffect, useState } from 'react';
import { apiSend, useApi } from '../../lib/api';
import ErrorBox from '../../components/ErrorBox';
import Progress from '../../components/Progress';
import { RoleButton, RoleCheckbox, fmtTime } from '../../components/ViewKit';

function Fact({ label, children, id }) {
  if (children === null || children === undefined || children === '') return null;
  return (
    <>
      <dt>{label}</dt>
      <dd id={id}>{children}</dd>
    </>
  );
}

function DesignUpdates() {
  const [busy, setBusy] = useState('');
  const [stateNow, setStateNow] = useState('');
  // A check or an install answers only when it is over; meanwhile the state shows how far it is.
  const working = !!busy || (stateNow && stateNow !== 'idle');
  const { data, error, reload } = useApi('/api/update', { intervalMs: working ? 1000 : 5000 });
  const [actionError, setActionError] = useState(null);
  const u = data || {};
  const available = u.available;
  const sw = u.software;
  useEffect(() => setStateNow(u.state || ''), [u.state]);

  async function act(path, body, label) {
    if (label) setBusy(label);
    try {
      await apiSend('POST', path, body);
    } finally {
      if (label) setBusy('');
      await reload();
    }
  }

  return (
    <section className="panel" id="design-updates">
      <h2>Design updates</h2>
      <ErrorBox error={error} />
      <ErrorBox error={actionError} onDismiss={() => setActionError(null)} />
      <dl className="facts">
        <Fact label="Updates from the site" id="update-enabled">
          {u.enabled ? 'linked' : u.unlinked ? 'unlinked from the site' : 'not linked to a site'}
        </Fact>
        <Fact label="Portal">{u.server}</Fact>
        <Fact label="State">{u.state ? <span className={`badge state-${u.state}`}>{u.state}</span> : null}</Fact>
        <Fact label="Design">{u.designId}</Fact>
        <Fact label="Installed version">{u.installedVersion ? String(u.installedVersion) : 'none from the portal'}</Fact>
        <Fact label="Available">
          {available
            ? `version ${available.version}${available.name ? ` (${available.name})` : ''}${available.rollback ? ', a rollback' : ''}`
            : null}
        </Fact>
        <Fact label="Last check">{u.lastCheckAt ? `${fmtTime(u.lastCheckAt, true)}${u.lastResult ? ` · ${u.lastResult}` : ''}` : null}</Fact>
        <Fact label="Last error">{u.lastError ? <span className="bad-text">{u.lastError}</span> : null}</Fact>
        <Fact label="Last installed">
          {u.lastInstalledVersion ? `version ${u.lastInstalledVersion} at ${fmtTime(u.lastInstalledAt, true)}` : null}
        </Fact>
        <Fact label="Failed install">
          {u.failedVersion ? <span className="bad-text">{`version ${u.failedVersion}: ${u.failedError || ''}`}</span> : null}
        </Fact>
        <Fact label="Site link">
          {u.hub ? `${u.hub.connected ? 'connected' : 'down'}${u.hub.url ? ` · ${u.hub.url}` : ''}${u.hub.lastError ? ` · ${u.hub.lastError}` : ''}` : null}
        </Fact>
        <Fact label="Newest runtime">{u.latestRuntime}</Fact>
        <Fact label="Software update">{sw ? `${sw.version}: ${sw.state}${sw.error ? ` (${sw.error})` : ''}` : null}</Fact>
      </dl>
      {working ? <Progress running label={u.state && u.state !== 'idle' ? `${busy || 'Update'}: ${u.state}` : busy} /> : null}
      <div className="row form-row">
        <RoleButton needs="operator" id="update-check" run={() => act('/api/update/check', undefined, 'Checking')} onError={setActionError}>
          Check now
        </RoleButton>
        <RoleButton
          needs="admin"
          id="update-install"
          className="primary"
          run={() => act('/api/update/install', undefined, 'Installing')}
          onError={setActionError}
          disabled={!available}
          confirmText="Install the available design now? The running design is replaced."
        >
          Install the available design
        </RoleButton>
        <label>
          <RoleCheckbox
            id="auto-accept"
            needs="admin"
            checked={!!u.autoAccept}
            onChange={(v) => act('/api/update/settings', { autoAccept: v }).catch(setActionError)}
          />{' '}
          Install new designs by themselves
        </label>
      </div>
    </section>
  );
}

function RemoteAccess() {
  const { data, error, reload } = useApi('/api/remote-access');
  const [form, setForm] = useState(null);
  const [actionError, setActionError] = useState(null);
  const [saved, setSaved] = useState('');
  useEffect(() => {
    if (data) setForm({ allowed: !!data.allowed, shell: !!data.shell, screen: !!data.screen });
  }, [data]);
  const f = form || { allowed: false, shell: false, screen: false };
  const dirty = data && form && (form.allowed !== !!data.allowed || form.shell !== !!data.shell || form.screen !== !!data.screen);

  async function save() {
    const r = await apiSend('POST', '/api/remote-access', f);
    setSaved(`Saved: remote access ${r.allowed ? 'on' : 'off'}.`);
    await reload();
  }

  return (
    <section className="panel" id="remote-access">
      <h2>Remote access</h2>
      <ErrorBox error={error} />
      <ErrorBox error={actionError} onDismiss={() => setActionError(null)} />
      <p className="muted">Whether users of the site may reach this gateway through the site's link, and what they may open there.</p>
      <div className="switches">
        <label>
          <RoleCheckbox id="remote-allowed" needs="admin" checked={f.allowed} onChange={(v) => setForm({ ...f, allowed: v })} /> Allow
          remote access from the site
        </label>
        <label>
          <RoleCheckbox id="remote-shell" needs="admin" checked={f.shell} onChange={(v) => setForm({ ...f, shell: v })} /> Allow the
          remote shell
        </label>
        <label>
          <RoleCheckbox id="remote-screen" needs="admin" checked={f.screen} onChange={(v) => setForm({ ...f, screen: v })} /> Allow
          the remote screen
        </label>
      </div>
      <div className="row form-row">
        <RoleButton needs="admin" id="remote-save" className="primary" run={save} onError={setActionError} disabled={!dirty}>
          Save
        </RoleButton>
        {saved ? <span className="muted">{saved}</span> : null}
      </div>
    </section>
  );
}

function SoftwareUpdates() {
  const { data, error, reload } = useApi('/api/ota');
  const [actionError, setActionError] = useState(null);
  async function set(allowed) {
    try {
      setActionError(null);
      await apiSend('POST', '/api/ota', { allowed });
      await reload();
    } catch (e) {
      setActionError(e);
    }
  }
  return (
    <section className="panel" id="software-updates">
      <h2>Software updates</h2>
      <ErrorBox error={error} />
      <ErrorBox error={actionError} onDismiss={() => setActionError(null)} />
      <label>
        <RoleCheckbox id="ota-allowed" needs="admin" checked={!!(data && data.allowed)} onChange={set} /> Let the site update the
        gateway's software and its side programs
      </label>
    </section>
  );
}

export default function SettingsPage() {
  return (
    <div className="page" id="settings-view">
      <h1>Settings</h1>
      <DesignUpdates />
      <RemoteAccess />
      <SoftwareUpdates />
    </div>
  );
}
