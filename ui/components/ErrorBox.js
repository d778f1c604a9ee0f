'use client';

// Shows what the API answered when a call failed: its own sentence, never a rewording.
export default function ErrorBox({ error, onDismiss }) {
  if (!error) return null;
  const message = typeof error === 'string' ? error : error.message || String(error);
  const status = typeof error === 'object' && error.status ? error.status : null;
  return (
    <div className="error" role="alert">
      {status ? <span className="error-status">{status}</span> : null}
      <span className="error-text">{message}</span>
      {onDismiss ? (
        <button type="button" className="link" onClick={onDismiss} aria-label="Dismiss">
          ×
        </button>
      ) : null}
    </div>
  );
}
