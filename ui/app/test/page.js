'use client';

// Test: a connection test of a device, test reads of tags (raw words, decoded value and
// engineering value), and the re-interpretation of raw register words with other decoding
// settings, which needs no device.
import { useEffect, useMemo, useState } from 'react';
import { apiSend, useSession } from '../../lib/api';
import DevicePicker from '../../components/DevicePicker';
import ErrorBox from '../../components/ErrorBox';
import Table from '../../components/Table';
import { QualityBadge, RoleButton, fmtMs, fmtTime, fmtValue, useWorkingProject } from '../../components/ViewKit';
import { findKind } from '../../components/SettingsForm';
import { REGISTER_TYPES, addressFormOf, addressHelp } from '../../lib/address';

const FALLBACK_TYPES = ['bool', 'bit', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64', 'float32', 'float64', 'ascii', 'hex'];
const FALLBACK_ORDERS = ['ABCD', 'BADC', 'CDAB', 'DCBA'];

function hexWords(raw) {
  return (raw || []).map((w) => `0x${Number(w).toString(16).toUpperCase().padStart(4, '0')}`).join(' ');
}

// "0x4248 0", "16968, 0": words in decimal or hexadecimal, separated by blanks or commas.
function parseWords(text) {
  const parts = String(text).split(/[\s,;]+/).filter(Boolean);
  return parts.map((p) => {
    const n = /^0x/i.test(p) ? parseInt(p.slice(2), 16) : Number(p);
    if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`"${p}" is not a 16-bit word`);
    return n;
  });
}

// How words become a value: data type, byte order, the bit (of a "bit" tag), scale and offset.
// `set(key)` gives the change handler of one field.
function DecodingFields({ value, set, dataTypes, byteOrders, idPrefix, withBit = false }) {
  const id = (name) => (idPrefix ? `${idPrefix}-${name}` : undefined);
  return (
    <>
      <select id={id('type')} value={value.dataType} onChange={set('dataType')} aria-label="Data type">
        {dataTypes.map((t) => (
          <option key={t}>{t}</option>
        ))}
      </select>
      <select id={id('order')} value={value.byteOrder} onChange={set('byteOrder')} aria-label="Byte order">
        {byteOrders.map((t) => (
          <option key={t}>{t}</option>
        ))}
      </select>
      {withBit ? (
        <label>
          bit <input type="number" min={0} max={63} value={value.bit} onChange={set('bit')} style={{ width: '4em' }} />
        </label>
      ) : null}
      <label>
        scale <input type="number" step="any" value={value.scale} onChange={set('scale')} style={{ width: '5em' }} />
      </label>
      <label>
        offset <input type="number" step="any" value={value.offset} onChange={set('offset')} style={{ width: '5em' }} />
      </label>
    </>
  );
}

