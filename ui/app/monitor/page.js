'use client';

// Monitor: the live value of every tag with its quality, time stamps, poll interval and response
// time, and the state of the devices and destinations. GET /api/live gives the values once; the
// event stream then brings every change ("values") and the runtime status once a second.
import { useEffect, useMemo, useState } from 'react';
import { apiGet, useEvents } from '../../lib/api';
import ErrorBox from '../../components/ErrorBox';
import Table from '../../components/Table';
import { Badge, QualityBadge, fmtMs, fmtTime, fmtValue, useWorkingProject } from '../../components/ViewKit';
import { stringifyJson } from '../../lib/json';

function tagTable(project) {
  const out = {};
  if (!project) return out;
  const devices = {};
  for (const d of project.devices || []) devices[d.id] = d;
  const groups = {};
  for (const g of project.pollGroups || []) groups[g.id] = g;
  for (const t of project.tags || []) {
    const group = t.pollGroupId && groups[t.pollGroupId];
    const dev = t.source && devices[t.source.deviceId];
    out[t.tagId] = {
      name: dev && dev.name && t.name ? `${dev.name}.${t.name}` : t.name || t.tagId,
      device: dev ? dev.name || dev.id : t.expression ? 'calculated' : '',
      unit: t.unit || '',
      pollMs: t.pollIntervalMs || (group && group.intervalMs) || 0,
      pollGroup: group ? group.name : '',
    };
  }
  return out;
}

