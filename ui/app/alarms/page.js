'use client';

// Alarms: the live state of every alarm rule of the running project, acknowledgement (one alarm
// or all), and the alarm history kept on disk, which an administrator may clear.
import { useState } from 'react';
import { apiSend, useApi } from '../../lib/api';
import ErrorBox from '../../components/ErrorBox';
import Table from '../../components/Table';
import { Badge, RoleButton, fmtTime, fmtValue } from '../../components/ViewKit';

const LIMITS = [50, 200, 1000];

export default function AlarmsPage() {
  const [limit, setLimit] = useState(200);
  const { data, error, reload } = useApi(`/api/alarms?limit=${limit}`, { intervalMs: 2000 });
  const [actionError, setActionError] = useState(null);
  const [note, setNote] = useState('');
  const states = (data && data.states) || [];
  const events = (data && data.events) || [];
  const unacked = states.filter((s) => !s.acked).length;

  async function ack(id) {
    const r = await apiSend('POST', '/api/alarms/ack', id ? { id } : {});
    setNote(`${r.acknowledged} alarm(s) acknowledged`);
    await reload();
  }

  async function clearHistory() {
    await apiSend('DELETE', '/api/alarms/history');
    setNote('The alarm history was cleared');
    await reload();
  }

  const stateColumns = [
    { key: 'severity', label: 'Severity', render: (s) => <Badge word={s.severity} /> },
    { key: 'name', label: 'Alarm', render: (s) => <span title={s.alarmId}>{s.name || s.alarmId}</span> },
    { key: 'where', label: 'Device / tag', render: (s) => [s.device, s.tag].filter(Boolean).join(' / ') },
    {
      key: 'state',
      label: 'State',
      render: (s) => (
        <span className={`badge ${s.active ? 'state-error' : 'state-ok'}`}>{s.active ? 'ACTIVE' : 'normal'}</span>
      ),
    },
    { key: 'since', label: 'Since', render: (s) => fmtTime(s.since, true) },
    { key: 'value', label: 'Value', render: (s) => fmtValue(s.value) },
    { key: 'message', label: 'Message' },
    {
      key: 'acked',
      label: 'Acknowledged',
      render: (s) =>
        s.acked ? (
          <span className="muted">{s.ackedBy ? `${s.ackedBy}, ${fmtTime(s.ackedAt, true)}` : 'yes'}</span>
        ) : (
          <RoleButton needs="operator" className="ack" run={() => ack(s.alarmId)} onError={setActionError}>
            Acknowledge
          </RoleButton>
        ),
    },
  ];

  const eventColumns = [
    { key: 'time', label: 'Time', render: (e) => fmtTime(e.time, true) },
    { key: 'event', label: 'Event', render: (e) => <Badge word={e.event} /> },
    { key: 'name', label: 'Alarm', render: (e) => e.name || e.alarmId },
    { key: 'severity', label: 'Severity' },
    { key: 'where', label: 'Device / tag', render: (e) => [e.device, e.tag].filter(Boolean).join(' / ') },
    { key: 'value', label: 'Value', render: (e) => fmtValue(e.value) },
    { key: 'limit', label: 'Limit', render: (e) => (e.limit === undefined ? '' : fmtValue(e.limit)) },
    { key: 'message', label: 'Message' },
    { key: 'user', label: 'User' },
  ];

  return (
    <div className="page" id="alarms-view">
      <h1>Alarms</h1>
      <ErrorBox error={error} />
      <ErrorBox error={actionError} onDismiss={() => setActionError(null)} />
      <section className="panel">
        <div className="row toolbar">
          <h2>Live state</h2>
          <span className="muted" id="alarm-summary">
            {states.filter((s) => s.active).length} active, {unacked} unacknowledged, {states.length} rule(s)
          </span>
          <span className="spacer" />
          <RoleButton needs="operator" id="ack-all" run={() => ack('')} onError={setActionError} disabled={unacked === 0}>
            Acknowledge all
          </RoleButton>
        </div>
        {note ? <p className="notice">{note}</p> : null}
        <Table
          columns={stateColumns}
          rows={states}
          rowKey={(s) => s.alarmId}
          empty={data ? 'No alarm rules in the running project (or no project runs).' : 'Loading…'}
        />
      </section>
      <section className="panel">
        <div className="row toolbar">
          <h2>History</h2>
          <label>
            Show the newest{' '}
            <select value={limit} onChange={(e) => setLimit(Number(e.target.value))}>
              {LIMITS.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </label>
          <span className="spacer" />
          <RoleButton
            needs="admin"
            id="clear-history"
            run={clearHistory}
            onError={setActionError}
            confirmText="Delete the whole alarm history? The live state stays as it is."
          >
            Clear history
          </RoleButton>
        </div>
        <Table columns={eventColumns} rows={events} rowKey={(e) => e.id} empty="The history is empty." />
      </section>
    </div>
  );
}
