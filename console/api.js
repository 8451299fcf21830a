// The server's JSON API as the console uses it.
//
// The token of the sign-in lives in this module's memory only, never in a
// cookie or in web storage: a reload or a closed tab signs out, and no other
// page of the origin can read it. A database account's token is renewed
// through POST /token a few minutes before it expires; signing out takes it
// back through POST /logout.

// The API's routes sit beside /console/, also behind a proxy that serves the
// server under a prefix.
const base = new URL('../', import.meta.url);

let token = null;
let claims = null;    // of `token`, decoded (the server checks them, not the console)
let renewal = null;   // the timer that renews `token`

const RENEW_BEFORE_MS = 5 * 60 * 1000;

export class ApiError extends Error {
  // `status` is the HTTP status, or 0 when the server could not be reached;
  // `data` the decoded body, if it was JSON.
  constructor(status, message, data = null) {
    super(message);
    this.status = status;
    this.data = data;
  }
}

async function call(method, path, { body, auth = true, signal } = {}) {
  const headers = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (auth) headers.Authorization = `Bearer ${token}`;
  let response;
  try {
    response = await fetch(new URL(path, base), {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      signal,
    });
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    throw new ApiError(0, 'The server cannot be reached.');
  }
  const text = await response.text();
  let data = null;
  try {
    data = text === '' ? null : JSON.parse(text);
  } catch {
    data = undefined;  // not JSON: the engine's own answers are plain text
  }
  if (!response.ok) {
    const message = data && typeof data.error === 'string'
      ? data.error
      : `${response.status} ${response.statusText}`.trim();
    throw new ApiError(response.status, message, data);
  }
  return { data, response };
}

function decode(text) {
  try {
    const part = text.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    const bytes = Uint8Array.from(atob(part), (c) => c.charCodeAt(0));
    return JSON.parse(new TextDecoder().decode(bytes));
  } catch {
    return {};
  }
}

// A database account's token carries its generation: only such a token can
// be renewed and logged out.
function fromDatabase() {
  return claims !== null && 'gen' in claims;
}

function adopt(newToken) {
  token = newToken;
  claims = decode(newToken);
  clearTimeout(renewal);
  renewal = null;
  if (fromDatabase() && typeof claims.exp === 'number') {
    const wait = Math.max(5000, claims.exp * 1000 - Date.now() - RENEW_BEFORE_MS);
    renewal = setTimeout(renew, wait);
  }
}

async function renew() {
  try {
    const { data } = await call('POST', 'token');
    adopt(data.token);
  } catch {
    // The next request meets the refusal, which ends the session.
  }
}

// The signed-in account: { name, role }, the role null for a token without
// one (the configured account's), which may do everything.
export function session() {
  if (claims === null) return null;
  return { name: String(claims.sub ?? ''), role: typeof claims.role === 'string' ? claims.role : null };
}

const RANK = { viewer: 0, operator: 1, admin: 2 };

// Whether the signed-in account's role allows what `needed` may do.
export function allows(needed) {
  const { role } = session() ?? {};
  if (role === null) return true;
  return role in RANK && RANK[role] >= RANK[needed];
}

export async function signIn(username, password) {
  const { data } = await call('POST', 'login', { body: { username, password }, auth: false });
  adopt(data.token);
  return session();
}

// Forgets the token; `logout` takes it back on the server first (a token
// the server already refused needs no logout).
export async function signOut({ logout = true } = {}) {
  const back = logout && fromDatabase();
  clearTimeout(renewal);
  renewal = null;
  if (back) {
    try {
      await call('POST', 'logout');
    } catch {
      // Forgotten here all the same; it expires within the hour.
    }
  }
  token = null;
  claims = null;
}

// The next page's query from a Link header (RFC 8288), exactly as the server
// wrote it ("?limit=...&after=..."), or null on the last page. Only its query
// is taken: the console asks its own base for it.
function nextQuery(link) {
  if (!link) return null;
  for (const part of link.split(',')) {
    const match = /^\s*<([^>]*)>(.*)$/.exec(part);
    if (match && /;\s*rel="?next"?(\s|;|$)/i.test(match[2])) {
      return new URL(match[1], base).search;
    }
  }
  return null;
}

// The query of a first page from its parameters (name, status_id, location,
// sort, limit, count): blanks as %20, not as URLSearchParams' "+", which a
// server may read as a plus.
export function firstQuery(parameters) {
  return `?${[...parameters].map(([name, value]) => `${name}=${encodeURIComponent(value)}`).join('&')}`;
}

// One page of devices for `query` (from firstQuery or a page's `next`).
// Resolves to { devices, next, total }: `next` the query of the following
// page or null, `total` the number of matching devices when the query asked
// for the count (count=true), else null. `signal` may abort the request,
// which then rejects with the AbortError.
export async function listDevices(query, { signal } = {}) {
  const { data, response } = await call('GET', `devices${query}`, { signal });
  const total = response.headers.get('X-Total-Count');
  return {
    devices: data ?? [],
    next: nextQuery(response.headers.get('Link')),
    total: total === null || !/^\d+$/.test(total) ? null : Number(total),
  };
}

// Each page of devices for `parameters`, from the first to the last, one at
// a time, so that the caller holds one page only.
export async function* devicePages(parameters, { signal } = {}) {
  let query = firstQuery(parameters);
  while (query !== null) {
    const page = await listDevices(query, { signal });
    yield page.devices;
    query = page.next;
  }
}

// What the console takes from the server's settings, without a token:
// { status_names: [four names] }.
export async function settings() {
  const response = await fetch(new URL('settings.json', import.meta.url), { cache: 'no-store' });
  if (!response.ok) throw new ApiError(response.status, `${response.status} ${response.statusText}`.trim());
  return response.json();
}

export async function getDevice(id) {
  return (await call('GET', `devices/${encodeURIComponent(id)}`)).data;
}

// Resolves to the new device's id.
export async function createDevice(fields) {
  return (await call('POST', 'devices', { body: fields })).data.id;
}

export async function updateDevice(id, fields) {
  await call('PUT', `devices/${encodeURIComponent(id)}`, { body: fields });
}

export async function deleteDevice(id) {
  await call('DELETE', `devices/${encodeURIComponent(id)}`);
}

// The accounts (admin only).
export async function listAccounts() {
  return (await call('GET', 'accounts')).data.accounts;
}

export async function createAccount(fields) {
  return (await call('POST', 'accounts', { body: fields })).data;
}

export async function updateAccount(name, fields) {
  return (await call('PUT', `accounts/${encodeURIComponent(name)}`, { body: fields })).data;
}

export async function deleteAccount(name) {
  await call('DELETE', `accounts/${encodeURIComponent(name)}`);
}

// The server's readiness: { ready, database, mqtt }, or null when the server
// has no readiness route.
export async function readiness() {
  try {
    const { data } = await call('GET', 'ready', { auth: false });
    return { ready: true, database: data.database, mqtt: data.mqtt };
  } catch (error) {
    if (error.status === 404) return null;
    if (error.status === 503 && error.data) {
      return { ready: false, database: error.data.database, mqtt: error.data.mqtt };
    }
    return { ready: false, unreachable: true, message: error.message };
  }
}
