// A strict, Entra ID-shaped token endpoint for tests and the demo:
// oidc-provider behind a small HTTPS front that routes
//   POST /{tenant}/oauth2/v2.0/token       client_credentials grant
//   GET  /{tenant}/discovery/v2.0/keys     the tenant's signing keys (JWKS)
//   GET  /{tenant}/v2.0/.well-known/openid-configuration   Entra-shaped metadata
// to one provider per tenant. Clients authenticate with client_secret_post or
// private_key_jwt; an assertion must carry typ "JWT", an x5t#S256 equal to the
// registered certificate's, aud equal to the token endpoint URL exactly,
// sub = iss = the client ID, nbf, exp and a jti never seen before. The scope
// "<resource>/.default" selects the resource; the answer is a signed JWT
// access token (RS256, aud = resource, iss = https://<host>/<tenant>/v2.0).
//
// Usage: node idp.mjs <config.json>
// Config (JSON):
//   {
//     "tlsCert": "server.pem", "tlsKey": "server.key",  // required (PEM paths)
//     "host": "127.0.0.1",                               // listen address
//     "port": 0,                                         // 0: a free port
//     "resources": ["https://prometheus.monitor.azure.com"],
//     "accessTokenTTL": 3600,                            // seconds
//     "requestLog": "requests.jsonl",                    // optional
//     "logTokens": false,                                // also log each access token issued
//     "signingKey": "signing.key",                       // RSA PEM; optional, made when absent
//     "clients": [
//       {"tenant": "t1", "clientId": "a", "secret": "s"},
//       {"tenant": "t1", "clientId": "b", "certificate": "client.pem"}
//     ]
//   }
// When ready it prints one line "PORT <n>" on stdout. Every token request
// appends one JSON line {tenant, clientId, scope, ok, error} to requestLog;
// an issued token adds its "exp" (epoch seconds) and, with logTokens, the
// token itself, so that tests can wait for its renewal window and look for
// it where it must never appear.
// It runs until killed.
import { createHash, createPrivateKey, generateKeyPairSync, randomBytes, X509Certificate } from 'node:crypto';
import { appendFileSync, readFileSync } from 'node:fs';
import https from 'node:https';
import process from 'node:process';

import Provider, { errors } from 'oidc-provider';

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const resources = new Set(config.resources ?? []);
const ttl = config.accessTokenTTL ?? 3600;

function log(entry) {
  if (config.requestLog) appendFileSync(config.requestLog, `${JSON.stringify(entry)}\n`);
}

// One RSA signing key for every tenant's access tokens. Tests pass one in:
// generating it here now and then stalls for minutes on some machines.
const privateKey = config.signingKey
  ? createPrivateKey(readFileSync(config.signingKey))
  : generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey;
const signingKey = { ...privateKey.export({ format: 'jwk' }), kid: 'idp-1', use: 'sig', alg: 'RS256' };

function clientMetadata(c) {
  const common = {
    client_id: c.clientId,
    grant_types: ['client_credentials'],
    response_types: [],
    redirect_uris: [],
  };
  if (c.secret !== undefined) {
    return { ...common, client_secret: c.secret, token_endpoint_auth_method: 'client_secret_post' };
  }
  const cert = new X509Certificate(readFileSync(c.certificate));
  const jwk = cert.publicKey.export({ format: 'jwk' });
  return {
    ...common,
    token_endpoint_auth_method: 'private_key_jwt',
    token_endpoint_auth_signing_alg: 'PS256',
    jwks: { keys: [jwk] },
    x5t_s256: createHash('sha256').update(cert.raw).digest('base64url'),
  };
}

function resourceOf(scope) {
  const scopes = (scope ?? '').split(' ').filter(Boolean);
  if (scopes.length !== 1 || !scopes[0].endsWith('/.default')) return undefined;
  return scopes[0].slice(0, -'/.default'.length);
}