export default function MonitorPage() {
  const { project, error: projectError } = useWorkingProject();
  const [values, setValues] = useState({}); // tagId -> value (with name when the stream gave one)
  const [changed, setChanged] = useState({}); // tagId -> when its value last changed (ms)
  const [status, setStatus] = useState(null);
  const [error, setError] = useState(null);
  const [filter, setFilter] = useState('');

  useEffect(() => {
    let live = true;
    apiGet('/api/live')
      .then((list) => {
        if (!live || !Array.isArray(list)) return;
        setValues((old) => {
          const next = { ...old };
          for (const v of list) if (!next[v.tagId]) next[v.tagId] = v;
          return next;
        });
      })
      .catch((e) => live && setError(e));
    apiGet('/api/runtime')
      .then((doc) => live && setStatus((s) => s || doc))
      .catch((e) => live && setError(e));
    return () => {
      live = false;
    };
  }, []);

  const { connected } = useEvents((type, data) => {
    if (type === 'status') setStatus(data);
    if (type !== 'values' || !Array.isArray(data)) return;
    const now = Date.now();
    setValues((old) => {
      const next = { ...old };
      const moved = {};
      for (const v of data) {
        const before = old[v.tagId];
        if (!before || stringifyJson(before.value) !== stringifyJson(v.value)) moved[v.tagId] = now;
        next[v.tagId] = v;
      }
      if (Object.keys(moved).length) setChanged((c) => ({ ...c, ...moved }));
      return next;
    });
  });

  const tags = useMemo(() => tagTable(project), [project]);
  const rows = useMemo(() => {
    const f = filter.trim().toLowerCase();
    return Object.values(values)
      .map((v) => ({ ...v, info: tags[v.tagId] || {} }))
      .map((v) => ({ ...v, display: v.name || v.info.name || v.tagId }))
      .filter((v) => !f || v.display.toLowerCase().includes(f) || v.tagId.toLowerCase().includes(f))
      .sort((a, b) => a.display.localeCompare(b.display));
  }, [values, tags, filter]);

  const rt = (status && status.runtime) || {};
  const now = Date.now();
  const valueColumns = [
    { key: 'display', label: 'Tag', render: (v) => <span title={v.tagId}>{v.display}</span> },
    {
      key: 'value',
      label: 'Value',
      className: 'num',
      render: (v) => (
        <span className={`live-value${changed[v.tagId] && now - changed[v.tagId] < 1500 ? ' flash' : ''}`} data-tag={v.tagId}>
          {fmtValue(v.value)} {v.info.unit ? <span className="muted">{v.info.unit}</span> : null}
        </span>
      ),
    },
    { key: 'raw', label: 'Raw', className: 'mono', render: (v) => fmtValue(v.raw === undefined ? null : v.raw) },
    { key: 'quality', label: 'Quality', render: (v) => <QualityBadge quality={v.quality} /> },
    { key: 'sourceTimestamp', label: 'Source time', render: (v) => fmtTime(v.sourceTimestamp) },
    { key: 'gatewayTimestamp', label: 'Gateway time', render: (v) => fmtTime(v.gatewayTimestamp) },
    {
      key: 'poll',
      label: 'Poll',
      render: (v) => (v.info.pollMs ? `${v.info.pollMs} ms${v.info.pollGroup ? ` (${v.info.pollGroup})` : ''}` : ''),
    },
    { key: 'responseMs', label: 'Response', render: (v) => fmtMs(v.responseMs) },
    { key: 'error', label: 'Error', render: (v) => (v.error ? <span className="bad-text">{v.error}</span> : '') },
  ];

  const deviceColumns = [
    { key: 'name', label: 'Device', render: (d) => d.name || d.deviceId },
    { key: 'state', label: 'State', render: (d) => <Badge word={d.state} /> },
    { key: 'link', label: 'Link', className: 'mono' },
    { key: 'requests', label: 'Requests' },
    { key: 'errors', label: 'Errors', render: (d) => `${d.errors} (${d.timeouts} timeouts)` },
    { key: 'avgRttMs', label: 'Avg response', render: (d) => fmtMs(d.avgRttMs) },
    { key: 'lastOkAt', label: 'Last good', render: (d) => fmtTime(d.lastOkAt) },
    { key: 'lastError', label: 'Last error', render: (d) => (d.lastError ? <span className="bad-text">{d.lastError}</span> : '') },
  ];

  const destinationColumns = [
    { key: 'name', label: 'Destination', render: (d) => d.name || d.id },
    { key: 'type', label: 'Type' },
    {
      key: 'state',
      label: 'State',
      render: (d) => <Badge word={d.status && d.status.state} />,
    },
    { key: 'sent', label: 'Sent', render: (d) => (d.stats ? d.stats.sent : '') },
    { key: 'failed', label: 'Failed', render: (d) => (d.stats ? d.stats.failed : '') },
    {
      key: 'dropped',
      label: 'Dropped',
      render: (d) => (d.stats ? d.stats.dropped : ''),
    },
    { key: 'buffering', label: 'Buffering', render: (d) => (d.stats && d.stats.buffering ? 'yes' : 'no') },
    { key: 'last', label: 'Last sent', render: (d) => (d.stats ? fmtTime(d.stats.lastSentAt) : '') },
    {
      key: 'error',
      label: 'Last error',
      render: (d) => {
        const e = (d.status && d.status.lastError) || (d.stats && d.stats.lastError);
        return e ? <span className="bad-text">{e}</span> : '';
      },
    },
  ];

  return (
    <div className="page" id="monitor-view">
      <h1>Monitor</h1>
      <ErrorBox error={error} />
      <ErrorBox error={projectError} />
      <section className="panel">
        <div className="row toolbar">
          <h2>Live values</h2>
          <input type="search" placeholder="Filter the tags" value={filter} onChange={(e) => setFilter(e.target.value)} />
          <span className="spacer" />
          <span className="muted" id="monitor-stream">
            {rows.length} tag(s) · {connected ? 'live' : 'connecting…'}
            {rt.state ? ` · runtime ${rt.state}` : ''}
          </span>
        </div>
        <Table
          columns={valueColumns}
          rows={rows}
          rowKey={(v) => v.tagId}
          empty={rt.state === 'running' ? 'Waiting for the first values…' : 'No project runs: deploy one to see values.'}
        />
      </section>
      <section className="panel">
        <h2>Devices</h2>
        <Table columns={deviceColumns} rows={rt.devices || []} rowKey={(d) => d.deviceId} empty="No devices run." />
      </section>
      <section className="panel">
        <h2>Destinations</h2>
        <Table
          columns={destinationColumns}
          rows={rt.destinations || []}
          rowKey={(d) => d.id}
          empty="No destinations run."
        />
      </section>
    </div>
  );
}
