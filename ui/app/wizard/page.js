'use client';

// The wizard: a guided path from an empty gateway to values at a destination. Discovery (or a
// device typed in), a register scan, mapping registers to tags, a test read, polling, conversion
// to engineering values, then a destination, validation and deployment.
import Link from 'next/link';
import { useEffect, useState } from 'react';
import ErrorBox from '../../components/ErrorBox';
import Progress from '../../components/Progress';
import Table from '../../components/Table';
import SettingsForm, { KindOptions, findKind, recordSecrets, withDefaults } from '../../components/SettingsForm';
import { TextField } from '../../components/RecordForm';
import { HostDiscovery } from '../../components/Discovery';
import { Diff, Issues, confirmReplace, loadDiff } from '../../components/DeployParts';
import { rememberProject } from '../../components/ProjectScope';
import { REGISTER_TYPES, addressFormOf, addressHelp, newTag, registersFor } from '../../lib/address';
import { apiGet, apiSend, useEvents, useJob, useSession } from '../../lib/api';
import { stringifyJson } from '../../lib/json';

const STEPS = ['Discovery', 'Scan', 'Mapping', 'Test', 'Polling', 'Conversion', 'Deploy'];

function StepNav({ step, setStep, canGo }) {
  return (
    <ol className="steps" aria-label="Wizard steps">
      {STEPS.map((s, i) => (
        <li key={s} className={i === step ? 'active' : i < step ? 'done' : ''}>
          <button type="button" className="link" disabled={!canGo(i)} onClick={() => setStep(i)}>
            {i + 1}. {s}
          </button>
        </li>
      ))}
    </ol>
  );
}

function DeviceStep({ device, setDevice, info }) {
  const kind = device ? findKind(info, 'source', device.protocol) : null;
  const use = (protocol, extra = {}) => {
    const k = findKind(info, 'source', protocol);
    setDevice(withDefaults(k ? k.configSchema : [], { id: 'device-1', name: 'Device 1', enabled: true, protocol, ...extra }));
  };
  return (
    <>
      <section className="panel" aria-label="Discover">
        <h2>Find the device</h2>
        <p className="muted">Search a range of addresses for Modbus TCP devices, or set the device up by hand below.</p>
        <HostDiscovery
          pickLabel="Use this device"
          onPick={(h) => use(h.protocol || 'modbus-tcp', { name: `Device ${h.ip}`, host: h.ip, port: h.port, unitId: h.unitId >= 0 ? h.unitId : 1 })}
        />
      </section>
      <section className="panel" aria-label="The device">
        <h2>The device</h2>
        <div className="field">
          <label htmlFor="wizard-protocol">Protocol</label>
          <select id="wizard-protocol" value={device ? device.protocol : ''} onChange={(e) => e.target.value && use(e.target.value, device ? { name: device.name, host: device.host } : {})}>
            <option value="">Choose…</option>
            <KindOptions info={info} kind="source" />
          </select>
        </div>
        {device ? (
          <>
            <TextField id="wizard-device-name" label="Name" value={device.name} onChange={(name) => setDevice({ ...device, name })} />
            {kind ? (
              <SettingsForm
                idPrefix="wizard-device"
                schema={kind.configSchema}
                value={device}
                onChange={setDevice}
                {...recordSecrets(device, setDevice)}
              />
            ) : null}
          </>
        ) : null}
      </section>
    </>
  );
}

