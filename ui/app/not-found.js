import Link from 'next/link';

// The page for every path the gateway does not know.
export default function NotFound() {
  return (
    <div className="panel">
      <h1>Page not found</h1>
      <p className="muted">This gateway has no page at that address.</p>
      <p>
        <Link href="/">Back to the dashboard</Link>
      </p>
    </div>
  );
}
