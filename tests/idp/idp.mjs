// A strict, Entra ID-shaped token endpoint for tests and the demo:
// oidc-provider behind a small HTTPS front that routes
//   POST /{tenant}/oauth2/v2.0/token       client_credentials and on-behalf-of grants
//   GET  /{tenant}/discovery/v2.0/keys     the tenant's signing keys (JWKS)
//   GET  /{tenant}/v2.0/.well-known/openid-configuration   Entra-shaped metadata
// to one provider per tenant. Clients authenticate with client_secret_post or
// private_key_jwt; an assertion must carry typ "JWT", an x5t#S256 equal to the
// registered certificate's, aud equal to the token endpoint URL exactly,
// sub = iss = the client ID, nbf, exp and a jti never seen before. The scope
// "<resource>/.default" selects the resource; the answer is a signed JWT
// access token (RS256, aud = resource, iss = https://<host>/<tenant>/v2.0).
//
// On-behalf-of (grant_type urn:ietf:params:oauth:grant-type:jwt-bearer,
// requested_token_use=on_behalf_of): after the client's authentication, the
// "assertion" must be an ID token this provider signed for the tenant, still
// within its lifetime, with aud = the authenticated client and a subject;
// the access token then names that user (sub, preferred_username) instead of
// the client.
//
// TEST ONLY, with "testOnlyIdTokens": true in the config:
//   POST /{tenant}/test-only/id-token   {"sub": "...", "aud": "<client id>", "ttl": <seconds>}
// answers {"id_token": "..."}: an ID token signed by this provider, as a
// sign-in would have given the host. Never enable it anywhere else.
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
//     "testOnlyIdTokens": false,                         // the test-only ID token route above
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

import { importJWK, jwtVerify, SignJWT } from 'jose';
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
const { d, p, q, dp, dq, qi, ...publicJWK } = signingKey;
const signer = await importJWK(signingKey, 'RS256');
const verifier = await importJWK(publicJWK, 'RS256');

const OBO_GRANT = 'urn:ietf:params:oauth:grant-type:jwt-bearer';

function sign(claims, ttlSeconds) {
  return new SignJWT(claims)
    .setProtectedHeader({ alg: 'RS256', typ: 'JWT', kid: signingKey.kid })
    .setIssuedAt()
    .setNotBefore('0s')
    .setExpirationTime(Math.floor(Date.now() / 1000) + ttlSeconds)
    .setJti(randomBytes(12).toString('hex'))
    .sign(signer);
}

function clientMetadata(c) {
  const common = {
    client_id: c.clientId,
    grant_types: ['client_credentials', OBO_GRANT],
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
  const issuer = `${origin}/${tenant}/v2.0`;
  provider.registerGrantType(
    OBO_GRANT,
    async (ctx) => {
      const { client, params } = ctx.oidc;
      if (params.requested_token_use !== 'on_behalf_of') {
        throw new errors.InvalidRequest("requested_token_use must be 'on_behalf_of'");
      }
      if (!params.assertion) throw new errors.InvalidRequest('assertion is required');
      let claims;
      try {
        ({ payload: claims } = await jwtVerify(params.assertion, verifier, {
          issuer,
          audience: client.clientId,
          requiredClaims: ['sub', 'exp'],
        }));
      } catch (err) {
        throw new errors.InvalidGrant(`assertion refused: ${err.code ?? 'invalid'}`);
      }
      const resource = resourceOf(params.scope);
      if (!resource || !resources.has(resource)) throw new errors.InvalidScope('unknown scope', params.scope);
      const accessToken = await sign(
        { aud: resource, iss: issuer, sub: claims.sub, preferred_username: claims.preferred_username ?? claims.sub, azp: client.clientId },
        ttl,
      );
      ctx.body = { token_type: 'Bearer', access_token: accessToken, expires_in: ttl, ext_expires_in: ttl, scope: params.scope };
    },
    new Set(['assertion', 'requested_token_use', 'scope']),
  );
  provider.on('grant.success', (ctx) => {
    const entry = { tenant, clientId: ctx.oidc.client?.clientId, scope: ctx.oidc.params?.scope, ok: true };
    entry.grant = ctx.oidc.params?.grant_type;
    entry.cookie = ctx.get('cookie') !== '';
    const token = ctx.body?.access_token;
    if (typeof token === 'string') {
      try {
        const payload = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('utf8'));
        entry.exp = payload.exp;
        entry.sub = payload.sub;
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
    if (config.testOnlyIdTokens && req.method === 'POST' && req.url === `/${encodeURIComponent(tenant)}/test-only/id-token`) {
      let body = '';
      req.on('data', (chunk) => {
        body += chunk;
      });
      req.on('end', async () => {
        const { sub, aud, ttl: idTTL = 3600 } = JSON.parse(body);
        const idToken = await sign({ iss: `${origin}/${tenant}/v2.0`, aud, sub, preferred_username: sub, tid: tenant }, idTTL);
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ id_token: idToken }));
      });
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
