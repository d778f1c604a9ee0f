'use client';

// Host discovery (a range of addresses probed for a Modbus TCP server) and unit discovery (the
// unit ids answering on one device's link), as the gateway's discovery job runs them. Both share
// one job: GET /api/discover tells its state, its hosts and its units.
import { useState } from 'react';
import ErrorBox from './ErrorBox';
import Progress from './Progress';
import Table from './Table';
import { apiSend, useJob, useSession } from '../lib/api';

export function useDiscovery() {
  const { can } = useSession();
  const job = useJob(can('operator') ? '/api/discover' : null);
  const [error, setError] = useState(null);
  const run = async (path, body) => {
    setError(null);
    try {
      await apiSend('POST', path, body);
      job.watch();
      job.reload();
    } catch (e) {
      setError(e);
    }
  };
  const stop = async () => {
    try {
      await apiSend('DELETE', '/api/discover');
      job.reload();
    } catch (e) {
      setError(e);
    }
  };
  return { job, error: error || job.error, run, stop };
}

export function HostDiscovery({ onPick, pickLabel = 'Add as device' }) {
  const { can } = useSession();
  const d = useDiscovery();
  const [form, setForm] = useState({ startIp: '192.168.1.1', endIp: '192.168.1.254', port: 502, unitId: 1, timeoutMs: 500, concurrency: 32 });
  const set = (k, v) => setForm({ ...form, [k]: v });
  const data = d.job.data || {};
  const hosts = data.results || [];
  const allowed = can('operator');
  return (
    <div className="discovery">
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          d.run('/api/discover', {
            ...form,
            port: Number(form.port),
            unitId: Number(form.unitId),
            timeoutMs: Number(form.timeoutMs),
            concurrency: Number(form.concurrency),
          });
        }}
      >
        <label>
          From <input id="discover-start" value={form.startIp} onChange={(e) => set('startIp', e.target.value)} size={14} />
        </label>
        <label>
          to <input id="discover-end" value={form.endIp} onChange={(e) => set('endIp', e.target.value)} size={14} />
        </label>
        <label>
          port <input id="discover-port" type="number" value={form.port} onChange={(e) => set('port', e.target.value)} style={{ width: 80 }} />
        </label>
        <label>
          unit <input type="number" value={form.unitId} onChange={(e) => set('unitId', e.target.value)} style={{ width: 60 }} />
        </label>
        <label>
          timeout (ms) <input type="number" value={form.timeoutMs} onChange={(e) => set('timeoutMs', e.target.value)} style={{ width: 80 }} />
        </label>
        <button type="submit" className="primary" disabled={!allowed || d.job.running} data-needs="operator" id="discover-start-button">
          Discover hosts
        </button>
      </form>
      {!allowed ? <p className="muted">Discovery needs the operator role.</p> : null}
      <ErrorBox error={d.error} />
      <Progress job={data.job} label="Discovery" onStop={d.stop} />
      {hosts.length ? (
        <Table
          rowKey={(h) => `${h.ip}:${h.port}`}
          rows={hosts}
          columns={[
            { key: 'ip', label: 'Host' },
            { key: 'port', label: 'Port' },
            { key: 'status', label: 'Status', render: (h) => <span className={`badge state-${h.modbus ? 'ok' : 'stopped'}`}>{h.status}</span> },
            { key: 'unitId', label: 'Unit', render: (h) => (h.unitId >= 0 ? h.unitId : '') },
            { key: 'responseMs', label: 'Response (ms)', render: (h) => Number(h.responseMs || 0).toFixed(1) },
            {
              key: 'identity',
              label: 'Identity',
              render: (h) => (h.identity ? Object.values(h.identity).filter(Boolean).join(' · ') : h.detail || ''),
            },
            {
              key: 'pick',
              label: '',
              render: (h) =>
                onPick && h.modbus ? (
                  <button type="button" onClick={() => onPick(h)}>
                    {pickLabel}
                  </button>
                ) : null,
            },
          ]}
        />
      ) : null}
    </div>
  );
}

export function UnitDiscovery({ device, onPick }) {
  const { can } = useSession();
  const d = useDiscovery();
  const [from, setFrom] = useState(1);
  const [to, setTo] = useState(10);
  const [timeoutMs, setTimeoutMs] = useState(200);
  const data = d.job.data || {};
  const units = data.units || [];
  return (
    <div className="discovery">
      <div className="row">
        <label>
          Units from <input type="number" value={from} onChange={(e) => setFrom(e.target.value)} style={{ width: 70 }} />
        </label>
        <label>
          to <input type="number" value={to} onChange={(e) => setTo(e.target.value)} style={{ width: 70 }} />
        </label>
        <label>
          timeout (ms) <input type="number" value={timeoutMs} onChange={(e) => setTimeoutMs(e.target.value)} style={{ width: 80 }} />
        </label>
        <button
          type="button"
          disabled={!can('operator') || d.job.running || !device}
          data-needs="operator"
          onClick={() => d.run('/api/discover/units', { device, from: Number(from), to: Number(to), timeoutMs: Number(timeoutMs) })}
        >
          Find units
        </button>
      </div>
      <ErrorBox error={d.error} />
      <Progress job={data.job} label="Unit discovery" onStop={d.stop} />
      {units.length ? (
        <Table
          rowKey={(u) => u.unitId}
          rows={units}
          columns={[
            { key: 'unitId', label: 'Unit' },
            { key: 'status', label: 'Status', render: (u) => <span className={`badge state-${u.status === 'responding' ? 'ok' : 'stopped'}`}>{u.status}</span> },
            { key: 'responseMs', label: 'Response (ms)', render: (u) => Number(u.responseMs || 0).toFixed(1) },
            { key: 'detail', label: 'Detail' },
            {
              key: 'pick',
              label: '',
              render: (u) =>
                onPick && (u.status === 'responding' || u.status === 'exception') ? (
                  <button type="button" onClick={() => onPick(u)}>
                    Use unit {u.unitId}
                  </button>
                ) : null,
            },
          ]}
        />
      ) : null}
    </div>
  );
}
