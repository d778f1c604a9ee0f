'use client';

// The tag table of a project: where each value is read (a register with its type, address and
// count, or the protocol's own address text), how it is decoded and scaled, and how often it is
// polled (its own interval or a poll group's). Also io-tag files in and out.
import { useEffect, useMemo, useState } from 'react';
import ErrorBox from '../../components/ErrorBox';
import Table from '../../components/Table';
import { findKind } from '../../components/SettingsForm';
import { ProjectBarWithReport, RecordPanel, issuesOf, makeId, projectIds, useProject, useOpenFromAddress } from '../../components/ProjectScope';
import { field, identifierPeers } from '../../components/RecordForm';
import { FieldIssueContext, NumberInput, issuesByInput } from '../../components/FieldIssues';
import { apiDownload, apiSend, readFileText, useAction, useSession } from '../../lib/api';
import { REGISTER_TYPES, addressFormOf, addressHelp, newTag, registersFor } from '../../lib/address';
import { copyJson } from '../../lib/json';

function addressText(t) {
  const s = t.source || {};
  if (t.expression) return `= ${t.expression}`;
  if (s.path) return s.path;
  if (s.registerType) return `${s.registerType} ${s.address}${s.quantity > 1 ? ` (${s.quantity})` : ''}`;
  return '';
}

// The input of the tag form that shows a finding about each field of a tag.
const TAG_INPUTS = {
  name: 'tag-name',
  id: 'tag-id',
  'source.deviceId': 'tag-device',
  expression: 'tag-expression',
  'source.registerType': 'tag-register-type',
  'source.address': 'tag-address',
  'source.quantity': 'tag-quantity',
  'source.path': 'tag-path',
  dataType: 'tag-data-type',
  bit: 'tag-bit',
  byteOrder: 'tag-byte-order',
  scale: 'tag-scale',
  offset: 'tag-offset',
  unit: 'tag-unit',
  group: 'tag-group',
  pollGroupId: 'tag-poll-group',
  pollIntervalMs: 'tag-interval',
  access: 'tag-access',
};

function tagInput(fieldName) {
  return TAG_INPUTS[fieldName] || (fieldName.startsWith('source.') ? TAG_INPUTS['source.path'] : '');
}

