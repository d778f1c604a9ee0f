'use client';

// Routes: which tags go to which destination, when they are published (on change, periodically,
// or on change with a heartbeat) and in what shape (one message per value, or grouped).
import { useState } from 'react';
import ErrorBox from '../../components/ErrorBox';
import { ProjectBarWithReport, RecordPanel, issuesOf, makeId, projectIds, useProject, useOpenFromAddress } from '../../components/ProjectScope';
import { NAME_COLUMN, RecordTable, field } from '../../components/RecordForm';
import { FieldIssueContext, NumberInput, issuesByInput } from '../../components/FieldIssues';
import { useSession } from '../../lib/api';
import { parseJson, stringifyJson } from '../../lib/json';

const PUBLISH_MODES = [
  { value: 'on-change', label: 'On change' },
  { value: 'periodic', label: 'Periodic' },
  { value: 'on-change-heartbeat', label: 'On change, with a heartbeat' },
];
const PAYLOAD_MODES = [
  { value: 'individual', label: 'One message per value' },
  { value: 'grouped', label: 'Grouped: one message with every value' },
];
const DEADBANDS = ['none', 'absolute', 'percent'];

// The input of the route form that shows a finding about each field of a route.
const ROUTE_INPUTS = {
  name: 'route-name',
  destinationId: 'route-destination',
  publishMode: 'route-publish-mode',
  payloadMode: 'route-payload-mode',
  periodMs: 'route-period',
  heartbeatMs: 'route-heartbeat',
  deadband: 'route-deadband',
  'deadband.type': 'route-deadband',
  'deadband.value': 'route-deadband',
  topic: 'route-topic',
  reportBadQuality: 'route-bad-quality',
};

function routeInput(f) {
  return ROUTE_INPUTS[f] || (f.startsWith('steps') || f.startsWith('join') || f.startsWith('trigger') ? 'route-steps' : '');
}

function selectorText(sel, project) {
  if (!sel || sel.all) return 'all tags';
  const parts = [];
  const names = (list, ids) => ids.map((id) => (list.find((x) => (x.id || x.tagId) === id) || {}).name || id);
  if ((sel.deviceIds || []).length) parts.push(`devices: ${names(project.devices || [], sel.deviceIds).join(', ')}`);
  if ((sel.groups || []).length) parts.push(`groups: ${sel.groups.join(', ')}`);
  if ((sel.tagIds || []).length) parts.push(`${sel.tagIds.length} tag(s)`);
  return parts.join('; ') || 'nothing';
}

function MultiCheck({ options, value, onChange, disabled, name }) {
  const set = new Set(value || []);
  return (
    <div className="checks" role="group" aria-label={name}>
      {options.map((o) => (
        <label key={o.value} className="check">
          <input
            type="checkbox"
            disabled={disabled}
            checked={set.has(o.value)}
            onChange={(e) => {
              const next = new Set(set);
              if (e.target.checked) next.add(o.value);
              else next.delete(o.value);
              onChange([...next]);
            }}
          />
          {o.label}
        </label>
      ))}
      {!options.length ? <span className="muted">none in this project</span> : null}
    </div>
  );
}

function StepsEditor({ steps, onChange, disabled }) {
  const [text, setText] = useState(() => stringifyJson(steps || [], null, 2));
  const [bad, setBad] = useState('');
  return (
    <>
      <textarea
        rows={6}
        id="route-steps"
        value={text}
        disabled={disabled}
        spellCheck={false}
        onChange={(e) => {
          setText(e.target.value);
          try {
            const v = parseJson(e.target.value || '[]');
            if (!Array.isArray(v)) throw new Error('a list of steps is expected');
            setBad('');
            onChange(v.length ? v : undefined);
          } catch (err) {
            setBad(err.message);
          }
        }}
      />
      {bad ? <div className="field-error">{bad}</div> : null}
    </>
  );
}