function ScanStep({ device, blocks, setBlocks }) {
  const { can, info } = useSession();
  const job = useJob(can('operator') ? '/api/scan' : null);
  const [cfg, setCfg] = useState({ registerType: 'holding', start: 0, end: 99, mode: 'balanced', timeoutMs: 500 });
  const [error, setError] = useState(null);
  const data = job.data || {};
  useEffect(() => {
    if (data.job && data.job.state === 'done' && Array.isArray(data.blocks)) setBlocks({ config: data.config, blocks: data.blocks });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [data.job && data.job.state, data.blocks]);
  if (addressFormOf(findKind(info, 'source', device.protocol)) !== 'register') {
    return (
      <section className="panel">
        <h2>Scan</h2>
        <p className="muted">A register scan is for Modbus devices; this protocol's tags are named by address in the next step.</p>
      </section>
    );
  }
  const start = async () => {
    setError(null);
    try {
      await apiSend('POST', '/api/scan', {
        device,
        scan: { ...cfg, start: Number(cfg.start), end: Number(cfg.end), timeoutMs: Number(cfg.timeoutMs) },
      });
      job.watch();
      job.reload();
    } catch (e) {
      setError(e);
    }
  };
  const ok = ((blocks && blocks.blocks) || []).filter((b) => b.status === 'ok');
  return (
    <section className="panel" aria-label="Scan">
      <h2>Scan the registers</h2>
      <div className="row">
        <select aria-label="Register type" value={cfg.registerType} onChange={(e) => setCfg({ ...cfg, registerType: e.target.value })}>
          {REGISTER_TYPES.map((r) => (
            <option key={r} value={r}>
              {r}
            </option>
          ))}
        </select>
        <label>
          from <input id="scan-start" type="number" min={0} value={cfg.start} onChange={(e) => setCfg({ ...cfg, start: e.target.value })} style={{ width: 80 }} />
        </label>
        <label>
          to <input id="scan-end" type="number" min={0} value={cfg.end} onChange={(e) => setCfg({ ...cfg, end: e.target.value })} style={{ width: 80 }} />
        </label>
        <select aria-label="Mode" value={cfg.mode} onChange={(e) => setCfg({ ...cfg, mode: e.target.value })}>
          <option value="quick">quick</option>
          <option value="balanced">balanced</option>
          <option value="deep">deep</option>
        </select>
        <button type="button" className="primary" id="wizard-scan" disabled={!can('operator') || job.running} data-needs="operator" onClick={start}>
          Scan
        </button>
      </div>
      <ErrorBox error={error || job.error} />
      <Progress job={data.job} label="Scan" onStop={() => apiSend('DELETE', '/api/scan').then(job.reload, setError)} />
      {ok.length ? (
        <p>
          Readable: {ok.map((b) => `${b.start}–${b.start + b.count - 1}`).join(', ')}
        </p>
      ) : null}
    </section>
  );
}

function MappingStep({ device, tags, setTags, blocks, info }) {
  const kind = findKind(info, 'source', device.protocol);
  const form = addressFormOf(kind);
  const dataTypes = (info && info.dataTypes) || [];
  const regType = (blocks && blocks.config && blocks.config.registerType) || 'holding';
  const found = [];
  for (const b of (blocks && blocks.blocks) || []) {
    if (b.status !== 'ok') continue;
    (b.values || []).forEach((v, i) => found.push({ address: b.start + i, value: v }));
  }
  const has = (addr) => tags.some((t) => t.source.registerType === regType && t.source.address === addr);
  const add = (extra = {}) => {
    const name = extra.name || `Tag ${tags.length + 1}`;
    const source = extra.source || (form === 'register' ? { deviceId: device.id, registerType: regType, address: 0, quantity: 1 } : { deviceId: device.id, path: '' });
    setTags([...tags, newTag(name, [device.id, ...tags.map((x) => x.tagId)], source)]);
  };
  const set = (i, patch) => setTags(tags.map((t, j) => (j === i ? { ...t, ...patch } : t)));
  const setSrc = (i, patch) => setTags(tags.map((t, j) => (j === i ? { ...t, source: { ...t.source, ...patch } } : t)));
  return (
    <section className="panel" aria-label="Mapping">
      <h2>Map values to tags</h2>
      {found.length ? (
        <>
          <p className="muted">Registers that answered the scan; add the ones you need as tags.</p>
          <div className="found">
            {found.slice(0, 200).map((f) => (
              <button
                type="button"
                key={f.address}
                disabled={has(f.address)}
                onClick={() => add({ name: `${regType} ${f.address}`, source: { deviceId: device.id, registerType: regType, address: f.address, quantity: 1 } })}
                title={`value ${f.value}`}
              >
                {f.address}: {f.value}
              </button>
            ))}
          </div>
        </>
      ) : null}
      {form === 'path' && addressHelp(kind) ? <p className="muted">{addressHelp(kind)}</p> : null}
      <Table
        rows={tags}
        rowKey={(t, i) => i}
        empty="No tag yet."
        columns={[
          { key: 'name', label: 'Name', render: (t, i) => <input aria-label="Tag name" value={t.name} onChange={(e) => set(i, { name: e.target.value })} /> },
          {
            key: 'address',
            label: 'Address',
            render: (t, i) =>
              t.source.registerType !== undefined ? (
                <div className="row">
                  <select aria-label="Register type" value={t.source.registerType} onChange={(e) => setSrc(i, { registerType: e.target.value })}>
                    {REGISTER_TYPES.map((r) => (
                      <option key={r} value={r}>
                        {r}
                      </option>
                    ))}
                  </select>
                  <input aria-label="Address" type="number" min={0} style={{ width: 80 }} value={t.source.address} onChange={(e) => setSrc(i, { address: Number(e.target.value) })} />
                </div>
              ) : (
                <input aria-label="Address" value={t.source.path || ''} onChange={(e) => setSrc(i, { path: e.target.value })} />
              ),
          },
          {
            key: 'dataType',
            label: 'Type',
            render: (t, i) => (
              <select
                aria-label="Data type"
                value={t.dataType}
                onChange={(e) =>
                  setTags(
                    tags.map((x, j) =>
                      j === i
                        ? { ...x, dataType: e.target.value, source: x.source.registerType !== undefined ? { ...x.source, quantity: registersFor(e.target.value, x.source.quantity) } : x.source }
                        : x,
                    ),
                  )
                }
              >
                {dataTypes.map((d) => (
                  <option key={d} value={d}>
                    {d}
                  </option>
                ))}
              </select>
            ),
          },
          {
            key: 'remove',
            label: '',
            render: (t, i) => (
              <button type="button" onClick={() => setTags(tags.filter((_, j) => j !== i))}>
                Remove
              </button>
            ),
          },
        ]}
      />
      <button type="button" id="wizard-add-tag" onClick={() => add()}>
        Add tag
      </button>
    </section>
  );
}

function TestStep({ device, tags }) {
  const { can } = useSession();
  const [results, setResults] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      setResults(await apiSend('POST', '/api/test/read', { device, tags }));
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="panel" aria-label="Test">
      <h2>Test read</h2>
      <button type="button" className="primary" id="wizard-test" disabled={!can('operator') || busy || !tags.length} data-needs="operator" onClick={run}>
        {busy ? 'Reading…' : 'Read every tag once'}
      </button>
      <ErrorBox error={error} />
      {results ? (
        <Table
          rows={tags}
          rowKey={(t) => t.tagId}
          columns={[
            { key: 'name', label: 'Tag' },
            { key: 'raw', label: 'Raw', render: (t) => stringifyJson((results[t.tagId] || {}).raw ?? '') },
            { key: 'decoded', label: 'Decoded', render: (t) => String((results[t.tagId] || {}).decoded ?? '') },
            { key: 'engineering', label: 'Engineering', render: (t) => String((results[t.tagId] || {}).engineering ?? '') },
            { key: 'quality', label: 'Quality', render: (t) => <span className={`badge state-${(results[t.tagId] || {}).quality === 'GOOD' ? 'ok' : 'error'}`}>{(results[t.tagId] || {}).quality}</span> },
            { key: 'responseMs', label: 'ms', render: (t) => Number((results[t.tagId] || {}).responseMs || 0).toFixed(1) },
            { key: 'error', label: 'Error', render: (t) => (results[t.tagId] || {}).error || '' },
          ]}
        />
      ) : null}
    </section>
  );
}

