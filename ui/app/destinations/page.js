'use client';

// Destinations of a project: their settings (the form comes from the destination type's entry in
// the catalogue), credentials, the store-and-forward buffer, connection tests, the BACnet object
// map and the OPC UA server's certificate.
import { useState } from 'react';
import ErrorBox from '../../components/ErrorBox';
import Table from '../../components/Table';
import SettingsForm, { KindOptions, findKind, settingInputId, withDefaults } from '../../components/SettingsForm';
import { ProjectPicker, SaveReport, issuesOf, makeId, projectIds, useProject, useOpenFromAddress } from '../../components/ProjectScope';
import { useConnectionTest, useStoredSecrets } from '../../components/ConnectionTest';
import { IdentityFields, NAME_COLUMN, RecordActions, RecordTable, RecordTitle, identifierPeers, takenBy } from '../../components/RecordForm';
import { FieldIssueContext, NumberInput, issuesByInput } from '../../components/FieldIssues';
import { useUnsavedGuard } from '../../components/Unsaved';
import { apiSend, useApi, useSession } from '../../lib/api';
import { copyJson } from '../../lib/json';

const OVERFLOW = ['drop-oldest', 'drop-newest'];

function BufferSettings({ value, onChange, disabled }) {
  const sf = value || {};
  const set = (k, v) => onChange({ ...sf, [k]: v });
  const numField = (k, label) => (
    <div className="field" key={k}>
      <label htmlFor={`sf-${k}`}>{label}</label>
      <NumberInput id={`sf-${k}`} min={0} value={sf[k]} onChange={(v) => set(k, v)} />
    </div>
  );
  return (
    <fieldset disabled={disabled}>
      <legend>Store and forward</legend>
      <div className="field">
        <label htmlFor="sf-enabled">Buffer on disk while the destination is down</label>
        <input id="sf-enabled" type="checkbox" checked={!!sf.enabled} onChange={(e) => set('enabled', e.target.checked)} />
      </div>
      {sf.enabled ? (
        <>
          {numField('maxSizeMb', 'Maximum size (MB)')}
          {numField('maxRecords', 'Maximum records (0: no limit)')}
          {numField('maxAgeMinutes', 'Maximum age (minutes)')}
          {numField('replayPerSec', 'Replay rate (records/s)')}
          <div className="field">
            <label htmlFor="sf-overflow">When full</label>
            <select id="sf-overflow" value={sf.overflow || 'drop-oldest'} onChange={(e) => set('overflow', e.target.value)}>
              {OVERFLOW.map((o) => (
                <option key={o} value={o}>
                  {o}
                </option>
              ))}
            </select>
          </div>
        </>
      ) : null}
    </fieldset>
  );
}

// The BACnet objects the destination serves: the suggested object of every routed tag, with the
// type and instance overridable (kept in the settings' object map).
function ObjectMap({ project, draft, setConfig, disabled }) {
  const [rows, setRows] = useState(null);
  const [error, setError] = useState(null);
  const load = async () => {
    setError(null);
    try {
      const doc = { ...project, destinations: (project.destinations || []).filter((d) => d.id !== draft.id).concat([draft]) };
      const r = await apiSend('POST', '/api/bacnet/objects', { project: doc, destinationId: draft.id });
      setRows(r.objects || []);
    } catch (e) {
      setError(e);
    }
  };
  const objects = (draft.config && draft.config.objects) || {};
  const override = (tagId, patch) => {
    const cur = { ...(objects[tagId] || {}), ...patch };
    for (const k of Object.keys(cur)) if (cur[k] === undefined || cur[k] === '') delete cur[k];
    const next = { ...objects };
    if (Object.keys(cur).length) next[tagId] = cur;
    else delete next[tagId];
    setConfig({ ...(draft.config || {}), objects: next });
  };
  return (
    <div aria-label="BACnet object map">
      <div className="row">
        <button type="button" id="bacnet-objects" onClick={load}>
          {rows ? 'Refresh object map' : 'Show object map'}
        </button>
        <span className="muted">Objects of the tags that routes send to this destination.</span>
      </div>
      <ErrorBox error={error} />
      {rows ? (
        <Table
          rows={rows}
          rowKey={(r) => r.tagId}
          empty="No route sends tags to this destination yet."
          columns={[
            { key: 'tag', label: 'Tag', render: (r) => `${r.device ? `${r.device}.` : ''}${r.tag}` },
            {
              key: 'type',
              label: 'Object type',
              render: (r) => (
                <select
                  aria-label={`Object type of ${r.tag}`}
                  disabled={disabled}
                  value={(objects[r.tagId] || {}).type || ''}
                  onChange={(e) => override(r.tagId, { type: e.target.value || undefined })}
                >
                  <option value="">{r.suggested || r.type} (suggested)</option>
                  {(r.allowed || []).map((t) => (
                    <option key={t} value={t}>
                      {t}
                    </option>
                  ))}
                </select>
              ),
            },
            {
              key: 'instance',
              label: 'Instance',
              render: (r) => (
                <input
                  type="number"
                  min={0}
                  style={{ width: 90 }}
                  aria-label={`Instance of ${r.tag}`}
                  disabled={disabled}
                  placeholder={String(r.instance)}
                  value={(objects[r.tagId] || {}).instance ?? ''}
                  onChange={(e) => override(r.tagId, { instance: e.target.value === '' ? undefined : Number(e.target.value) })}
                />
              ),
            },
            { key: 'units', label: 'Units code' },
            { key: 'unit', label: 'Tag unit' },
            { key: 'note', label: 'Note' },
          ]}
        />
      ) : null}
    </div>
  );
}