// `mend`: the tag shares its identifier with an earlier record and must take one of its own, so
// its identifier can be changed here (otherwise it stays as stored: alarms and routes name it).
function TagForm({ tag, setTag, project, info, disabled, mend }) {
  const device = (project.devices || []).find((d) => d.id === (tag.source || {}).deviceId);
  const kind = device ? findKind(info, 'source', device.protocol) : null;
  const src = tag.source || {};
  const calculated = !!tag.expression || (!src.deviceId && tag.expression !== undefined);
  const form = calculated ? 'calc' : src.registerType ? 'register' : src.path !== undefined && src.path !== '' ? 'path' : addressFormOf(kind);
  const setSrc = (patch) => setTag({ ...tag, source: { ...src, ...patch } });
  const dataTypes = (info && info.dataTypes) || [];
  const byteOrders = (info && info.byteOrders) || [];
  const groups = project.pollGroups || [];
  return (
    <fieldset disabled={disabled}>
      {field('tag-name', 'Name', <input id="tag-name" value={tag.name || ''} onChange={(e) => setTag({ ...tag, name: e.target.value })} />)}
      {field(
        'tag-id',
        'Identifier',
        <input id="tag-id" className="mono" value={tag.tagId || ''} disabled={!mend} onChange={(e) => setTag({ ...tag, tagId: e.target.value })} />,
        mend ? 'Another record has this identifier too: give this tag one of its own.' : undefined,
      )}
      {field(
        'tag-device',
        'Device',
        <select
          id="tag-device"
          value={calculated ? '' : src.deviceId || ''}
          onChange={(e) => {
            if (!e.target.value) {
              setTag({ ...tag, source: {}, expression: tag.expression || '' });
              return;
            }
            const d = (project.devices || []).find((x) => x.id === e.target.value);
            const k = d ? findKind(info, 'source', d.protocol) : null;
            const next = { ...tag, expression: undefined };
            next.source =
              addressFormOf(k) === 'register'
                ? { deviceId: e.target.value, registerType: src.registerType || 'holding', address: src.address || 0, quantity: registersFor(tag.dataType, src.quantity) }
                : { deviceId: e.target.value, path: src.path || '' };
            setTag(next);
          }}
        >
          <option value="">(calculated from other tags)</option>
          {(project.devices || []).map((d) => (
            <option key={d.id} value={d.id}>
              {d.name || d.id}
            </option>
          ))}
        </select>,
      )}
      {form === 'calc'
        ? field(
            'tag-expression',
            'Expression',
            <input id="tag-expression" value={tag.expression || ''} onChange={(e) => setTag({ ...tag, expression: e.target.value })} />,
            'Other tags by name, e.g. Temperature * 9 / 5 + 32',
          )
        : null}
      {form === 'register' ? (
        <>
          {field(
            'tag-register-type',
            'Register type',
            <select id="tag-register-type" value={src.registerType || 'holding'} onChange={(e) => setSrc({ registerType: e.target.value, path: undefined })}>
              {REGISTER_TYPES.map((r) => (
                <option key={r} value={r}>
                  {r}
                </option>
              ))}
            </select>,
          )}
          {field(
            'tag-address',
            'Address',
            <NumberInput id="tag-address" required integer min={0} value={src.address} onChange={(address) => setSrc({ address })} />,
            'Zero-based, as sent on the wire (holding register 40001 is address 0)',
          )}
          {field(
            'tag-quantity',
            'Registers',
            <NumberInput id="tag-quantity" required integer min={1} value={src.quantity} onChange={(quantity) => setSrc({ quantity })} />,
          )}
          <button type="button" className="link" onClick={() => setSrc({ registerType: undefined, address: undefined, quantity: undefined, path: '' })}>
            Use an address text instead
          </button>
        </>
      ) : null}
      {form === 'path' ? (
        <>
          {field(
            'tag-path',
            'Address',
            <input id="tag-path" value={src.path || ''} onChange={(e) => setSrc({ path: e.target.value })} />,
            addressHelp(kind),
          )}
          <button
            type="button"
            className="link"
            onClick={() => setSrc({ path: undefined, registerType: 'holding', address: 0, quantity: registersFor(tag.dataType) })}
          >
            Use a register address instead
          </button>
        </>
      ) : null}
      {field(
        'tag-data-type',
        'Data type',
        <select
          id="tag-data-type"
          value={tag.dataType || ''}
          onChange={(e) => {
            const next = { ...tag, dataType: e.target.value };
            if (form === 'register') next.source = { ...src, quantity: registersFor(e.target.value, src.quantity) };
            setTag(next);
          }}
        >
          <option value="">—</option>
          {dataTypes.map((t) => (
            <option key={t} value={t}>
              {t}
            </option>
          ))}
        </select>,
      )}
      {tag.dataType === 'bit'
        ? field('tag-bit', 'Bit', <NumberInput id="tag-bit" integer min={0} max={15} placeholder="0" value={tag.bit} onChange={(bit) => setTag({ ...tag, bit })} />)
        : null}
      {field(
        'tag-byte-order',
        'Byte order',
        <select id="tag-byte-order" value={tag.byteOrder || ''} onChange={(e) => setTag({ ...tag, byteOrder: e.target.value || undefined })}>
          <option value="">—</option>
          {byteOrders.map((b) => (
            <option key={b} value={b}>
              {b}
            </option>
          ))}
        </select>,
      )}
      {field('tag-scale', 'Scale', <NumberInput id="tag-scale" value={tag.scale} onChange={(scale) => setTag({ ...tag, scale })} />, 'value = raw × scale + offset')}
      {field('tag-offset', 'Offset', <NumberInput id="tag-offset" value={tag.offset} onChange={(offset) => setTag({ ...tag, offset })} />)}
      {field('tag-unit', 'Unit', <input id="tag-unit" value={tag.unit || ''} onChange={(e) => setTag({ ...tag, unit: e.target.value })} />)}
      {field('tag-group', 'Group', <input id="tag-group" value={tag.group || ''} onChange={(e) => setTag({ ...tag, group: e.target.value })} />, 'A label routes can select tags by')}
      {field(
        'tag-poll-group',
        'Poll group',
        <select id="tag-poll-group" value={tag.pollGroupId || ''} onChange={(e) => setTag({ ...tag, pollGroupId: e.target.value || undefined })}>
          <option value="">(own interval)</option>
          {groups.map((g) => (
            <option key={g.id} value={g.id}>
              {g.name || g.id} ({g.intervalMs} ms)
            </option>
          ))}
        </select>,
      )}
      {field(
        'tag-interval',
        'Poll interval (ms)',
        <NumberInput id="tag-interval" integer min={0} value={tag.pollIntervalMs} onChange={(pollIntervalMs) => setTag({ ...tag, pollIntervalMs })} />,
        tag.pollGroupId ? "The poll group's interval applies when it gives one" : '',
      )}
      {field(
        'tag-access',
        'Access',
        <select id="tag-access" value={tag.access || 'r'} onChange={(e) => setTag({ ...tag, access: e.target.value })}>
          <option value="r">read</option>
          <option value="rw">read and write</option>
          <option value="w">write only</option>
        </select>,
      )}
      {field('tag-trend', 'Keep a trend', <input id="tag-trend" type="checkbox" checked={!!tag.trend} onChange={(e) => setTag({ ...tag, trend: e.target.checked })} />)}
      {field('tag-enabled', 'Enabled', <input id="tag-enabled" type="checkbox" checked={!!tag.enabled} onChange={(e) => setTag({ ...tag, enabled: e.target.checked })} />)}
    </fieldset>
  );
}