function RouteForm({ route, setRoute, project, disabled }) {
  const sel = route.selector || { all: true };
  const setSel = (patch) => setRoute({ ...route, selector: { ...sel, ...patch } });
  const groups = [...new Set((project.tags || []).map((t) => t.group).filter(Boolean))];
  const dest = (project.destinations || []).find((d) => d.id === route.destinationId);
  return (
    <fieldset disabled={disabled}>
      {field('route-name', 'Name', <input id="route-name" value={route.name || ''} onChange={(e) => setRoute({ ...route, name: e.target.value })} />)}
      {field(
        'route-destination',
        'Destination',
        <select id="route-destination" value={route.destinationId || ''} onChange={(e) => setRoute({ ...route, destinationId: e.target.value })}>
          <option value="">—</option>
          {(project.destinations || []).map((d) => (
            <option key={d.id} value={d.id}>
              {d.name || d.id} ({d.type})
            </option>
          ))}
        </select>,
      )}
      {field('route-enabled', 'Enabled', <input id="route-enabled" type="checkbox" checked={!!route.enabled} onChange={(e) => setRoute({ ...route, enabled: e.target.checked })} />)}
      <h3>Tags</h3>
      {field(
        'route-all',
        'Every tag',
        <input id="route-all" type="checkbox" checked={!!sel.all} onChange={(e) => setSel({ all: e.target.checked })} />,
      )}
      {!sel.all ? (
        <>
          {field(
            'route-devices',
            'Tags of devices',
            <MultiCheck
              name="Devices"
              disabled={disabled}
              options={(project.devices || []).map((d) => ({ value: d.id, label: d.name || d.id }))}
              value={sel.deviceIds}
              onChange={(v) => setSel({ deviceIds: v })}
            />,
          )}
          {field('route-groups', 'Tags of groups', <MultiCheck name="Groups" disabled={disabled} options={groups.map((g) => ({ value: g, label: g }))} value={sel.groups} onChange={(v) => setSel({ groups: v })} />)}
          {field(
            'route-tags',
            'Single tags',
            <MultiCheck
              name="Tags"
              disabled={disabled}
              options={(project.tags || []).map((t) => ({ value: t.tagId, label: t.name || t.tagId }))}
              value={sel.tagIds}
              onChange={(v) => setSel({ tagIds: v })}
            />,
          )}
        </>
      ) : null}
      <h3>When</h3>
      {field(
        'route-publish-mode',
        'Publish',
        <select id="route-publish-mode" value={route.publishMode || 'on-change'} onChange={(e) => setRoute({ ...route, publishMode: e.target.value })}>
          {PUBLISH_MODES.map((m) => (
            <option key={m.value} value={m.value}>
              {m.label}
            </option>
          ))}
        </select>,
      )}
      {route.publishMode === 'periodic'
        ? field('route-period', 'Every (ms)', <NumberInput id="route-period" integer min={0} placeholder="1000" value={route.periodMs} onChange={(periodMs) => setRoute({ ...route, periodMs })} />)
        : null}
      {route.publishMode === 'on-change-heartbeat'
        ? field(
            'route-heartbeat',
            'Heartbeat (ms)',
            <NumberInput id="route-heartbeat" integer min={0} placeholder="60000" value={route.heartbeatMs} onChange={(heartbeatMs) => setRoute({ ...route, heartbeatMs })} />,
            'An unchanged value is sent again after this long',
          )
        : null}
      {route.publishMode !== 'periodic'
        ? field(
            'route-deadband',
            'Deadband',
            <div className="row">
              <select
                id="route-deadband"
                value={(route.deadband && route.deadband.type) || 'none'}
                onChange={(e) => setRoute({ ...route, deadband: { ...(route.deadband || {}), type: e.target.value } })}
              >
                {DEADBANDS.map((d) => (
                  <option key={d} value={d}>
                    {d}
                  </option>
                ))}
              </select>
              {route.deadband && route.deadband.type && route.deadband.type !== 'none' ? (
                <NumberInput
                  ariaLabel="Deadband value"
                  required
                  min={0}
                  value={route.deadband.value}
                  onChange={(value) => setRoute({ ...route, deadband: { ...route.deadband, value } })}
                />
              ) : null}
            </div>,
            'A change smaller than this is not published',
          )
        : null}
      {field(
        'route-bad-quality',
        'Report bad quality',
        <input id="route-bad-quality" type="checkbox" checked={!!route.reportBadQuality} onChange={(e) => setRoute({ ...route, reportBadQuality: e.target.checked })} />,
      )}
      <h3>Shape</h3>
      {field(
        'route-payload-mode',
        'Payload',
        <select id="route-payload-mode" value={route.payloadMode || 'individual'} onChange={(e) => setRoute({ ...route, payloadMode: e.target.value })}>
          {PAYLOAD_MODES.map((m) => (
            <option key={m.value} value={m.value}>
              {m.label}
            </option>
          ))}
        </select>,
      )}
      {field(
        'route-topic',
        'Topic',
        <input id="route-topic" value={route.topic || ''} onChange={(e) => setRoute({ ...route, topic: e.target.value })} />,
        `Placeholders: {project}, {device}, {tag}, {group}${dest && dest.type === 'mqtt' ? "; the destination's base topic goes in front" : ''}`,
      )}
      {field(
        'route-steps',
        'Processing steps (JSON)',
        <StepsEditor key={route.id} steps={route.steps} disabled={disabled} onChange={(v) => setRoute({ ...route, steps: v })} />,
        'Advanced: condition, expression, cast, batch, debounce, throttle, template and catch steps, in order',
      )}
    </fieldset>
  );
}