export default function TestPage() {
  const { can, info } = useSession();
  const dataTypes = (info && info.dataTypes) || FALLBACK_TYPES;
  const byteOrders = (info && info.byteOrders) || FALLBACK_ORDERS;
  const { project, loading: projectLoading, error: projectError } = useWorkingProject();
  const [device, setDevice] = useState(null);
  const [picked, setPicked] = useState({});
  const [adhoc, setAdhoc] = useState({ registerType: 'holding', address: 0, quantity: 1, path: '', dataType: 'uint16', byteOrder: 'ABCD', scale: 1, offset: 0 });
  const [conn, setConn] = useState(null);
  const [results, setResults] = useState(null);
  const [error, setError] = useState(null);
  const [interp, setInterp] = useState({ raw: '0x4248 0x0000', dataType: 'float32', byteOrder: 'ABCD', bit: 0, scale: 1, offset: 0 });
  const [interpResult, setInterpResult] = useState(null);
  const [interpError, setInterpError] = useState(null);

  const deviceTags = useMemo(() => {
    if (!project || !device) return [];
    return (project.tags || []).filter((t) => t.source && t.source.deviceId === device.id && !t.expression);
  }, [project, device]);

  useEffect(() => {
    const all = {};
    for (const t of deviceTags) all[t.tagId] = true;
    setPicked(all);
  }, [deviceTags]);

  async function testDevice() {
    setConn(null);
    setConn(await apiSend('POST', '/api/test/device', device));
  }

  async function readTags(list) {
    const r = await apiSend('POST', '/api/test/read', { device, tags: list });
    const byId = {};
    for (const t of list) byId[t.tagId] = t;
    setResults(Object.entries(r || {}).map(([tagId, res]) => ({ tagId, tag: byId[tagId], ...res })));
  }

  // The chosen device's protocol: its tags are read by register, or by its own address text.
  const kind = device ? findKind(info, 'source', device.protocol) : null;
  const adhocForm = device && info ? addressFormOf(kind) : 'register';

  function adhocTag() {
    const tag = {
      enabled: true,
      dataType: adhoc.dataType,
      byteOrder: adhoc.byteOrder,
      scale: Number(adhoc.scale),
      offset: Number(adhoc.offset),
    };
    if (adhocForm === 'path') {
      const path = String(adhoc.path).trim();
      return { ...tag, tagId: `address-${path}`, name: path, source: { deviceId: device ? device.id : '', path } };
    }
    return {
      ...tag,
      tagId: `${adhoc.registerType}-${adhoc.address}`,
      name: `${adhoc.registerType} ${adhoc.address}`,
      source: { deviceId: device ? device.id : '', registerType: adhoc.registerType, address: Number(adhoc.address), quantity: Number(adhoc.quantity) },
    };
  }

  function reinterpret(row) {
    const t = row.tag || {};
    setInterp({
      raw: hexWords(row.raw),
      dataType: t.dataType || 'uint16',
      byteOrder: t.byteOrder || 'ABCD',
      bit: t.bit || 0,
      scale: t.scale || 1,
      offset: t.offset || 0,
    });
    setInterpResult(null);
    if (typeof document !== 'undefined') {
      const el = document.getElementById('interpret');
      if (el && el.scrollIntoView) el.scrollIntoView({ behavior: 'smooth' });
    }
  }

  async function interpret() {
    setInterpError(null);
    try {
      const raw = parseWords(interp.raw);
      const tag = {
        tagId: 'interpret',
        enabled: true,
        dataType: interp.dataType,
        byteOrder: interp.byteOrder,
        bit: Number(interp.bit),
        scale: Number(interp.scale),
        offset: Number(interp.offset),
        source: { registerType: 'holding', quantity: raw.length },
      };
      setInterpResult(await apiSend('POST', '/api/test/interpret', { tag, raw }));
    } catch (e) {
      setInterpError(e);
    }
  }

  const resultColumns = [
    { key: 'tag', label: 'Tag', render: (r) => (r.tag && r.tag.name) || r.tagId },
    { key: 'addr', label: 'Address', render: (r) => (r.tag && r.tag.source ? `${r.tag.source.registerType || ''} ${r.tag.source.path || r.tag.source.address}` : '') },
    { key: 'raw', label: 'Raw', className: 'mono', render: (r) => `${hexWords(r.raw)}${r.raw && r.raw.length ? ` (${r.raw.join(', ')})` : ''}` },
    { key: 'decoded', label: 'Decoded', render: (r) => fmtValue(r.decoded) },
    { key: 'engineering', label: 'Engineering', render: (r) => `${fmtValue(r.engineering)}${r.tag && r.tag.unit ? ` ${r.tag.unit}` : ''}` },
    { key: 'quality', label: 'Quality', render: (r) => <QualityBadge quality={r.quality} /> },
    { key: 'responseMs', label: 'Response', render: (r) => fmtMs(r.responseMs) },
    { key: 'error', label: 'Error', render: (r) => (r.error ? <span className="bad-text">{r.error}</span> : '') },
    {
      key: 'again',
      label: '',
      render: (r) =>
        r.raw && r.raw.length ? (
          <button type="button" className="link" onClick={() => reinterpret(r)}>
            Re-interpret
          </button>
        ) : null,
    },
  ];

  const setA = (k) => (e) => setAdhoc({ ...adhoc, [k]: e.target.value });
  const setI = (k) => (e) => setInterp({ ...interp, [k]: e.target.value });
  const chosen = deviceTags.filter((t) => picked[t.tagId]);

  return (
    <div className="page" id="test-view">
      <h1>Test reads</h1>
      <ErrorBox error={projectError} />
      <ErrorBox error={error} onDismiss={() => setError(null)} />
      {!can('operator') ? <p className="notice">Reading from devices needs the operator role; re-interpretation works for everyone.</p> : null}
      <section className="panel">
        <h2>Device</h2>
        <div className="row form-row">
          <DevicePicker project={project} ready={!projectLoading} value={device} onChange={setDevice} />
          <RoleButton needs="operator" id="test-device" run={testDevice} onError={setError} disabled={!device}>
            Test the connection
          </RoleButton>
        </div>
        {conn ? (
          <p id="test-device-result" className={conn.ok ? 'ok-text' : 'bad-text'}>
            {conn.ok ? '✔ ' : '✘ '}
            {conn.message}
          </p>
        ) : null}
      </section>
      <section className="panel">
        <h2>Read tags</h2>
        {deviceTags.length ? (
          <div className="tag-picks">
            {deviceTags.map((t) => (
              <label key={t.tagId} className="tag-pick">
                <input
                  type="checkbox"
                  checked={!!picked[t.tagId]}
                  onChange={(e) => setPicked({ ...picked, [t.tagId]: e.target.checked })}
                />{' '}
                {t.name || t.tagId}
              </label>
            ))}
          </div>
        ) : (
          <p className="muted">The chosen device has no tags in the project; read an address below.</p>
        )}
        <div className="row form-row">
          <RoleButton needs="operator" id="test-read" className="primary" run={() => readTags(chosen)} onError={setError} disabled={!device || !chosen.length}>
            Read {chosen.length} tag(s)
          </RoleButton>
        </div>
        <div className="row form-row">
          <span>Or an address:</span>
          {adhocForm === 'path' ? (
            <input id="test-address-path" aria-label="Address" value={adhoc.path} onChange={setA('path')} size={18} className="mono" title={addressHelp(kind)} />
          ) : (
            <>
              <select value={adhoc.registerType} onChange={setA('registerType')} aria-label="Register type">
                {REGISTER_TYPES.map((t) => (
                  <option key={t}>{t}</option>
                ))}
              </select>
              <input type="number" aria-label="Address" min={0} max={65535} value={adhoc.address} onChange={setA('address')} style={{ width: '6em' }} />
              <label>
                words <input type="number" aria-label="Quantity" min={1} max={125} value={adhoc.quantity} onChange={setA('quantity')} style={{ width: '4em' }} />
              </label>
            </>
          )}
          <DecodingFields value={adhoc} set={setA} dataTypes={dataTypes} byteOrders={byteOrders} />
          <RoleButton
            needs="operator"
            id="test-read-address"
            run={() => readTags([adhocTag()])}
            onError={setError}
            disabled={!device || (adhocForm === 'path' && !String(adhoc.path).trim())}
          >
            Read
          </RoleButton>
        </div>
        {adhocForm === 'path' && addressHelp(kind) ? <p className="muted">{addressHelp(kind)}</p> : null}
        {results ? (
          <Table columns={resultColumns} rows={results} rowKey={(r) => r.tagId} empty="Nothing was read." />
        ) : null}
        {results && results.length ? <p className="muted">Read at {fmtTime(results[0].timestamp, true)}.</p> : null}
      </section>
      <section className="panel" id="interpret">
        <h2>Re-interpret raw registers</h2>
        <ErrorBox error={interpError} onDismiss={() => setInterpError(null)} />
        <div className="row form-row">
          <label>
            Words <input id="interpret-raw" value={interp.raw} onChange={setI('raw')} size={28} className="mono" />
          </label>
          <DecodingFields value={interp} set={setI} dataTypes={dataTypes} byteOrders={byteOrders} idPrefix="interpret" withBit />
          <button type="button" id="interpret-button" className="primary" onClick={interpret}>
            Interpret
          </button>
        </div>
        {interpResult ? (
          <dl className="facts" id="interpret-result">
            <dt>Raw</dt>
            <dd className="mono">{hexWords(interpResult.raw)}</dd>
            <dt>Decoded</dt>
            <dd>{fmtValue(interpResult.decoded)}</dd>
            <dt>Engineering</dt>
            <dd>{fmtValue(interpResult.engineering)}</dd>
            <dt>Quality</dt>
            <dd>
              <QualityBadge quality={interpResult.quality} /> {interpResult.error || ''}
            </dd>
          </dl>
        ) : null}
      </section>
    </div>
  );
}