function PollingStep({ tags, setTags }) {
  const [all, setAll] = useState(1000);
  return (
    <section className="panel" aria-label="Polling">
      <h2>Polling</h2>
      <div className="row">
        <label>
          Every tag every <input id="wizard-interval" type="number" min={10} value={all} onChange={(e) => setAll(e.target.value)} style={{ width: 90 }} /> ms
        </label>
        <button type="button" onClick={() => setTags(tags.map((t) => ({ ...t, pollIntervalMs: Number(all) })))}>
          Apply to all
        </button>
      </div>
      <Table
        rows={tags}
        rowKey={(t) => t.tagId}
        columns={[
          { key: 'name', label: 'Tag' },
          {
            key: 'pollIntervalMs',
            label: 'Interval (ms)',
            render: (t) => (
              <input
                type="number"
                min={10}
                aria-label={`Interval of ${t.name}`}
                value={t.pollIntervalMs ?? ''}
                onChange={(e) => setTags(tags.map((x) => (x.tagId === t.tagId ? { ...x, pollIntervalMs: Number(e.target.value) } : x)))}
              />
            ),
          },
        ]}
      />
    </section>
  );
}

function ConversionStep({ tags, setTags, info }) {
  const units = (info && info.units) || {};
  const allUnits = Object.values(units).flat();
  const set = (id, patch) => setTags(tags.map((t) => (t.tagId === id ? { ...t, ...patch } : t)));
  const convertOf = (t) => (t.transforms || []).find((x) => x.type === 'convert');
  const setConvert = (t, to) => {
    const rest = (t.transforms || []).filter((x) => x.type !== 'convert');
    set(t.tagId, { transforms: to ? [...rest, { type: 'convert', from: t.unit, to }] : rest.length ? rest : undefined });
  };
  return (
    <section className="panel" aria-label="Conversion">
      <h2>Engineering values</h2>
      <p className="muted">value = raw × scale + offset, in the unit given; a conversion turns it into another unit of the same kind.</p>
      <datalist id="wizard-units">
        {allUnits.map((u) => (
          <option key={u} value={u} />
        ))}
      </datalist>
      <Table
        rows={tags}
        rowKey={(t) => t.tagId}
        columns={[
          { key: 'name', label: 'Tag' },
          { key: 'scale', label: 'Scale', render: (t) => <input type="number" step="any" aria-label={`Scale of ${t.name}`} value={t.scale ?? 1} onChange={(e) => set(t.tagId, { scale: Number(e.target.value) })} style={{ width: 90 }} /> },
          { key: 'offset', label: 'Offset', render: (t) => <input type="number" step="any" aria-label={`Offset of ${t.name}`} value={t.offset ?? 0} onChange={(e) => set(t.tagId, { offset: Number(e.target.value) })} style={{ width: 90 }} /> },
          { key: 'unit', label: 'Unit', render: (t) => <input list="wizard-units" aria-label={`Unit of ${t.name}`} value={t.unit || ''} onChange={(e) => set(t.tagId, { unit: e.target.value })} style={{ width: 90 }} /> },
          {
            key: 'convert',
            label: 'Convert to',
            render: (t) => {
              const dim = Object.keys(units).find((d) => units[d].includes(t.unit));
              if (!dim) return <span className="muted">—</span>;
              const c = convertOf(t);
              return (
                <select aria-label={`Conversion of ${t.name}`} value={(c && c.to) || ''} onChange={(e) => setConvert(t, e.target.value)}>
                  <option value="">(none)</option>
                  {units[dim]
                    .filter((u) => u !== t.unit)
                    .map((u) => (
                      <option key={u} value={u}>
                        {u}
                      </option>
                    ))}
                </select>
              );
            },
          },
        ]}
      />
    </section>
  );
}

