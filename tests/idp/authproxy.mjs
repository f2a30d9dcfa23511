// A plain-HTTP reverse proxy that admits a request only when it carries a
// bearer token signed by one of the identity provider's keys, for the given
// audience (and issuer, when one is given), still within its lifetime. An
// admitted request goes to the upstream with its Authorization header
// removed; any other gets 401 with a JSON {"error","error_description"}.
//
// Usage: node authproxy.mjs --jwks <url> --audience <aud> --upstream <url>
//                           [--issuer <iss>] [--cacert <pem>] [--port <n>] [--host <addr>]
//   --jwks      the provider's JWKS URL, e.g. https://127.0.0.1:P/t1/discovery/v2.0/keys
//               (fetched at start and again when a token names an unknown key)
//   --cacert    CA certificate (PEM file) that signed the provider's TLS certificate
//   --upstream  base URL requests are forwarded to, e.g. http://127.0.0.1:9090
//   --port      listen port; 0 (the default) takes a free one; --host defaults to 127.0.0.1
// When ready it prints one line "PORT <n>" on stdout. It runs until killed.
// GET /-/authproxy/stats answers {"admitted": n, "refused": n, "subjects": {sub: n}}
// without a token: "subjects" counts the admitted requests per token subject.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import process from 'node:process';
import { parseArgs } from 'node:util';

import { createLocalJWKSet, errors, jwtVerify } from 'jose';

const { values: args } = parseArgs({
  options: {
    jwks: { type: 'string' },
    audience: { type: 'string' },
    upstream: { type: 'string' },
    issuer: { type: 'string' },
    cacert: { type: 'string' },
    port: { type: 'string', default: '0' },
    host: { type: 'string', default: '127.0.0.1' },
  },
});
for (const name of ['jwks', 'audience', 'upstream']) {
  if (!args[name]) {
    process.stderr.write(`authproxy: --${name} is required\n`);
    process.exit(2);
  }
}
const ca = args.cacert ? readFileSync(args.cacert) : undefined;
const upstream = new URL(args.upstream);
const stats = { admitted: 0, refused: 0, subjects: {} };

function fetchJWKS() {
  return new Promise((resolve, reject) => {
    const url = new URL(args.jwks);
    const get = url.protocol === 'https:' ? https.get : http.get;
    get(url, { ca }, (res) => {
      let body = '';
      res.on('data', (d) => {
        body += d;
      });
      res.on('end', () => {
        if (res.statusCode !== 200) reject(new Error(`JWKS answered ${res.statusCode}`));
        else resolve(createLocalJWKSet(JSON.parse(body)));
      });
    }).on('error', reject);
  });
}

let keys = await fetchJWKS();

async function verify(token) {
  const options = { audience: args.audience, issuer: args.issuer };
  try {
    return await jwtVerify(token, keys, options);
  } catch (err) {
    if (!(err instanceof errors.JWKSNoMatchingKey)) throw err;
    keys = await fetchJWKS();
    return jwtVerify(token, keys, options);
  }
}

function refuse(res, description) {
  stats.refused++;
  res.writeHead(401, {
    'content-type': 'application/json',
    'www-authenticate': `Bearer error="invalid_token", error_description="${description}"`,
  });
  res.end(JSON.stringify({ error: 'invalid_token', error_description: description }));
}

const server = http.createServer(async (req, res) => {
  if (req.url === '/-/authproxy/stats') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(stats));
    return;
  }
  const m = /^Bearer +(\S+)$/i.exec(req.headers.authorization ?? '');
  if (!m) {
    refuse(res, 'a bearer token is required');
    return;
  }
  let payload;
  try {
    ({ payload } = await verify(m[1]));
  } catch (err) {
    refuse(res, `token refused: ${err.code ?? err.message}`);
    return;
  }
  stats.admitted++;
  const sub = String(payload.sub ?? '');
  stats.subjects[sub] = (stats.subjects[sub] ?? 0) + 1;
  const headers = { ...req.headers, host: upstream.host };
  delete headers.authorization;
  const target = new URL(req.url, upstream);
  const out = (upstream.protocol === 'https:' ? https : http).request(
    target,
    { method: req.method, headers, ca },
    (up) => {
      res.writeHead(up.statusCode ?? 502, up.headers);
      up.pipe(res);
    },
  );
  out.on('error', (err) => {
    if (!res.headersSent) res.writeHead(502, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: 'bad_gateway', error_description: err.message }));
  });
  req.pipe(out);
});
server.listen(Number(args.port), args.host, () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
