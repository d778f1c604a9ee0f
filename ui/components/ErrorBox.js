'use client';

// Shows what went wrong when a call failed, in words: the API's own sentence, never a rewording,
// and never a bare status number in front of it (the status stays on the element for tools).
export default function ErrorBox({ error, onDismiss }) {
  if (!error) return null;
  const message = typeof error === 'string' ? error : error.message || String(error);
  const status = typeof error === 'object' && error.status ? error.status : undefined;
  return (
    <div className="error" role="alert" data-status={status}>
      <span className="error-text">{message}</span>
      {onDismiss ? (
        <button type="button" className="link" onClick={onDismiss} aria-label="Dismiss">
          ×
        </button>
      ) : null}
    </div>
  );
}
