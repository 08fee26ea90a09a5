// The OAuth2 authorization server the tests sign in at: a certified OpenID provider library with
// the settings of a mail provider's sign-in for desktop programs (RFC 8252): one public native
// client that must use PKCE with S256 and a loopback redirect on any port, refresh tokens for
// offline_access, token introspection for the mail server and revocation.
//
// Usage: node provider.mjs CONFIG.json
// The configuration (written by tests/support/oauth_provider.cpp):
//   { "accessTokenLifetime": 3600,          seconds
//     "refreshTokenLifetime": 86400,        seconds
//     "nativeClient": "pop3desk-tests",     the program's client ID (public, no secret)
//     "introspectionClient": "dovecot",     the mail server's client ID ...
//     "introspectionSecret": "...",         ... and secret, for the introspection endpoint only
//     "resource": "urn:pop3desk:pop3",      the mail server as a resource ...
//     "scope": "pop",                       ... and the scope it grants
//     "user": "alice", "password": "...",   the one account: sub = user
//     "clientSecret": "...",                optional: the native client has this secret and
//                                           must send it with every token request, a refresh
//                                           and a revocation included (as Google's desktop
//                                           clients must)
//     "tokenContentType": "text/plain" }    optional: the label of the token endpoint's answers,
//                                           whatever they hold (as some providers send them)
// It listens on 127.0.0.1 on a free port and prints "listening PORT" once it serves. The endpoints
// are /auth, /token, /token/introspection and /token/revocation. Nothing it prints holds a token.
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const major = Number(process.versions.node.split('.')[0]);
if (major < 18) {
  console.error(`the test OAuth2 provider needs Node.js 18 or later; this is ${process.version}`);
  process.exit(2);
}
const { default: Provider } = await import('oidc-provider');

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));

const html = (body) => `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Sign in</title></head><body>${body}</body></html>`;
const escape = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function readForm(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(new URLSearchParams(Buffer.concat(chunks).toString('utf8'))));
    req.on('error', reject);
  });
}

function send(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(body);
}

const signingKey = generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });

const resourceServer = {
  scope: config.scope,
  audience: config.resource,
  accessTokenTTL: config.accessTokenLifetime,
  accessTokenFormat: 'opaque',
};

const configuration = {
  clients: [
    {
      client_id: config.nativeClient,
      application_type: 'native',
      ...(config.clientSecret
        ? { client_secret: config.clientSecret, token_endpoint_auth_method: 'client_secret_post' }
        : { token_endpoint_auth_method: 'none' }),
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      // RFC 8252 section 7.3: for a loopback redirect the port is not compared.
      redirect_uris: ['http://127.0.0.1/'],
    },
    {
      client_id: config.introspectionClient,
      client_secret: config.introspectionSecret,
      grant_types: [],
      response_types: [],
      redirect_uris: [],
    },
  ],
  pkce: { methods: ['S256'], required: () => true },
  scopes: ['openid', 'offline_access', config.scope],
  cookies: { keys: [randomBytes(32).toString('hex')] },
  jwks: { keys: [signingKey] },
  features: {
    devInteractions: { enabled: false },
    introspection: {
      enabled: true,
      // Only the mail server may ask what a token is worth.
      allowedPolicy: async (ctx, client) => client.clientId === config.introspectionClient,
    },
    revocation: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: async () => config.resource,
      useGrantedResource: async () => true,
      getResourceServerInfo: async (ctx, indicator) => {
        if (indicator !== config.resource) throw new Error(`unknown resource ${indicator}`);
        return resourceServer;
      },
    },
  },
  issueRefreshToken: async (ctx, client, code) => client.grantTypeAllowed('refresh_token') && code.scopes.has('offline_access'),
  ttl: {
    AccessToken: config.accessTokenLifetime,
    RefreshToken: config.refreshTokenLifetime,
    AuthorizationCode: 60,
    Interaction: 600,
    Session: 600,
    Grant: config.refreshTokenLifetime,
    IdToken: 600,
  },
  findAccount: async (ctx, sub) => (sub === config.user ? { accountId: sub, claims: async () => ({ sub }) } : undefined),
  interactions: { url: async (ctx, interaction) => `/interaction/${interaction.uid}` },
  renderError: async (ctx, out) => {
    ctx.type = 'html';
    ctx.body = html(`<h1>error</h1><p id="error">${escape(out.error)}</p><p id="error_description">${escape(out.error_description)}</p>`);
  },
};

// The pages a person sees at the provider: a login form, then the consent form with "Allow" and
// "Deny". Their forms post to /interaction/UID/login, /confirm and /abort.
async function interaction(provider, req, res, uid, action) {
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid) return send(res, 400, html('<p>wrong interaction</p>'));
  const { prompt, params } = details;
  if (req.method === 'GET' && !action) {
    if (prompt.name === 'login') {
      return send(res, 200, html(`<h1>Sign in to ${escape(params.client_id)}</h1>
<form method="post" action="/interaction/${uid}/login">
<input name="login" value="${escape(params.login_hint ?? '')}"><input name="password" type="password">
<button type="submit">Sign in</button></form>`));
    }
    return send(res, 200, html(`<h1>${escape(params.client_id)} asks for: ${escape(params.scope)}</h1>
<form method="post" action="/interaction/${uid}/confirm"><button type="submit">Allow</button></form>
<form method="post" action="/interaction/${uid}/abort"><button type="submit">Deny</button></form>`));
  }
  if (req.method !== 'POST') return send(res, 405, html('<p>method not allowed</p>'));
  const form = await readForm(req);
  if (action === 'login') {
    if (form.get('login') !== config.user || form.get('password') !== config.password) {
      return send(res, 401, html('<p id="error">wrong user name or password</p>'));
    }
    return provider.interactionFinished(req, res, { login: { accountId: config.user } }, { mergeWithLastSubmission: false });
  }
  if (action === 'confirm') {
    const { accountId } = details.session;
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId, clientId: params.client_id });
    const missing = prompt.details;
    if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
    if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
    for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes ?? {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    const grantId = await grant.save();
    return provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  }
  if (action === 'abort') {
    return provider.interactionFinished(req, res, {
      error: 'access_denied',
      error_description: 'End-User aborted interaction',
    }, { mergeWithLastSubmission: false });
  }
  return send(res, 404, html('<p>no such page</p>'));
}

const server = createServer();
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const provider = new Provider(`http://127.0.0.1:${port}`, configuration);
  const handle = provider.callback();
  server.on('request', (req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (path === '/token' && config.tokenContentType) {
      const setHeader = res.setHeader.bind(res);
      res.setHeader = (name, value) => setHeader(name,
        String(name).toLowerCase() === 'content-type' ? config.tokenContentType : value);
    }
    const match = path.match(/^\/interaction\/([^/]+)(?:\/(login|confirm|abort))?$/);
    if (!match) return handle(req, res);
    return interaction(provider, req, res, match[1], match[2]).catch((error) => {
      send(res, 400, html(`<p id="error">${escape(error.name)}: ${escape(error.message)}</p>`));
    });
  });
  console.log(`listening ${port}`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
