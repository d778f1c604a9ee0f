'use client';

// The connection test of a device or destination form, and the credentials already stored for it.
import { useMemo, useState } from 'react';
import { apiSend, useApi, useSession } from '../lib/api';

// The fields of `ownerId` whose credentials the store holds (only an admin may list them).
export function useStoredSecrets(ownerId) {
  const { can } = useSession();
  const secrets = useApi(can('admin') ? '/api/secrets' : null);
  const fields = useMemo(() => {
    const names = Array.isArray(secrets.data) ? secrets.data : [];
    const prefix = ownerId ? `${ownerId}/` : '\u0000';
    return names.filter((n) => n.startsWith(prefix)).map((n) => n.slice(prefix.length));
  }, [secrets.data, ownerId]);
  return { fields, reload: secrets.reload };
}

// A button that sends `record` to `path` (POST /api/test/device or /api/test/destination) and the
// answer {ok, message, responseMs | durationMs} under it.
export function useConnectionTest(path) {
  const [result, setResult] = useState(null);
  const [testing, setTesting] = useState(false);
  const run = async (record) => {
    setTesting(true);
    setResult(null);
    try {
      setResult(await apiSend('POST', path, record));
    } catch (e) {
      setResult({ ok: false, message: e.message });
    } finally {
      setTesting(false);
    }
  };
  return { result, testing, run, clear: () => setResult(null) };
}

export function TestResult({ result }) {
  if (!result) return null;
  const ms = result.responseMs || result.durationMs;
  return (
    <div className={result.ok ? 'notice' : 'error'} role="status" data-field="test-result">
      {result.ok ? 'Connected: ' : 'Failed: '}
      {result.message}
      {ms ? ` (${Number(ms).toFixed(1)} ms)` : ''}
    </div>
  );
}
