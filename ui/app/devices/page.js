'use client';

// Devices of a project: their protocol and settings (the form comes from the protocol's entry in
// the catalogue), serial ports, discovery of hosts and units, and connection tests.
import { useState } from 'react';
import ErrorBox from '../../components/ErrorBox';
import SettingsForm, { KindOptions, findKind, missingFields, recordSecrets, settingInputId, withDefaults } from '../../components/SettingsForm';
import { HostDiscovery, UnitDiscovery } from '../../components/Discovery';
import { ProjectPicker, SaveReport, issuesOf, makeId, projectIds, useProject, useOpenFromAddress } from '../../components/ProjectScope';
import { useConnectionTest, useStoredSecrets } from '../../components/ConnectionTest';
import { IdentityFields, NAME_COLUMN, RecordActions, RecordTable, RecordTitle, TextField, field, identifierPeers, takenBy } from '../../components/RecordForm';
import { FieldIssueContext, issuesByInput } from '../../components/FieldIssues';
import { useUnsavedGuard } from '../../components/Unsaved';
import { useApi, useSession } from '../../lib/api';
import { copyJson } from '../../lib/json';

function linkOf(d) {
  if (d.serialPort) return `${d.serialPort}${d.baud ? ` @ ${d.baud}` : ''}`;
  if (d.host) return `${d.host}${d.port ? `:${d.port}` : ''}`;
  return d.interface || d.topic || '';
}

function SerialPortInput({ ports, value, set, id }) {
  return (
    <>
      <input id={id} list="serial-ports" value={value ?? ''} onChange={(e) => set(e.target.value || undefined)} />
      <datalist id="serial-ports">
        {ports.map((p) => (
          <option key={p} value={p} />
        ))}
      </datalist>
    </>
  );
}

