// The OpenID provider the sign-in tests start: discovery, dynamic client
// registration, PKCE, the device flow, refresh tokens and introspection,
// served over HTTPS on 127.0.0.1 with the test's own certificate. Its
// development login and consent pages take any user name, so that a test can
// play the browser with plain HTTP requests.
//
//   node provider.js PORT CERT KEY ACCESS_TOKEN_SECONDS INTROSPECTING_CLIENT SECRET
//
// Prints "ready" once it listens, and a line for each answer of its token
// endpoint ("token request grant_type=refresh_token status=200"), so that a
// test can count refreshes.
import fs from 'node:fs';
import https from 'node:https';
import Provider from 'oidc-provider';

const [port, certFile, keyFile, accessSeconds, rsClient, rsSecret] = process.argv.slice(2);
const issuer = `https://127.0.0.1:${port}`;

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: rsClient,
      client_secret: rsSecret,
      grant_types: [],
      response_types: [],
      redirect_uris: [],
      token_endpoint_auth_method: 'client_secret_post',
    },
  ],
  features: {
    devInteractions: { enabled: true },
    registration: { enabled: true },
    deviceFlow: { enabled: true },
    introspection: { enabled: true },
    revocation: { enabled: true },
  },
  pkce: { methods: ['S256'], required: () => true },
  scopes: ['openid', 'offline_access'],
  ttl: {
    AccessToken: Number(accessSeconds),
    RefreshToken: 24 * 3600,
    DeviceCode: 600,
    Interaction: 600,
    Grant: 24 * 3600,
    Session: 24 * 3600,
  },
  // A native client on loopback: any port (RFC 8252 section 7.3).
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
  issueRefreshToken: async (ctx, client, code) =>
    client.grantTypeAllowed('refresh_token') && code.scopes.has('offline_access'),
  rotateRefreshToken: true,
  loadExistingGrant: async (ctx) => {
    const grantId = ctx.oidc.result?.consent?.grantId || ctx.oidc.session.grantIdFor(ctx.oidc.client.clientId);
    return grantId ? ctx.oidc.provider.Grant.find(grantId) : undefined;
  },
});
provider.proxy = false;
provider.use(async (ctx, next) => {
  await next();
  if (ctx.method === 'POST' && ctx.path === '/token') {
    const grant = String(ctx.oidc?.params?.grant_type ?? '').replace(/[^\w:.-]/g, '?');
    console.log(`token request grant_type=${grant} status=${ctx.status}`);
  }
});

https
  .createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, provider.callback())
  .listen(Number(port), '127.0.0.1', () => console.log('ready'));
