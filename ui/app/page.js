'use client';

// The dashboard: how the gateway is doing (the health checks), what it runs, its devices and
// destinations, and starting or stopping the runtime.
import Link from 'next/link';
import { useState } from 'react';
import ErrorBox from '../components/ErrorBox';
import Table from '../components/Table';
import { formatUptime } from '../components/Header';
import { fmtTime } from '../components/ViewKit';
import { apiSend, useApi, useEvents, useSession } from '../lib/api';

// A runtime list in a panel of its own, titled `title`; the rest goes to the table.
function TablePanel({ title, ...table }) {
  return (
    <section className="panel" aria-label={title}>
      <h2>{title}</h2>
      <Table {...table} />
    </section>
  );
}

export default function Dashboard() {
  const session = useSession();
  const health = useApi('/api/health', { intervalMs: 5000 });
  const polled = useApi('/api/runtime', { intervalMs: 10000 });
  const [live, setLive] = useState(null);
  useEvents((type, data) => {
    if (type === 'status') setLive(data);
  });
  const doc = live || polled.data;
  const rt = (doc && doc.runtime) || {};
  const [busy, setBusy] = useState('');
  const [actionError, setActionError] = useState(null);
  const canOperate = session.can('operator');

  const act = async (action) => {
    setBusy(action);
    setActionError(null);
    try {
      const next = await apiSend('POST', `/api/runtime/${action}`);
      if (next) setLive(next);
      health.reload();
    } catch (e) {
      setActionError(e);
    } finally {
      setBusy('');
    }
  };

  const h = health.data;
  const info = session.info;
  return (
    <div>
      <h1>Dashboard</h1>
      {info && info.awaitingDesign ? (
        <div className="notice">
          This gateway has no design yet. Start with the <Link href="/wizard">wizard</Link> or create a project under{' '}
          <Link href="/projects">Projects</Link>.
        </div>
      ) : null}
      <ErrorBox error={health.error || polled.error} />
      <div className="grid">
        <section className="panel" aria-label="Health">
          <div className="spread">
            <h2>Health</h2>
            {h ? <span className={`badge state-${h.status}`} data-field="health">{h.status}</span> : null}
          </div>
          {h ? (
            <ul className="stack" style={{ paddingLeft: 18 }}>
              {(h.checks || []).map((c) => (
                <li key={c.name}>
                  <span className={`badge state-${c.status}`}>{c.status}</span> <strong>{c.name}</strong>: {c.detail}
                </li>
              ))}
            </ul>
          ) : (
            <p className="muted">Loading…</p>
          )}
        </section>
        <section className="panel" aria-label="Runtime">
          <div className="spread">
            <h2>Runtime</h2>
            <span className={`badge state-${rt.state || 'stopped'}`}>{rt.state || 'stopped'}</span>
          </div>
          <dl className="facts">
            <dt>Design</dt>
            <dd>{rt.projectName || '—'}</dd>
            <dt>Version</dt>
            <dd>{rt.version || (doc && doc.deployment && doc.deployment.version) || '—'}</dd>
            <dt>Started</dt>
            <dd>{fmtTime(rt.startedAt, true) || '—'}</dd>
            <dt>Uptime</dt>
            <dd>{formatUptime(rt.uptimeSec)}</dd>
            <dt>Poll errors</dt>
            <dd>{rt.pollErrors || 0}</dd>
            <dt>Destination errors</dt>
            <dd>{rt.destinationErrors || 0}</dd>
            <dt>Program</dt>
            <dd>{(info && info.version) || (h && h.version) || ''}</dd>
          </dl>
          <div className="row">
            <button type="button" disabled={!canOperate || !!busy} onClick={() => act('start')}>
              Start
            </button>
            <button type="button" disabled={!canOperate || !!busy} onClick={() => act('restart')}>
              Restart
            </button>
            <button type="button" className="danger" disabled={!canOperate || !!busy} onClick={() => act('stop')}>
              Stop
            </button>
          </div>
          {!canOperate ? <p className="muted">Your role ({session.role}) can only view.</p> : null}
          <ErrorBox error={actionError} onDismiss={() => setActionError(null)} />
        </section>
        {(rt.alarms || []).length ? (
          <section className="panel" aria-label="Runtime alarms">
            <h2>Alarms</h2>
            <ul>
              {rt.alarms.map((a) => (
                <li key={a}>{a}</li>
              ))}
            </ul>
            <Link href="/alarms">All alarms</Link>
          </section>
        ) : null}
      </div>
      <TablePanel
        title="Devices"
        rowKey={(d) => d.deviceId}
        rows={rt.devices}
        empty="No device is polled."
        columns={[
          { key: 'name', label: 'Device', render: (d) => d.name || d.deviceId },
          { key: 'state', label: 'State', render: (d) => <span className={`badge state-${d.state}`}>{d.state}</span> },
          { key: 'tags', label: 'Tags' },
          { key: 'requests', label: 'Requests' },
          { key: 'errors', label: 'Errors', render: (d) => (d.timeouts || 0) + (d.exceptions || 0) + (d.errors || 0) },
          { key: 'avgRttMs', label: 'Avg. response (ms)', render: (d) => Number(d.avgRttMs || 0).toFixed(1) },
          { key: 'cycleMs', label: 'Cycle (ms)' },
          { key: 'lastError', label: 'Last error' },
        ]}
      />
      <TablePanel
        title="Destinations"
        rowKey={(d) => d.id}
        rows={rt.destinations}
        empty="No destination is configured."
        columns={[
          { key: 'name', label: 'Destination', render: (d) => d.name || d.id },
          { key: 'type', label: 'Type' },
          {
            key: 'state',
            label: 'State',
            render: (d) => {
              const st = (d.status && d.status.state) || '';
              return <span className={`badge state-${st}`}>{st}</span>;
            },
          },
          { key: 'sent', label: 'Sent', render: (d) => (d.stats && d.stats.sent) || 0 },
          { key: 'failed', label: 'Failed', render: (d) => (d.stats && d.stats.failed) || 0 },
          {
            key: 'dropped',
            label: 'Dropped',
            render: (d) => (d.stats && d.stats.dropped) || 0,
          },
          { key: 'error', label: 'Last error', render: (d) => (d.status && (d.status.lastError || d.status.error)) || '' },
        ]}
      />
    </div>
  );
}