export default function DevicesPage() {
  const { info, can } = useSession();
  const scope = useProject();
  const { project, setProject } = scope;
  const admin = can('admin');
  const operator = can('operator');
  const [selected, setSelected] = useState(null); // index in project.devices, or -1 for a new one
  const [draft, setDraft] = useState(null);
  const [error, setError] = useState(null);
  const test = useConnectionTest('/api/test/device');
  const [showDiscovery, setShowDiscovery] = useState(false);
  const ports = useApi(operator ? '/api/serial-ports' : null);

  const devices = (project && project.devices) || [];
  const kind = draft ? findKind(info, 'source', draft.protocol) : null;
  const secrets = useStoredSecrets(draft && draft.id);
  const stored = secrets.fields;
  // The open device differs from the saved one (a new device always does).
  const unsaved = !!draft && (selected === -1 || (selected !== null && JSON.stringify(draft) !== JSON.stringify(devices[selected])));
  useUnsavedGuard(unsaved);

  const open = (i) => {
    if (unsaved && i !== selected && !window.confirm('The open device has unsaved changes. Open another and drop them?')) return;
    setSelected(i);
    setDraft(copyJson(devices[i]));
    test.clear();
  };

  useOpenFromAddress('device', project, devices, (d) => d.id, open);

  const startNew = (protocol, extra = {}) => {
    if (unsaved && !window.confirm('The open device has unsaved changes. Start a new one and drop them?')) return;
    const k = findKind(info, 'source', protocol);
    const name = extra.name || `${(k && k.title) || protocol} ${devices.length + 1}`;
    const d = withDefaults(k ? k.configSchema : [], {
      id: makeId(name, projectIds(project)),
      name,
      enabled: true,
      protocol,
      ...extra,
    });
    setSelected(-1);
    setDraft(d);
    test.clear();
  };

  const changeProtocol = (protocol) => {
    const k = findKind(info, 'source', protocol);
    // Settings of the old protocol that the new one also has are kept.
    setDraft(withDefaults(k ? k.configSchema : [], { ...draft, protocol }));
  };

  const apply = async (saveNow) => {
    setError(null);
    const list = [...devices];
    if (selected === -1) list.push(draft);
    else list[selected] = draft;
    const next = { ...project, devices: list };
    if (!saveNow) {
      setProject(next);
      return;
    }
    try {
      const stored = await scope.save(next);
      const idx = stored.devices.findIndex((d) => d.id === draft.id);
      setSelected(idx);
      setDraft(idx >= 0 ? copyJson(stored.devices[idx]) : null);
      secrets.reload();
    } catch (e) {
      setError(e);
    }
  };

  const remove = async (i) => {
    const d = devices[i];
    const tags = ((project && project.tags) || []).filter((t) => t.source && t.source.deviceId === d.id).length;
    // Tags name their device by identifier: when another device has this one's, they stay with it.
    const twin = devices.find((x, j) => j !== i && x.id === d.id);
    const question = twin
      ? `Delete the device “${d.name}”? The device “${twin.name || twin.id}” has the same identifier and keeps the ${tags} tag(s) of it.`
      : `Delete the device “${d.name}”${tags ? ` and leave its ${tags} tag(s) without a device` : ''}?`;
    if (!window.confirm(question)) return;
    try {
      await scope.save({ ...project, devices: devices.filter((x) => x !== d) });
      setSelected(null);
      setDraft(null);
    } catch (e) {
      setError(e);
    }
  };

  const missing = draft && kind ? missingFields(kind.configSchema, draft, draft.secrets || {}, stored) : [];
  const portList = (ports.data && ports.data.ports) || [];
  const { others, twin } = identifierPeers(project, 'devices', selected);
  const taken = selected === -1 || twin ? takenBy(others, draft && draft.id) : null;
  // The findings of the stored project on the open device, on their fields.
  const storedDevice = selected !== null && selected >= 0 ? devices[selected] : null;
  const fieldIssues = draft && storedDevice ? issuesByInput(issuesOf(scope.report, 'device', storedDevice.id, storedDevice.name), (f) => settingInputId('device', f)) : {};
  const hasUnit = (d) => {
    const k = findKind(info, 'source', d.protocol);
    return !!k && (k.configSchema || []).some((f) => f.key === 'unitId');
  };

  return (
    <div>
      <h1>Devices</h1>
      <div className="spread">
        <ProjectPicker scope={scope} />
        {scope.dirty ? (
          <div className="row">
            <span className="muted">Unsaved changes</span>
            <button type="button" className="primary" disabled={!admin || scope.saving} onClick={() => scope.save().catch(() => {})}>
              Save project
            </button>
          </div>
        ) : null}
      </div>
      <ErrorBox error={error || scope.error || scope.listError} onDismiss={() => { setError(null); scope.setError(null); }} />
      <SaveReport scope={scope} />
      {project ? (
        <>
          <section className="panel" aria-label="Device list">
            <div className="spread">
              <h2>{project.name}: devices</h2>
              <div className="row">
                <select
                  id="new-device-protocol"
                  aria-label="Protocol of the new device"
                  disabled={!admin}
                  value=""
                  onChange={(e) => e.target.value && startNew(e.target.value)}
                >
                  <option value="">Add device…</option>
                  <KindOptions info={info} kind="source" />
                </select>
                <button type="button" onClick={() => setShowDiscovery(!showDiscovery)}>
                  {showDiscovery ? 'Hide discovery' : 'Discover devices…'}
                </button>
              </div>
            </div>
            <RecordTable
              rows={devices}
              selected={selected}
              onOpen={open}
              flagged={(d) => issuesOf(scope.report, 'device', d.id, d.name)}
              empty="No device yet: add one, or discover the devices on the network."
              columns={[
                NAME_COLUMN,
                { key: 'protocol', label: 'Protocol', render: (d) => (findKind(info, 'source', d.protocol) || {}).title || d.protocol },
                { key: 'link', label: 'Link', render: linkOf },
                // A unit only where the protocol has one (not on an S7 PLC, say).
                { key: 'unitId', label: 'Unit', render: (d) => (hasUnit(d) && d.unitId !== undefined ? String(d.unitId) : '') },
                { key: 'enabled', label: 'Enabled' },
                {
                  key: 'tags',
                  label: 'Tags',
                  render: (d) => ((project.tags || []).filter((t) => t.source && t.source.deviceId === d.id).length),
                },
              ]}
            />
            {!admin ? <p className="muted">Changing devices needs the admin role.</p> : null}
          </section>

          {showDiscovery ? (
            <section className="panel" aria-label="Discovery">
              <h2>Discover Modbus TCP devices</h2>
              <HostDiscovery
                onPick={(h) =>
                  startNew(h.protocol || 'modbus-tcp', {
                    name: `Device ${h.ip}`,
                    host: h.ip,
                    port: h.port,
                    unitId: h.unitId >= 0 ? h.unitId : 1,
                  })
                }
              />
            </section>
          ) : null}

          {draft ? (
            <FieldIssueContext.Provider value={fieldIssues}>
            <section className="panel" aria-label="Device settings">
              <RecordTitle title={selected === -1 ? 'New device' : draft.name || draft.id} kind={kind} />
              <fieldset disabled={!admin}>
                <IdentityFields noun="device" record={draft} setRecord={setDraft} isNew={selected === -1} mend={!!twin} others={others}>
                  {field(
                    'device-protocol',
                    'Protocol',
                    <select id="device-protocol" value={draft.protocol} onChange={(e) => changeProtocol(e.target.value)}>
                      {!kind ? <option value={draft.protocol}>{draft.protocol}</option> : null}
                      <KindOptions info={info} kind="source" />
                    </select>,
                  )}
                </IdentityFields>
                <TextField
                  id="device-description"
                  label="Description"
                  value={draft.description}
                  onChange={(description) => setDraft({ ...draft, description })}
                />
              </fieldset>
              {kind ? (
                <SettingsForm
                  idPrefix="device"
                  schema={kind.configSchema}
                  value={draft}
                  onChange={setDraft}
                  disabled={!admin}
                  {...recordSecrets(draft, setDraft)}
                  storedSecrets={stored}
                  custom={{
                    serialPort: (f, v, set) => <SerialPortInput id="device-serialPort" ports={portList} value={v} set={set} />,
                  }}
                />
              ) : (
                <p className="muted">This program has no driver for “{draft.protocol}”.</p>
              )}
              {missing.length ? <p className="muted">Still needed: {missing.join(', ')}</p> : null}
              <RecordActions
                noun="device"
                admin={admin}
                operator={operator}
                saving={scope.saving}
                test={test}
                record={draft}
                onSave={() => apply(true)}
                blocked={taken ? `The identifier “${draft.id}” is taken by the ${taken.word} “${taken.name || taken.id}”` : ''}
                onDelete={selected !== -1 && selected !== null ? () => remove(selected) : null}
                onClose={() => {
                  if (unsaved && !window.confirm('Close the device and drop its unsaved changes?')) return;
                  setDraft(null);
                  setSelected(null);
                }}
              />
              {String(draft.protocol).startsWith('modbus') ? (
                <>
                  <h3>Units on this link</h3>
                  <UnitDiscovery device={draft} onPick={(u) => setDraft({ ...draft, unitId: u.unitId })} />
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
