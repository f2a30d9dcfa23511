// Gets one token with Microsoft's own @azure/identity, so that a test can
// record what it sends and compare it with the plugin's requests.
//
// Usage: node reference.mjs <config.json>
// Config (JSON):
//   {
//     "kind": "secret" | "certificate" | "managed" | "workload" | "obo",
//     "tenantId": "t1", "clientId": "app",
//     "secret": "...",                    // kinds "secret" and "obo"
//     "userAssertion": "...",             // kind "obo": the user's token
//     "certificatePath": "client.pem",    // kind "certificate": key and certificate, PEM
//     "tokenFilePath": "token.txt",       // kind "workload"
//     "managedClientId": "...",           // kind "managed": a user-assigned identity
//     "authorityHost": "https://127.0.0.1:P",
//     "scopes": ["https://prometheus.monitor.azure.com/.default"]
//   }
// Instance discovery is off; the test CA comes through NODE_EXTRA_CA_CERTS,
// and managed identity reads its endpoint from the environment
// (AZURE_POD_IDENTITY_AUTHORITY_HOST, IDENTITY_ENDPOINT, IDENTITY_HEADER).
// Prints one JSON line: {"token", "expiresOnTimestamp"} or {"error"}.
import { readFileSync } from 'node:fs';
import process from 'node:process';

import {
  ClientCertificateCredential,
  ClientSecretCredential,
  ManagedIdentityCredential,
  OnBehalfOfCredential,
  WorkloadIdentityCredential,
} from '@azure/identity';

const c = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const common = { authorityHost: c.authorityHost, disableInstanceDiscovery: true };

function credential() {
  switch (c.kind) {
    case 'secret':
      return new ClientSecretCredential(c.tenantId, c.clientId, c.secret, common);
    case 'certificate':
      return new ClientCertificateCredential(c.tenantId, c.clientId, { certificatePath: c.certificatePath }, common);
    case 'workload':
      return new WorkloadIdentityCredential({
        ...common,
        tenantId: c.tenantId,
        clientId: c.clientId,
        tokenFilePath: c.tokenFilePath,
      });
    case 'obo':
      return new OnBehalfOfCredential({
        ...common,
        tenantId: c.tenantId,
        clientId: c.clientId,
        clientSecret: c.secret,
        userAssertionToken: c.userAssertion,
      });
    case 'managed':
      return c.managedClientId ? new ManagedIdentityCredential(c.managedClientId) : new ManagedIdentityCredential();
    default:
      throw new Error(`unknown kind ${c.kind}`);
  }
}

try {
  const t = await credential().getToken(c.scopes);
  process.stdout.write(`${JSON.stringify({ token: t.token, expiresOnTimestamp: t.expiresOnTimestamp })}\n`);
} catch (err) {
  process.stdout.write(`${JSON.stringify({ error: String(err?.message ?? err) })}\n`);
}
process.exit(0);
