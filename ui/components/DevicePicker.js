'use client';

// Chooses the device a commissioning view works with: one of the project's devices, or a Modbus
// device typed in here (protocol, host, port, unit id). Calls onChange with a device record of the
// project model.
import { useEffect, useState } from 'react';

const MANUAL = '__manual__';

// `ready` is false while the project is still being fetched.
export default function DevicePicker({ project, ready = true, value, onChange, modbusOnly = false }) {
  const devices = ((project && project.devices) || []).filter(
    (d) => !modbusOnly || String(d.protocol || '').startsWith('modbus'),
  );
  const [choice, setChoice] = useState('');
  const [manual, setManual] = useState({ protocol: 'modbus-tcp', host: '127.0.0.1', port: 502, unitId: 1 });

  useEffect(() => {
    if (!ready || choice !== '') return;
    if (devices.length) {
      setChoice(devices[0].id);
      onChange(devices[0]);
    } else {
      setChoice(MANUAL);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [devices.length, ready]);

  useEffect(() => {
    if (choice !== MANUAL) return;
    onChange({
      id: 'manual',
      name: `${manual.host}:${manual.port}`,
      enabled: true,
      protocol: manual.protocol,
      host: manual.host,
      port: Number(manual.port),
      unitId: Number(manual.unitId),
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [choice, manual]);

  function pick(id) {
    setChoice(id);
    const d = devices.find((x) => x.id === id);
    if (d) onChange(d);
  }

  const set = (k) => (e) => setManual({ ...manual, [k]: e.target.value });
  return (
    <div className="device-picker">
      <label>
        Device{' '}
        <select value={choice} onChange={(e) => pick(e.target.value)} id="device-choice" disabled={!ready}>
          {choice === '' ? <option value="">Loading…</option> : null}
          {devices.map((d) => (
            <option key={d.id} value={d.id}>
              {d.name || d.id} ({d.protocol}
              {d.host ? ` ${d.host}:${d.port}` : ''}
              {d.unitId !== undefined ? ` unit ${d.unitId}` : ''})
            </option>
          ))}
          <option value={MANUAL}>Another device…</option>
        </select>
      </label>
      {choice === MANUAL ? (
        <span className="inline-fields">
          <select value={manual.protocol} onChange={set('protocol')} aria-label="Protocol">
            <option value="modbus-tcp">Modbus TCP</option>
          </select>
          <input aria-label="Host" value={manual.host} onChange={set('host')} size={14} />
          <input aria-label="Port" type="number" value={manual.port} onChange={set('port')} style={{ width: '6em' }} />
          <label>
            unit <input aria-label="Unit id" type="number" min={0} max={255} value={manual.unitId} onChange={set('unitId')} style={{ width: '4.5em' }} />
          </label>
        </span>
      ) : null}
      {value && value.id !== 'manual' && value.enabled === false ? <span className="muted"> (disabled in the project)</span> : null}
    </div>
  );
}
