'use client';

// Scan: a register scan of one Modbus device, which finds the readable address ranges of a
// register table. The scan runs at the gateway as a job; this view starts and stops it and shows
// its progress and the blocks it found, with their values.
import { useState } from 'react';
import { apiSend, useJob, useSession } from '../../lib/api';
import DevicePicker from '../../components/DevicePicker';
import ErrorBox from '../../components/ErrorBox';
import Progress from '../../components/Progress';
import Table from '../../components/Table';
import { Badge, RoleButton, useWorkingProject } from '../../components/ViewKit';

const TYPES = ['holding', 'input', 'coil', 'discrete'];
const MODES = ['quick', 'balanced', 'deep'];

function valuesText(b) {
  if (!b.values || !b.values.length) return '';
  const shown = b.values.slice(0, 16).map((v, i) => `${b.start + i}=${v}`);
  return shown.join('  ') + (b.values.length > 16 ? `  … (${b.values.length - 16} more)` : '');
}

const blockColumns = [
  { key: 'range', label: 'Addresses', render: (b) => (b.count > 1 ? `${b.start}–${b.start + b.count - 1}` : String(b.start)) },
  { key: 'count', label: 'Count' },
  {
    key: 'status',
    label: 'Result',
    render: (b) => (
      <Badge word={b.status}>
        {b.status}
        {b.exception ? ` (${b.exception})` : ''}
      </Badge>
    ),
  },
  { key: 'values', label: 'Values', className: 'mono', render: valuesText },
];

export default function ScanPage() {
  const { can } = useSession();
  const operator = can('operator');
  const { project, loading: projectLoading, error: projectError } = useWorkingProject();
  const [device, setDevice] = useState(null);
  const [scan, setScan] = useState({ registerType: 'holding', start: 0, end: 99, mode: 'balanced', batchSize: 0, timeoutMs: 1000, retries: 1 });
  const job = useJob(operator ? '/api/scan' : null, { intervalMs: 400 });
  const [actionError, setActionError] = useState(null);
  const data = job.data || {};
  const blocks = data.blocks || [];
  const progress = data.progress || {};
  const state = data.job && data.job.state;

  async function start() {
    const body = {
      device,
      scan: { ...scan, start: Number(scan.start), end: Number(scan.end), batchSize: Number(scan.batchSize), timeoutMs: Number(scan.timeoutMs), retries: Number(scan.retries) },
    };
    await apiSend('POST', '/api/scan', body);
    job.watch();
    await job.reload();
  }
  async function stop() {
    await apiSend('DELETE', '/api/scan');
    await job.reload();
  }

  const set = (k) => (e) => setScan({ ...scan, [k]: e.target.value });
  return (
    <div className="page" id="scan-view">
      <h1>Register scan</h1>
      <ErrorBox error={projectError} />
      <ErrorBox error={job.error} />
      <ErrorBox error={actionError} onDismiss={() => setActionError(null)} />
      {!operator ? <p className="notice">Scanning needs the operator role; you may only view.</p> : null}
      <section className="panel">
        <DevicePicker project={project} ready={!projectLoading} value={device} onChange={setDevice} modbusOnly />
        <div className="row form-row">
          <label>
            Table{' '}
            <select id="scan-type" value={scan.registerType} onChange={set('registerType')}>
              {TYPES.map((t) => (
                <option key={t}>{t}</option>
              ))}
            </select>
          </label>
          <label>
            From <input id="scan-start" type="number" min={0} max={65535} value={scan.start} onChange={set('start')} style={{ width: '6em' }} />
          </label>
          <label>
            to <input id="scan-end" type="number" min={0} max={65535} value={scan.end} onChange={set('end')} style={{ width: '6em' }} />
          </label>
          <label>
            Mode{' '}
            <select value={scan.mode} onChange={set('mode')}>
              {MODES.map((m) => (
                <option key={m}>{m}</option>
              ))}
            </select>
          </label>
          <label>
            Batch <input type="number" min={0} value={scan.batchSize} onChange={set('batchSize')} style={{ width: '5em' }} title="0: the protocol's largest" />
          </label>
          <label>
            Time-out ms <input type="number" min={50} value={scan.timeoutMs} onChange={set('timeoutMs')} style={{ width: '6em' }} />
          </label>
          <label>
            Retries <input type="number" min={0} max={5} value={scan.retries} onChange={set('retries')} style={{ width: '4em' }} />
          </label>
          <RoleButton needs="operator" id="scan-start-button" className="primary" run={start} onError={setActionError} disabled={!device || state === 'running'}>
            Start scan
          </RoleButton>
        </div>
        {state ? <Progress job={data.job} label="Scan" onStop={() => stop().catch(setActionError)} /> : null}
        {data.job && data.job.state ? (
          <p className="muted" id="scan-counters">
            {progress.valid || 0} readable address(es) · {progress.requests || 0} request(s) · {progress.timeouts || 0} time-out(s)
            {data.config && data.config.registerType ? ` · ${data.config.registerType} ${data.config.start}–${data.config.end}, unit ${data.config.unitId}` : ''}
          </p>
        ) : null}
      </section>
      <section className="panel">
        <h2>Blocks found</h2>
        <Table
          columns={blockColumns}
          rows={blocks}
          rowKey={(b) => `${b.start}-${b.status}`}
          empty={state === 'running' ? 'Scanning…' : 'No scan result yet.'}
        />
      </section>
    </div>
  );
}