function PollGroups({ project, setProject, disabled }) {
  const groups = project.pollGroups || [];
  const put = (list) => setProject({ ...project, pollGroups: list });
  return (
    <section className="panel" aria-label="Poll groups">
      <h2>Poll groups</h2>
      <p className="muted">Tags of one poll group are read together at the group's interval.</p>
      {groups.map((g, i) => (
        <div className="row" key={i} style={{ marginBottom: 4 }}>
          <input aria-label="Poll group name" value={g.name || ''} disabled={disabled} onChange={(e) => put(groups.map((x, j) => (j === i ? { ...x, name: e.target.value } : x)))} />
          <label>
            every{' '}
            <NumberInput
              ariaLabel="Poll group interval"
              required
              integer
              min={0}
              value={g.intervalMs}
              disabled={disabled}
              style={{ width: 90 }}
              onChange={(intervalMs) => put(groups.map((x, j) => (j === i ? { ...x, intervalMs } : x)))}
            />{' '}
            ms
          </label>
          <span className="muted">{(project.tags || []).filter((t) => t.pollGroupId === g.id).length} tag(s)</span>
          <button type="button" disabled={disabled} onClick={() => put(groups.filter((_, j) => j !== i))}>
            Remove
          </button>
        </div>
      ))}
      <button
        type="button"
        disabled={disabled}
        onClick={() => {
          const name = `Group ${groups.length + 1}`;
          put([...groups, { id: makeId(name, projectIds(project)), name, intervalMs: 1000 }]);
        }}
      >
        Add poll group
      </button>
    </section>
  );
}