function LiveValues({ names }) {
  const [values, setValues] = useState({});
  useEvents((type, data) => {
    if (type !== 'values' || !Array.isArray(data)) return;
    setValues((cur) => {
      const next = { ...cur };
      for (const v of data) next[v.tagId] = v;
      return next;
    });
  });
  const rows = Object.values(values);
  return (
    <Table
      rows={rows}
      rowKey={(v) => v.tagId}
      empty="Waiting for values…"
      columns={[
        { key: 'name', label: 'Tag', render: (v) => v.name || names[v.tagId] || v.tagId },
        { key: 'value', label: 'Value', render: (v) => String(v.value ?? '') },
        { key: 'quality', label: 'Quality' },
        { key: 'ts', label: 'Time', render: (v) => (v.gatewayTimestamp ? new Date(v.gatewayTimestamp).toLocaleTimeString() : '') },
      ]}
    />
  );
}

function DeployStep({ device, tags, info }) {
  const { can } = useSession();
  const [name, setName] = useState('My gateway');
  const [dest, setDest] = useState(() => {
    const k = findKind(info, 'destination', 'mqtt');
    return { id: 'destination-1', name: 'Broker', type: 'mqtt', enabled: true, config: withDefaults(k ? k.configSchema : [], {}) };
  });
  const [topic, setTopic] = useState('{device}/{tag}');
  const [publishMode, setPublishMode] = useState('on-change');
  const [report, setReport] = useState(null);
  const [diff, setDiff] = useState(null);
  const [busy, setBusy] = useState('');
  const [error, setError] = useState(null);
  const [done, setDone] = useState(null);
  const kind = findKind(info, 'destination', dest.type);

  const build = (id) => ({
    format: 'tarveloquin-gateway-project',
    version: 1,
    id,
    name,
    devices: [device],
    tags,
    destinations: [dest],
    routes: [
      {
        id: 'route-1',
        name: `${device.name} to ${dest.name}`,
        enabled: true,
        destinationId: dest.id,
        selector: { all: true },
        publishMode,
        payloadMode: 'individual',
        topic,
      },
    ],
  });

  const run = async () => {
    setError(null);
    setReport(null);
    setDone(null);
    try {
      setBusy('Saving the project');
      const created = await apiSend('POST', '/api/projects', { name });
      const stored = await apiSend('PUT', `/api/projects/${encodeURIComponent(created.id)}`, { ...created, ...build(created.id) });
      rememberProject(stored.id);
      setBusy('Validating');
      const r = await apiSend('POST', `/api/projects/${encodeURIComponent(stored.id)}/validate`);
      setReport(r);
      if (!r.ok) {
        setBusy('');
        setDone({ project: stored, deployed: false });
        return;
      }
      const versions = await apiGet('/api/deployments');
      const active = Array.isArray(versions) ? versions.find((v) => v.status === 'active') : null;
      if (active) setDiff(await loadDiff(active.version, `draft:${stored.id}`));
      // What runs now is replaced only when the user says so, with its name in the question.
      if (!confirmReplace(stored, await apiGet('/api/runtime'), info)) {
        setDone({ project: stored, deployed: false, kept: true });
        return;
      }
      setBusy('Deploying');
      const d = await apiSend('POST', `/api/projects/${encodeURIComponent(stored.id)}/deploy`, { note: 'from the wizard' });
      setDone({ project: stored, deployed: true, deployment: d.deployment });
    } catch (e) {
      setError(e);
    } finally {
      setBusy('');
    }
  };

  const names = Object.fromEntries(tags.map((t) => [t.tagId, t.name]));
  return (
    <section className="panel" aria-label="Deploy">
      <h2>Destination and deployment</h2>
      <div className="field">
        <label htmlFor="wizard-project-name">Project name</label>
        <input id="wizard-project-name" value={name} onChange={(e) => setName(e.target.value)} />
      </div>
      <div className="field">
        <label htmlFor="wizard-destination-type">Send values to</label>
        <select
          id="wizard-destination-type"
          value={dest.type}
          onChange={(e) => {
            const k = findKind(info, 'destination', e.target.value);
            setDest({ ...dest, type: e.target.value, config: withDefaults(k ? k.configSchema : [], {}) });
          }}
        >
          <KindOptions info={info} kind="destination" />
        </select>
      </div>
      {kind ? <SettingsForm idPrefix="wizard-destination" schema={kind.configSchema} value={dest.config} onChange={(c) => setDest({ ...dest, config: c })} /> : null}
      <div className="field">
        <label htmlFor="wizard-publish">Publish</label>
        <select id="wizard-publish" value={publishMode} onChange={(e) => setPublishMode(e.target.value)}>
          <option value="on-change">on change</option>
          <option value="periodic">periodically</option>
          <option value="on-change-heartbeat">on change, with a heartbeat</option>
        </select>
      </div>
      <div className="field">
        <label htmlFor="wizard-topic">Topic</label>
        <input id="wizard-topic" value={topic} onChange={(e) => setTopic(e.target.value)} />
      </div>
      <button type="button" className="primary" id="wizard-deploy" disabled={!can('admin') || !!busy || !tags.length} data-needs="admin" onClick={run}>
        Save, validate and deploy
      </button>
      {!can('admin') ? <p className="muted">Deploying needs the admin role.</p> : null}
      {busy ? <Progress running label={busy} /> : null}
      <ErrorBox error={error} />
      <Issues report={report} project={done && done.project} />
      <Diff diff={diff} />
      {done ? (
        done.deployed ? (
          <>
            <div className="notice" role="status" data-field="wizard-result">
              Deployed version {done.deployment && done.deployment.version} of “{done.project.name}”. Live values:
            </div>
            <LiveValues names={names} />
            <p>
              Carry on in <Link href="/monitor">Monitor</Link>, or refine the design under <Link href="/tags">Tags</Link> and <Link href="/routes">Routes</Link>.
            </p>
          </>
        ) : done.kept ? (
          <div className="notice" data-field="wizard-kept">
            The project “{done.project.name}” is saved and not deployed: what ran before runs on. Deploy it from <Link href="/deploy">Deploy</Link> when you are ready.
          </div>
        ) : (
          <div className="notice">
            The project “{done.project.name}” is saved but has validation errors; fix them under <Link href="/devices">Devices</Link> or <Link href="/tags">Tags</Link>, then deploy.
          </div>
        )
      ) : null}
    </section>
  );
}

