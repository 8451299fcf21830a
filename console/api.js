// The server's JSON API as the console uses it.
//
// The token of the sign-in lives in this module's memory only, never in a
// cookie or in web storage: a reload or a closed tab signs out, and no other
// page of the origin can read it.

// The API's routes sit beside /console/, also behind a proxy that serves the
// server under a prefix.
const base = new URL('../', import.meta.url);

let token = null;

export class ApiError extends Error {
  // `status` is the HTTP status, or 0 when the server could not be reached;
  // `data` the decoded body, if it was JSON.
  constructor(status, message, data = null) {
    super(message);
    this.status = status;
    this.data = data;
  }
}

async function call(method, path, { body, auth = true } = {}) {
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
    });
  } catch {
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

export async function signIn(username, password) {
  const { data } = await call('POST', 'login', { body: { username, password }, auth: false });
  token = data.token;
}

export function signOut() {
  token = null;
}

// The next page's query from a Link header (RFC 8288), or null on the last
// page. Only its query is taken: the console asks its own base for it.
function nextQuery(link) {
  if (!link) return null;
  for (const part of link.split(',')) {
    const match = /^\s*<([^>]*)>(.*)$/.exec(part);
    if (match && /;\s*rel="?next"?(\s|;|$)/i.test(match[2])) {
      return new URL(match[1], base).searchParams;
    }
  }
  return null;
}

// One page of devices. `query` is a URLSearchParams with limit, after,
// status_id and location as wanted. Resolves to { devices, next }, `next`
// being the query of the following page or null.
export async function listDevices(query) {
  // Blanks as %20, not as URLSearchParams' "+", which a server may read as a plus.
  const text = [...query].map(([name, value]) => `${name}=${encodeURIComponent(value)}`).join('&');
  const { data, response } = await call('GET', `devices?${text}`);
  return { devices: data ?? [], next: nextQuery(response.headers.get('Link')) };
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