export default function TagsPage() {
  const { info, can } = useSession();
  const scope = useProject();
  const { project, setProject } = scope;
  const admin = can('admin');
  const [deviceFilter, setDeviceFilter] = useState('');
  const [text, setText] = useState('');
  const [selected, setSelected] = useState(null);
  const action = useAction();
  const guard = action.run;

  const tags = (project && project.tags) || [];
  const devices = (project && project.devices) || [];
  const deviceName = (id) => (devices.find((d) => d.id === id) || {}).name || id || '';
  const shown = useMemo(() => {
    const q = text.trim().toLowerCase();
    return tags
      .map((t, i) => ({ t, i }))
      .filter(({ t }) => !deviceFilter || (t.source || {}).deviceId === deviceFilter || (deviceFilter === '-' && !(t.source || {}).deviceId))
      .filter(({ t }) => !q || `${t.name} ${t.tagId} ${t.group || ''} ${addressText(t)}`.toLowerCase().includes(q));
  }, [tags, deviceFilter, text]);

  const setTag = (i, t) => setProject({ ...project, tags: tags.map((x, j) => (j === i ? t : x)) });

  useOpenFromAddress('tag', project, tags, (t) => t.tagId, setSelected);
  const openTag = tags[selected];
  // Where tags share an identifier, a finding belongs to the tag of its name.
  const sharesId = (t, i) => tags.some((x, j) => j !== i && x.tagId === t.tagId);
  const tagIssues = (t, i) => issuesOf(scope.report, 'tag', t.tagId, sharesId(t, i) ? t.name : undefined);
  const fieldIssues = openTag ? issuesByInput(tagIssues(openTag, selected), tagInput) : {};
  // The open tag mends a clash when, as it was opened, an earlier record held its identifier; it
  // keeps the free identifier field while the user types a new one.
  const [mending, setMending] = useState(null);
  useEffect(() => {
    setMending(selected !== null && project && identifierPeers(project, 'tags', selected).twin ? selected : null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selected, !!project]);

  const addTag = () => {
    const deviceId = deviceFilter && deviceFilter !== '-' ? deviceFilter : (devices[0] || {}).id;
    const d = devices.find((x) => x.id === deviceId);
    const k = d ? findKind(info, 'source', d.protocol) : null;
    const name = `Tag ${tags.length + 1}`;
    const used = tags.filter((t) => (t.source || {}).deviceId === deviceId && (t.source || {}).registerType === 'holding');
    const nextAddress = used.reduce((m, t) => Math.max(m, (t.source.address || 0) + (t.source.quantity || 1)), 0);
    const tag = newTag(
      name,
      projectIds(project),
      !deviceId ? null : addressFormOf(k) === 'register' ? { deviceId, registerType: 'holding', address: nextAddress, quantity: 1 } : { deviceId, path: '' },
    );
    setProject({ ...project, tags: [...tags, tag] });
    setSelected(tags.length);
  };

  return (
    <div>
      <h1>Tags</h1>
      <ProjectBarWithReport scope={scope} canSave={admin} id="tags-save" onError={(e) => { action.setError(e); action.setNotice(''); }} />
      <ErrorBox error={action.error || scope.error} onDismiss={() => { action.setError(null); scope.setError(null); }} />
      {action.notice ? <div className="notice">{action.notice}</div> : null}
      {project ? (
        <>
          <section className="panel" aria-label="Tag table">
            <div className="spread">
              <div className="row">
                <select aria-label="Device" value={deviceFilter} onChange={(e) => setDeviceFilter(e.target.value)}>
                  <option value="">All devices</option>
                  {devices.map((d) => (
                    <option key={d.id} value={d.id}>
                      {d.name || d.id}
                    </option>
                  ))}
                  <option value="-">Calculated tags</option>
                </select>
                <input placeholder="Search" aria-label="Search tags" value={text} onChange={(e) => setText(e.target.value)} />
                <span className="muted">
                  {shown.length} of {tags.length}
                </span>
              </div>
              <div className="row">
                <button type="button" id="tag-add" disabled={!admin} onClick={addTag}>
                  Add tag
                </button>
                <button
                  type="button"
                  onClick={() => guard(() => apiDownload(`/api/projects/${encodeURIComponent(project.id)}/io-tag`, 'io-tag.json'))}
                >
                  Export io-tag.json
                </button>
                <label className={`button-like${admin ? '' : ' disabled'}`} htmlFor="iotag-file">
                  Import io-tag.json…
                  <input
                    id="iotag-file"
                    type="file"
                    accept=".json,application/json"
                    style={{ display: 'none' }}
                    disabled={!admin}
                    onChange={(e) => {
                      const f = e.target.files && e.target.files[0];
                      e.target.value = '';
                      if (!f) return;
                      guard(async () => {
                        if (scope.dirty && !window.confirm('The import saves the project as stored; discard the unsaved changes?')) return;
                        const q = deviceFilter && deviceFilter !== '-' ? `?deviceId=${encodeURIComponent(deviceFilter)}` : '';
                        const r = await apiSend('POST', `/api/projects/${encodeURIComponent(project.id)}/io-tag${q}`, await readFileText(f));
                        await scope.reload();
                        // The answer is {"result": {"tags", "devices", "skipped"}, "project"}.
                        const res = (r && r.result) || {};
                        const skipped = Array.isArray(res.skipped) && res.skipped.length ? `, ${res.skipped.length} skipped` : '';
                        action.setNotice(res.tags !== undefined ? `Imported: ${res.tags} tag(s), ${res.devices || 0} device(s)${skipped}.` : 'Imported.');
                      });
                    }}
                  />
                </label>
              </div>
            </div>
            <Table
              rows={shown}
              rowKey={({ i }) => i}
              selected={selected}
              onRowClick={({ i }) => setSelected(i)}
              rowIssues={({ t, i }) => tagIssues(t, i)}
              empty="No tag here yet."
              columns={[
                { key: 'name', label: 'Name', render: ({ t }) => <strong>{t.name}</strong> },
                { key: 'device', label: 'Device', render: ({ t }) => deviceName((t.source || {}).deviceId) },
                { key: 'address', label: 'Address', render: ({ t }) => <span className="mono">{addressText(t)}</span> },
                { key: 'dataType', label: 'Type', render: ({ t }) => `${t.dataType || ''}${t.byteOrder && t.byteOrder !== 'ABCD' ? ` ${t.byteOrder}` : ''}` },
                { key: 'scale', label: 'Scale', render: ({ t }) => (t.scale && t.scale !== 1 ? t.scale : '') + (t.offset ? ` ${t.offset > 0 ? '+' : ''}${t.offset}` : '') },
                { key: 'unit', label: 'Unit', render: ({ t }) => t.unit || '' },
                {
                  key: 'poll',
                  label: 'Polling',
                  render: ({ t }) => {
                    const g = (project.pollGroups || []).find((x) => x.id === t.pollGroupId);
                    return g ? `${g.name || g.id} (${g.intervalMs} ms)` : t.pollIntervalMs ? `${t.pollIntervalMs} ms` : '';
                  },
                },
                { key: 'access', label: 'Access', render: ({ t }) => t.access || 'r' },
                { key: 'enabled', label: 'On', render: ({ t }) => (t.enabled ? 'yes' : 'no') },
              ]}
            />
            {!admin ? <p className="muted">Changing tags needs the admin role.</p> : null}
          </section>
          <RecordPanel
            label="Tag settings"
            scope={scope}
            listKey="tags"
            selected={selected}
            setSelected={setSelected}
            canChange={admin}
            actions={
              <button
                type="button"
                disabled={!admin}
                onClick={() => {
                  const t = tags[selected];
                  const copy = { ...copyJson(t), tagId: makeId(`${t.name} copy`, projectIds(project)), name: `${t.name} copy` };
                  setProject({ ...project, tags: [...tags, copy] });
                  setSelected(tags.length);
                }}
              >
                Duplicate
              </button>
            }
          >
            <FieldIssueContext.Provider value={fieldIssues}>
              <TagForm key={selected} tag={tags[selected]} setTag={(t) => setTag(selected, t)} project={project} info={info} disabled={!admin} mend={mending === selected} />
            </FieldIssueContext.Provider>
          </RecordPanel>
          <PollGroups project={project} setProject={setProject} disabled={!admin} />
        </>
      ) : null}
    </div>
  );
}
