'use client';

// Traffic: the protocol-level diagnostics of the Modbus links (every frame sent and received) and
// of the destinations (every exchange), with the capture switched on and off and cleared here.
import { useState } from 'react';
import { apiSend, useApi } from '../../lib/api';
import ErrorBox from '../../components/ErrorBox';
import Table from '../../components/Table';
import { Badge, RoleButton, fmtMs, fmtTime } from '../../components/ViewKit';

const SHOW = 300;

function newestFirst(list) {
  return (Array.isArray(list) ? list : []).slice(-SHOW).reverse();
}

const modbusColumns = [
  { key: 'time', label: 'Time', render: (t) => fmtTime(t.time) },
  { key: 'link', label: 'Link' },
  { key: 'direction', label: 'Dir', render: (t) => <Badge word={t.direction} /> },
  { key: 'transactionId', label: 'Tx id', render: (t) => (t.transactionId >= 0 ? t.transactionId : '') },
  { key: 'unitId', label: 'Unit' },
  { key: 'function', label: 'FC' },
  { key: 'address', label: 'Address', render: (t) => (t.address >= 0 ? `${t.address} ×${t.quantity}` : '') },
  { key: 'rawHex', label: 'Frame', className: 'mono' },
  { key: 'responseMs', label: 'Response', render: (t) => (t.direction === 'rx' ? fmtMs(t.responseMs) : '') },
  {
    key: 'status',
    label: 'Status',
    render: (t) => (
      <Badge word={t.status} title={t.note || ''}>
        {t.status}
        {t.exception ? ` (${t.exception})` : ''}
      </Badge>
    ),
  },
  { key: 'note', label: 'Note' },
];

const northColumns = [
  { key: 'time', label: 'Time', render: (t) => fmtTime(t.time) },
  { key: 'destination', label: 'Destination' },
  { key: 'protocol', label: 'Protocol' },
  { key: 'action', label: 'Action' },
  { key: 'target', label: 'Target', className: 'mono' },
  { key: 'qos', label: 'QoS' },
  { key: 'bytes', label: 'Bytes' },
  { key: 'httpStatus', label: 'HTTP' },
  { key: 'durationMs', label: 'Took', render: (t) => fmtMs(t.durationMs) },
  { key: 'status', label: 'Status', render: (t) => <Badge word={t.status} /> },
  { key: 'note', label: 'Note' },
];

export default function TrafficPage() {
  const [follow, setFollow] = useState(true);
  const { data, error, reload } = useApi('/api/traffic', { intervalMs: follow ? 1000 : 0 });
  const [actionError, setActionError] = useState(null);
  const [tab, setTab] = useState('modbus');
  const enabled = !!(data && data.enabled);
  const modbus = data ? data.modbus || [] : [];
  const north = data ? data.north || [] : [];

  async function send(body) {
    await apiSend('POST', '/api/traffic', body);
    await reload();
  }

  return (
    <div className="page" id="traffic-view">
      <h1>Traffic</h1>
      <ErrorBox error={error} />
      <ErrorBox error={actionError} onDismiss={() => setActionError(null)} />
      <section className="panel">
        <div className="row toolbar">
          <span id="capture-state" className={`badge ${enabled ? 'state-running' : 'state-stopped'}`}>
            Capture {enabled ? 'on' : 'off'}
          </span>
          {enabled ? (
            <RoleButton needs="operator" id="capture-off" run={() => send({ enabled: false })} onError={setActionError}>
              Stop capture
            </RoleButton>
          ) : (
            <RoleButton needs="operator" id="capture-on" run={() => send({ enabled: true })} onError={setActionError}>
              Start capture
            </RoleButton>
          )}
          <RoleButton needs="operator" id="capture-clear" run={() => send({ clear: true })} onError={setActionError}>
            Clear
          </RoleButton>
          <label>
            <input type="checkbox" checked={follow} onChange={(e) => setFollow(e.target.checked)} /> Follow
          </label>
          <span className="spacer" />
          <span className="muted">The capture follows the project's setting again at the next start.</span>
        </div>
        <div className="tabs">
          <button type="button" className={tab === 'modbus' ? 'active' : undefined} onClick={() => setTab('modbus')}>
            Modbus frames ({modbus.length})
          </button>
          <button type="button" className={tab === 'north' ? 'active' : undefined} onClick={() => setTab('north')}>
            Destinations ({north.length})
          </button>
        </div>
        {tab === 'modbus' ? (
          <Table
            columns={modbusColumns}
            rows={newestFirst(modbus)}
            rowKey={(t) => t.id}
            empty={enabled ? 'No Modbus frames yet.' : 'The capture is off; start it to see frames.'}
          />
        ) : (
          <Table
            columns={northColumns}
            rows={newestFirst(north)}
            rowKey={(t, i) => `${t.time}-${i}`}
            empty={enabled ? 'No destination traffic yet.' : 'The capture is off; start it to see traffic.'}
          />
        )}
        <p className="muted">The newest {SHOW} entries, newest first.</p>
      </section>
    </div>
  );
}