function OpcuaCertificate() {
  const { can } = useSession();
  const [cert, setCert] = useState(null);
  const [error, setError] = useState(null);
  const [hosts, setHosts] = useState('');
  const run = async (path, body) => {
    setError(null);
    try {
      setCert(await apiSend('POST', path, body));
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div aria-label="OPC UA certificate">
      <div className="row">
        <button type="button" id="opcua-certificate" onClick={() => run('/api/opcua/certificate', {})}>
          Show the server certificate
        </button>
        <input placeholder="Host names, comma separated" value={hosts} onChange={(e) => setHosts(e.target.value)} disabled={!can('admin')} />
        <button
          type="button"
          className="danger"
          disabled={!can('admin')}
          data-needs="admin"
          onClick={() => {
            if (!window.confirm('Make a new certificate? OPC UA clients must then trust the new one.')) return;
            run('/api/opcua/certificate/regenerate', { hosts: hosts.split(',').map((h) => h.trim()).filter(Boolean) });
          }}
        >
          Regenerate
        </button>
      </div>
      <ErrorBox error={error} />
      {cert ? (
        <dl className="facts">
          <dt>Subject</dt>
          <dd>{cert.subject}</dd>
          <dt>Application URI</dt>
          <dd className="mono">{cert.applicationUri}</dd>
          <dt>Valid</dt>
          <dd>
            {cert.notBefore} – {cert.notAfter}
          </dd>
          <dt>Thumbprint (SHA-1)</dt>
          <dd className="mono">{cert.thumbprint}</dd>
          <dt>SHA-256</dt>
          <dd className="mono">{cert.sha256}</dd>
          <dt>Hosts</dt>
          <dd>{(cert.hosts || []).join(', ')}</dd>
          <dt>Self-signed</dt>
          <dd>{cert.selfSigned ? 'yes' : 'no'}</dd>
          <dt>File</dt>
          <dd className="mono">{cert.file}</dd>
        </dl>
      ) : null}
    </div>
  );
}

export default function DestinationsPage() {
  const { info, can } = useSession();
  const scope = useProject();
  const { project } = scope;
  const admin = can('admin');
  const operator = can('operator');
  const [selected, setSelected] = useState(null);
  const [draft, setDraft] = useState(null);
  const [error, setError] = useState(null);
  const test = useConnectionTest('/api/test/destination');
  const list = (project && project.destinations) || [];
  const kind = draft ? findKind(info, 'destination', draft.type) : null;
  const secrets = useStoredSecrets(draft && draft.id);
  const stored = secrets.fields;

  // The open destination differs from the saved one (a new destination always does).
  const unsaved = !!draft && (selected === -1 || (selected !== null && JSON.stringify(draft) !== JSON.stringify(list[selected])));
  useUnsavedGuard(unsaved);

  const open = (i) => {
    if (unsaved && i !== selected && !window.confirm('The open destination has unsaved changes. Open another and drop them?')) return;
    setSelected(i);
    setDraft(copyJson(list[i]));
    test.clear();
  };

  useOpenFromAddress('destination', project, list, (d) => d.id, open);
  const { others, twin } = identifierPeers(project, 'destinations', selected);
  const taken = selected === -1 || twin ? takenBy(others, draft && draft.id) : null;
  const storedDest = selected !== null && selected >= 0 ? list[selected] : null;
  const fieldIssues =
    draft && storedDest
      ? issuesByInput(issuesOf(scope.report, 'destination', storedDest.id, storedDest.name), (f) =>
          f.startsWith('storeForward.') ? `sf-${f.slice('storeForward.'.length)}` : f === 'name' || f === 'id' ? `destination-${f}` : settingInputId('destination', f),
        )
      : {};

  const startNew = (type) => {
    if (unsaved && !window.confirm('The open destination has unsaved changes. Start a new one and drop them?')) return;
    const k = findKind(info, 'destination', type);
    const name = `${(k && k.title) || type} ${list.length + 1}`;
    setSelected(-1);
    setDraft({
      id: makeId(name, projectIds(project)),
      name,
      type,
      enabled: true,
      config: withDefaults(k ? k.configSchema : [], {}),
      storeForward: { enabled: false },
    });
    test.clear();
  };
  const save = async () => {
    setError(null);
    const next = [...list];
    if (selected === -1) next.push(draft);
    else next[selected] = draft;
    try {
      const doc = await scope.save({ ...project, destinations: next });
      const idx = doc.destinations.findIndex((d) => d.id === draft.id);
      setSelected(idx);
      setDraft(idx >= 0 ? copyJson(doc.destinations[idx]) : null);
      secrets.reload();
    } catch (e) {
      setError(e);
    }
  };
  const remove = async () => {
    const d = list[selected];
    const used = ((project && project.routes) || []).filter((r) => r.destinationId === d.id).length;
    // Routes name their destination by identifier: when another destination has this one's, they
    // send to it.
    const other = list.find((x, j) => j !== selected && x.id === d.id);
    const question = other
      ? `Delete the destination “${d.name}”? The destination “${other.name || other.id}” has the same identifier and keeps the ${used} route(s) that send to it.`
      : `Delete the destination “${d.name}”${used ? `; ${used} route(s) send to it` : ''}?`;
    if (!window.confirm(question)) return;
    try {
      await scope.save({ ...project, destinations: list.filter((x) => x !== d) });
      setSelected(null);
      setDraft(null);
    } catch (e) {
      setError(e);
    }
  };
  const rt = useApi('/api/runtime', { intervalMs: 5000 });
  const liveState = (id) => {
    const d = ((rt.data && rt.data.runtime && rt.data.runtime.destinations) || []).find((x) => x.id === id);
    return d && d.status ? d.status.state : '';
  };

  return (
    <div>
      <h1>Destinations</h1>
      <div className="spread">
        <ProjectPicker scope={scope} />
      </div>
      <ErrorBox error={error || scope.error} onDismiss={() => { setError(null); scope.setError(null); }} />
      <SaveReport scope={scope} />
      {project ? (
        <>
          <section className="panel" aria-label="Destination list">
            <div className="spread">
              <h2>{project.name}: destinations</h2>
              <select id="new-destination-type" aria-label="Type of the new destination" value="" disabled={!admin} onChange={(e) => e.target.value && startNew(e.target.value)}>
                <option value="">Add destination…</option>
                <KindOptions info={info} kind="destination" />
              </select>
            </div>
            <RecordTable
              rows={list}
              selected={selected}
              onOpen={open}
              flagged={(d) => issuesOf(scope.report, 'destination', d.id, d.name)}
              empty="No destination yet."
              columns={[
                NAME_COLUMN,
                { key: 'type', label: 'Type', render: (d) => (findKind(info, 'destination', d.type) || {}).title || d.type },
                { key: 'enabled', label: 'Enabled' },
                { key: 'buffer', label: 'Buffer', render: (d) => (d.storeForward && d.storeForward.enabled ? 'on' : 'off') },
                {
                  key: 'state',
                  label: 'Now',
                  render: (d) => {
                    const s = liveState(d.id);
                    return s ? <span className={`badge state-${s}`}>{s}</span> : '';
                  },
                },
                { key: 'routes', label: 'Routes', render: (d) => (project.routes || []).filter((r) => r.destinationId === d.id).length },
              ]}
            />
            {!admin ? <p className="muted">Changing destinations needs the admin role.</p> : null}
          </section>
          {draft ? (
            <FieldIssueContext.Provider value={fieldIssues}>
            <section className="panel" aria-label="Destination settings">
              <RecordTitle title={selected === -1 ? 'New destination' : draft.name} kind={kind} />
              <fieldset disabled={!admin}>
                <IdentityFields noun="destination" record={draft} setRecord={setDraft} isNew={selected === -1} mend={!!twin} others={others} />
              </fieldset>
              {kind ? (
                <SettingsForm
                  idPrefix="destination"
                  schema={kind.configSchema}
                  value={draft.config || {}}
                  onChange={(c) => setDraft({ ...draft, config: c })}
                  storedSecrets={stored}
                  disabled={!admin}
                  custom={
                    draft.type === 'bacnet'
                      ? {
                          objectmap: () => (
                            <ObjectMap project={project} draft={draft} disabled={!admin} setConfig={(c) => setDraft({ ...draft, config: c })} />
                          ),
                        }
                      : {}
                  }
                />
              ) : (
                <p className="muted">This program has no destination of type “{draft.type}”.</p>
              )}
              <BufferSettings value={draft.storeForward} disabled={!admin} onChange={(sf) => setDraft({ ...draft, storeForward: sf })} />
              <RecordActions
                noun="destination"
                admin={admin}
                operator={operator}
                saving={scope.saving}
                test={test}
                record={draft}
                onSave={save}
                blocked={taken ? `The identifier “${draft.id}” is taken by the ${taken.word} “${taken.name || taken.id}”` : ''}
                onDelete={selected !== -1 ? remove : null}
                onClose={() => {
                  if (unsaved && !window.confirm('Close the destination and drop its unsaved changes?')) return;
                  setDraft(null);
                  setSelected(null);
                }}
              />
              {draft.type === 'opcua' ? (
                <>
                  <h3>Server certificate</h3>
                  <OpcuaCertificate />
                </>
              ) : null}
            </section>
            </FieldIssueContext.Provider>
          ) : null}
        </>
      ) : null}
    </div>
  );
}