function makeProvider(origin, tenant, clients) {
  const provider = new Provider(`${origin}/${tenant}/v2.0`, {
    clients: clients.map(clientMetadata),
    jwks: { keys: [signingKey] },
    cookies: { keys: [randomBytes(16).toString('hex')] },
    routes: { token: `/${tenant}/oauth2/v2.0/token`, jwks: `/${tenant}/discovery/v2.0/keys` },
    clientAuthMethods: ['client_secret_post', 'private_key_jwt'],
    clientAuthSigningAlgValues: ['PS256'],
    extraClientMetadata: { properties: ['x5t_s256'] },
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: (ctx) => resourceOf(ctx.oidc.params.scope),
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, resource) => {
          if (!resources.has(resource)) throw new errors.InvalidTarget(`unknown resource ${resource}`);
          return {
            scope: `${resource}/.default`,
            audience: resource,
            accessTokenTTL: ttl,
            accessTokenFormat: 'jwt',
            jwt: { sign: { alg: 'RS256' } },
          };
        },
      },
    },
    async assertJwtClientAuthClaimsAndHeader(ctx, claims, header, client) {
      const fail = (why) => {
        throw new errors.InvalidClientAuth(why);
      };
      if (header.typ !== 'JWT') fail('typ must be JWT');
      if (!client.x5t_s256 || header['x5t#S256'] !== client.x5t_s256) fail('x5t#S256 does not match the certificate');
      if (claims.aud !== ctx.oidc.urlFor('token')) fail('aud must be the token endpoint URL');
      if (claims.sub !== claims.iss) fail('sub must equal iss');
      if (typeof claims.nbf !== 'number') fail('nbf is required');
    },
  });
  provider.on('grant.success', (ctx) => {
    const entry = { tenant, clientId: ctx.oidc.client?.clientId, scope: ctx.oidc.params?.scope, ok: true };
    const token = ctx.body?.access_token;
    if (typeof token === 'string') {
      try {
        entry.exp = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('utf8')).exp;
      } catch {
        // not a JWT: no expiry to report
      }
      if (config.logTokens) entry.accessToken = token;
    }
    log(entry);
  });
  provider.on('grant.error', (ctx, err) => {
    log({
      tenant,
      clientId: ctx.oidc.client?.clientId ?? ctx.oidc.params?.client_id,
      scope: ctx.oidc.params?.scope,
      ok: false,
      error: err.error,
      detail: err.error_detail,
    });
  });
  return provider;
}

const server = https.createServer({ cert: readFileSync(config.tlsCert), key: readFileSync(config.tlsKey) });
server.listen(config.port ?? 0, config.host ?? '127.0.0.1', () => {
  const { port } = server.address();
  const origin = `https://${config.host ?? '127.0.0.1'}:${port}`;
  const byTenant = new Map();
  for (const c of config.clients ?? []) {
    if (!byTenant.has(c.tenant)) byTenant.set(c.tenant, []);
    byTenant.get(c.tenant).push(c);
  }
  const handlers = new Map();
  for (const [tenant, clients] of byTenant) handlers.set(tenant, makeProvider(origin, tenant, clients).callback());
  server.on('request', (req, res) => {
    const tenant = decodeURIComponent((req.url ?? '').split('/')[1] ?? '');
    const handler = handlers.get(tenant);
    if (!handler) {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: 'invalid_tenant', error_description: 'unknown tenant' }));
      return;
    }
    // Entra-shaped metadata, for clients that read it before their first
    // token request (Microsoft's libraries do; the plugin does not).
    if (req.method === 'GET' && (req.url ?? '').split('?')[0] === `/${tenant}/v2.0/.well-known/openid-configuration`) {
      const base = `${origin}/${tenant}`;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(
        JSON.stringify({
          issuer: `${base}/v2.0`,
          token_endpoint: `${base}/oauth2/v2.0/token`,
          authorization_endpoint: `${base}/oauth2/v2.0/authorize`,
          end_session_endpoint: `${base}/oauth2/v2.0/logout`,
          jwks_uri: `${base}/discovery/v2.0/keys`,
          token_endpoint_auth_methods_supported: ['client_secret_post', 'private_key_jwt'],
        }),
      );
      return;
    }
    handler(req, res);
  });
  process.stdout.write(`PORT ${port}\n`);
});