export default function RoutesPage() {
  const { can } = useSession();
  const scope = useProject();
  const { project, setProject } = scope;
  const admin = can('admin');
  const [selected, setSelected] = useState(null);
  const [error, setError] = useState(null);
  const routes = (project && project.routes) || [];

  useOpenFromAddress('route', project, routes, (r) => r.id, setSelected);
  const open = routes[selected];
  const fieldIssues = open ? issuesByInput(issuesOf(scope.report, 'route', open.id), routeInput) : {};

  const add = () => {
    const dest = ((project && project.destinations) || [])[0];
    const name = `Route ${routes.length + 1}`;
    const r = {
      id: makeId(name, projectIds(project)),
      name,
      enabled: true,
      destinationId: dest ? dest.id : '',
      selector: { all: true },
      publishMode: 'on-change',
      payloadMode: 'individual',
      topic: '{device}/{tag}',
      deadband: { type: 'none', value: 0 },
    };
    setProject({ ...project, routes: [...routes, r] });
    setSelected(routes.length);
  };

  return (
    <div>
      <h1>Routes</h1>
      <ProjectBarWithReport scope={scope} canSave={admin} id="routes-save" onError={setError} />
      <ErrorBox error={error || scope.error} onDismiss={() => { setError(null); scope.setError(null); }} />
      {project ? (
        <>
          <section className="panel" aria-label="Route list">
            <div className="spread">
              <h2>{project.name}: routes</h2>
              <button type="button" id="route-add" disabled={!admin} onClick={add}>
                Add route
              </button>
            </div>
            <RecordTable
              rows={routes}
              selected={selected}
              onOpen={setSelected}
              flagged={(r) => issuesOf(scope.report, 'route', r.id)}
              empty="No route yet: values go nowhere until a route sends them to a destination."
              columns={[
                NAME_COLUMN,
                { key: 'destination', label: 'Destination', render: (r) => ((project.destinations || []).find((d) => d.id === r.destinationId) || {}).name || r.destinationId },
                { key: 'selector', label: 'Tags', render: (r) => selectorText(r.selector, project) },
                {
                  key: 'publishMode',
                  label: 'Publish',
                  render: (r) =>
                    `${(PUBLISH_MODES.find((m) => m.value === r.publishMode) || {}).label || r.publishMode || ''}${r.publishMode === 'periodic' && r.periodMs ? ` (${r.periodMs} ms)` : ''}`,
                },
                { key: 'payloadMode', label: 'Payload', render: (r) => r.payloadMode },
                { key: 'topic', label: 'Topic', render: (r) => <span className="mono">{r.topic}</span> },
                { key: 'enabled', label: 'On' },
              ]}
            />
            {!admin ? <p className="muted">Changing routes needs the admin role.</p> : null}
          </section>
          <RecordPanel label="Route settings" scope={scope} listKey="routes" selected={selected} setSelected={setSelected} canChange={admin}>
            <FieldIssueContext.Provider value={fieldIssues}>
            <RouteForm
              key={selected}
              route={routes[selected]}
              project={project}
              disabled={!admin}
              setRoute={(r) => setProject({ ...project, routes: routes.map((x, j) => (j === selected ? r : x)) })}
            />
            </FieldIssueContext.Provider>
          </RecordPanel>
        </>
      ) : null}
    </div>
  );
}