export default function WizardPage() {
  const { info } = useSession();
  const [step, setStep] = useState(0);
  const [device, setDevice] = useState(null);
  const [blocks, setBlocks] = useState(null);
  const [tags, setTags] = useState([]);

  // Tags follow the device's identifier.
  useEffect(() => {
    if (device) setTags((ts) => ts.map((t) => ({ ...t, source: { ...t.source, deviceId: device.id } })));
  }, [device && device.id]); // eslint-disable-line react-hooks/exhaustive-deps

  const canGo = (i) => i === 0 || (device && (i <= 2 || tags.length > 0));
  return (
    <div>
      <h1>Wizard</h1>
      <StepNav step={step} setStep={setStep} canGo={canGo} />
      {step === 0 ? <DeviceStep device={device} setDevice={setDevice} info={info} /> : null}
      {step === 1 && device ? <ScanStep device={device} blocks={blocks} setBlocks={setBlocks} /> : null}
      {step === 2 && device ? <MappingStep device={device} tags={tags} setTags={setTags} blocks={blocks} info={info} /> : null}
      {step === 3 && device ? <TestStep device={device} tags={tags} /> : null}
      {step === 4 ? <PollingStep tags={tags} setTags={setTags} /> : null}
      {step === 5 ? <ConversionStep tags={tags} setTags={setTags} info={info} /> : null}
      {step === 6 && device ? <DeployStep device={device} tags={tags} info={info} /> : null}
      <div className="spread" style={{ marginTop: 12 }}>
        <button type="button" id="wizard-back" disabled={step === 0} onClick={() => setStep(step - 1)}>
          Back
        </button>
        <button type="button" id="wizard-next" className="primary" disabled={step === STEPS.length - 1 || !canGo(step + 1)} onClick={() => setStep(step + 1)}>
          Next
        </button>
      </div>
    </div>
  );
}
