// The views are exported as static files that the gateway carries and serves from its own origin.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

const here = new URL('.', import.meta.url).pathname;

// The build's identifier from the sources, so that the same sources export the same files (and the
// program that carries them builds from its compiler cache).
function sourceHash() {
  const hash = createHash('sha256');
  const visit = (rel) => {
    const abs = join(here, rel);
    let st;
    try {
      st = statSync(abs);
    } catch {
      return;
    }
    if (st.isDirectory()) {
      for (const name of readdirSync(abs).sort()) visit(join(rel, name));
      return;
    }
    hash.update(rel);
    hash.update('\0');
    hash.update(readFileSync(abs));
    hash.update('\0');
  };
  for (const rel of ['app', 'components', 'lib', 'public', 'package-lock.json', 'next.config.mjs']) visit(rel);
  return hash.digest('hex').slice(0, 20);
}

/** @type {import('next').NextConfig} */
const nextConfig = {
  output: 'export',
  images: { unoptimized: true },
  trailingSlash: false,
  reactStrictMode: true,
  poweredByHeader: false,
  generateBuildId: async () => sourceHash(),
};

export default nextConfig;
