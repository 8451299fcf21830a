// The console: sign-in, the device list page by page with its filters, a
// device's details, the forms that create, edit and delete devices, and for
// admins the accounts page. The API's error texts are shown next to the
// field or action they concern. What the signed-in role may not do is
// hidden; the API refuses it all the same (403), and that text is shown.
import * as api from './api.js';
import { busy, byId, el, show, time } from './dom.js';

// The device form: JSON key, the field's name in the API's validation
// messages, and its input.
const FIELDS = [
  { key: 'name', field: 'Name', input: 'device-name' },
  { key: 'description', field: 'Description', input: 'device-description' },
  { key: 'location', field: 'Location', input: 'device-location' },
  { key: 'status_id', field: 'StatusID', input: 'device-status' },
];

// The list's query parameters and their inputs.
const FILTERS = { status_id: 'filter-status', location: 'filter-location', limit: 'filter-limit' };

const READINESS_EVERY_MS = 15000;

const state = {
  pages: [],       // { query, first } of each page up to the shown one; first counts from 1
  next: null,      // the query of the page after the shown one
  loads: 0,        // the newest list request; older answers are dropped
  device: null,    // the device in the details panel
  editing: null,   // the device in the form; null while creating one
  opener: null,    // what gets the focus back when a panel closes
  resume: null,    // a form left open when the token was refused: { form, editing, values }
  account: null,   // the account in the account form; null while creating one
};

// ---- Errors

// A refused token (expired after an hour, or a new server key) ends the
// session; any other failure is shown in `node`.
function report(error, node) {
  if (error.status === 401) {
    keepOpenForm();
    signOut(`Your session has ended (${error.message}). Please sign in again.`, false);
    return;
  }
  show(node, error.message);
}

// The open form's values, to be given back after the next sign-in.
function keepOpenForm() {
  for (const form of ['device-form', 'account-form']) {
    const node = byId(form);
    const open = form === 'device-form' ? !byId('editor').hidden : !node.hidden;
    if (!open) continue;
    const values = [...node.elements]
      .filter((input) => input.id && input.tagName !== 'BUTTON')
      .map((input) => [input.id, input.type === 'checkbox' ? input.checked : input.value]);
    const editing = form === 'device-form' ? state.editing : state.account;
    state.resume = { form, editing, values };
  }
}

function resumeForm() {
  const resume = state.resume;
  state.resume = null;
  if (!resume) return;
  if (resume.form === 'device-form') {
    openEditor(resume.editing);
  } else {
    showAccounts();
    openAccountForm(resume.editing);
  }
  for (const [id, value] of resume.values) {
    const input = byId(id);
    if (input.type === 'checkbox') input.checked = value;
    else input.value = value;
  }
}

// Hides what the signed-in role may not do.
function applyRole() {
  for (const node of document.querySelectorAll('[data-needs]')) {
    node.hidden = !api.allows(node.dataset.needs);
  }
}

function notify(message) {
  show(byId('notice'), message);
}

// ---- Sign-in and sign-out

byId('sign-in-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const error = byId('sign-in-error');
  show(error, '');
  const username = byId('username').value;
  const password = byId('password');
  try {
    await busy(byId('sign-in-button'), byId('sign-in'), () => api.signIn(username, password.value));
  } catch (e) {
    show(error, e.message);
    password.focus();
    password.select();
    return;
  }
  password.value = '';
  const session = api.session();
  byId('account-name').textContent = session.name;
  byId('account-role').textContent = session.role === null ? '(configured account)' : `(${session.role})`;
  applyRole();
  byId('account').hidden = false;
  byId('sign-in').hidden = true;
  byId('workspace').hidden = false;
  notify('');
  byId('devices-title').focus();
  await loadFirstPage();
  resumeForm();
});

function signOut(message, logout = true) {
  api.signOut({ logout });
  state.loads += 1;
  state.pages = [];
  state.device = null;
  byId('device-rows').replaceChildren();
  byId('details-list').replaceChildren();
  byId('account-rows').replaceChildren();
  closePanels();
  byId('account-form').hidden = true;
  byId('accounts').hidden = true;
  byId('show-devices').hidden = true;
  byId('workspace').hidden = true;
  byId('account').hidden = true;
  byId('sign-in').hidden = false;
  show(byId('sign-in-error'), message);
  byId('username').focus();
}

byId('sign-out').addEventListener('click', () => signOut(''));

// ---- The list

function filterQuery() {
  const query = new URLSearchParams();
  for (const [name, id] of Object.entries(FILTERS)) {
    const value = byId(id).value;
    if (value !== '') query.set(name, value);
  }
  return query;
}

function filtered(query) {
  return query.has('status_id') || query.has('location');
}

async function loadFirstPage() {
  state.pages = [{ query: filterQuery(), first: 1 }];
  await loadPage();
}

function row(device) {
  const open = el('button', { type: 'button', class: 'link' },
    device.name.trim() === '' ? '(unnamed)' : device.name);
  open.addEventListener('click', () => openDetails(device.id, open));
  return el('tr', { 'data-id': device.id },
    el('th', { scope: 'row', 'data-label': 'Name' }, open),
    el('td', { 'data-label': 'Location' }, device.location),
    el('td', { 'data-label': 'Status' }, device.status_id),
    el('td', { 'data-label': 'Description', class: 'description' }, device.description),
    el('td', { 'data-label': 'Updated' }, time(device.updated_at)));
}

async function loadPage() {
  const ticket = ++state.loads;
  const { query, first } = state.pages.at(-1);
  const listState = byId('list-state');
  const region = byId('devices');
  show(byId('list-error'), '');
  for (const id of Object.values(FILTERS)) show(byId(`${id}-error`), '');
  listState.textContent = 'Loading devices…';
  region.setAttribute('aria-busy', 'true');
  for (const id of ['first-page', 'prev-page', 'next-page']) byId(id).disabled = true;
  let page;
  try {
    page = await api.listDevices(query);
  } catch (error) {
    if (ticket !== state.loads) return;
    listState.textContent = '';
    region.removeAttribute('aria-busy');
    const parameter = /^invalid query parameter: (\w+)$/.exec(error.message);
    if (parameter && FILTERS[parameter[1]]) {
      show(byId(`${FILTERS[parameter[1]]}-error`), error.message);
    } else {
      report(error, byId('list-error'));
    }
    return;
  }
  if (ticket !== state.loads) return;
  region.removeAttribute('aria-busy');
  const { devices, next } = page;
  if (devices.length === 0 && state.pages.length > 1) {
    // The last rows of a later page were deleted: show the page before it.
    state.pages.pop();
    await loadPage();
    return;
  }
  state.next = next;
  byId('device-rows').replaceChildren(...devices.map(row));
  byId('table-wrap').hidden = devices.length === 0;
  if (devices.length === 0) {
    listState.textContent = filtered(query)
      ? 'No device matches these filters.'
      : 'No devices yet. Create the first one with “New device”.';
  } else {
    listState.textContent = '';
  }
  const last = first + devices.length - 1;
  byId('page-label').textContent = devices.length === 0
    ? ''
    : `Page ${state.pages.length} · devices ${first}–${last}`;
  // One page only: no pager.
  byId('pager').hidden = state.pages.length === 1 && next === null;
  byId('first-page').disabled = state.pages.length === 1;
  byId('prev-page').disabled = state.pages.length === 1;
  byId('next-page').disabled = next === null;
}

// A pager button may be disabled by the page it loads: the focus then goes
// to the list's heading instead of getting lost.
async function turnPage(change) {
  notify('');
  change();
  await loadPage();
  if (document.activeElement === null || document.activeElement === document.body ||
      document.activeElement.disabled) {
    byId('devices-title').focus();
  }
}

byId('next-page').addEventListener('click', () => turnPage(() => {
  const shown = byId('device-rows').children.length;
  state.pages.push({ query: state.next, first: state.pages.at(-1).first + shown });
}));
byId('prev-page').addEventListener('click', () => turnPage(() => state.pages.pop()));
byId('first-page').addEventListener('click', () => turnPage(() => state.pages.splice(1)));

byId('filters').addEventListener('submit', (event) => {
  event.preventDefault();
  notify('');
  loadFirstPage();
});
byId('clear-filters').addEventListener('click', (event) => {
  event.preventDefault();
  notify('');
  byId('filters').reset();
  loadFirstPage();
});

// ---- Panels

function closePanels() {
  byId('details').hidden = true;
  byId('editor').hidden = true;
}

function returnFocus() {
  const target = state.opener && state.opener.isConnected ? state.opener : byId('devices-title');
  target.focus();
}

document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape' || (byId('details').hidden && byId('editor').hidden)) return;
  closePanels();
  returnFocus();
});

// ---- Details

function detail(term, value) {
  return [el('dt', {}, term), el('dd', {}, value)];
}

async function openDetails(id, opener) {
  if (opener) state.opener = opener;
  byId('editor').hidden = true;
  byId('details').hidden = false;
  byId('delete-confirm').hidden = true;
  byId('details-actions').hidden = true;
  byId('details-list').replaceChildren();
  show(byId('details-error'), '');
  byId('details-title').textContent = 'Device';
  byId('details-title').focus();
  const detailsState = byId('details-state');
  detailsState.textContent = 'Loading device…';
  let device;
  try {
    device = await api.getDevice(id);
  } catch (error) {
    detailsState.textContent = '';
    report(error, byId('details-error'));
    return;
  }
  detailsState.textContent = '';
  state.device = device;
  byId('details-title').textContent = device.name.trim() === '' ? '(unnamed)' : device.name;
  byId('details-list').replaceChildren(
    ...detail('Id', el('code', {}, device.id)),
    ...detail('Name', device.name),
    ...detail('Description', device.description),
    ...detail('Location', device.location),
    ...detail('Status', device.status_id),
    ...detail('Created', time(device.created_at)),
    ...detail('Updated', time(device.updated_at)));
  byId('details-actions').hidden = false;
}

byId('close-details').addEventListener('click', () => {
  closePanels();
  returnFocus();
});

byId('edit-device').addEventListener('click', () => openEditor(state.device));

byId('delete-device').addEventListener('click', () => {
  show(byId('delete-error'), '');
  byId('delete-confirm').hidden = false;
  byId('delete-no').focus();
});

byId('delete-no').addEventListener('click', () => {
  byId('delete-confirm').hidden = true;
  byId('delete-device').focus();
});

byId('delete-yes').addEventListener('click', async () => {
  const error = byId('delete-error');
  show(error, '');
  try {
    await busy(byId('delete-yes'), byId('details'), () => api.deleteDevice(state.device.id));
  } catch (e) {
    report(e, error);
    return;
  }
  notify(`Device “${state.device.name}” deleted.`);
  state.device = null;
  closePanels();
  byId('devices-title').focus();
  await loadPage();
});

// ---- The device form

function openEditor(device) {
  notify('');
  state.editing = device;
  byId('details').hidden = true;
  byId('editor').hidden = false;
  byId('editor-title').textContent = device ? 'Edit device' : 'New device';
  byId('save-device').textContent = device ? 'Save changes' : 'Create device';
  for (const { key, input } of FIELDS) {
    byId(input).value = device ? String(device[key]) : '';
  }
  clearFormErrors();
  byId(FIELDS[0].input).focus();
}

byId('new-device').addEventListener('click', (event) => {
  state.opener = event.currentTarget;
  openEditor(null);
});

byId('cancel-edit').addEventListener('click', () => {
  byId('editor').hidden = true;
  if (state.editing) {
    byId('details').hidden = false;
    byId('edit-device').focus();
  } else {
    returnFocus();
  }
});

function clearFormErrors() {
  for (const { input } of FIELDS) {
    show(byId(`${input}-error`), '');
    byId(input).removeAttribute('aria-invalid');
  }
  show(byId('device-form-error'), '');
}

// Puts each line of an API message next to the field it names (a rule that
// failed, or a value of the wrong type); the rest goes under the form.
function showFormErrors(message) {
  const rest = [];
  const byField = new Map();
  for (const line of message.split('\n')) {
    const field = FIELDS.find(({ key, field }) =>
      line.startsWith(`Key: '${field}' `) || line.includes(`field "${key}"`));
    if (field) {
      byField.set(field, [...(byField.get(field) ?? []), line]);
    } else {
      rest.push(line);
    }
  }
  for (const [field, lines] of byField) {
    show(byId(`${field.input}-error`), lines.join('\n'));
    byId(field.input).setAttribute('aria-invalid', 'true');
  }
  show(byId('device-form-error'), rest.join('\n'));
  const first = FIELDS.find((field) => byField.has(field));
  if (first) byId(first.input).focus();
}

// The status as the API takes it: an integer when the text is one; any other
// text is sent as it is, so that the API's own message explains the fault.
function statusValue(text) {
  const trimmed = text.trim();
  return /^-?\d+$/.test(trimmed) ? Number(trimmed) : text;
}

// The fields of the form to send: all of them for a new device (an empty
// status is left out, so the API names it as missing), only the changed
// ones for an edit, so that a change made meanwhile by someone else to
// another field is kept.
function formBody(device) {
  const body = {};
  for (const { key, input } of FIELDS) {
    const text = byId(input).value;
    const value = key === 'status_id' ? statusValue(text) : text;
    if (key === 'status_id' && text.trim() === '') continue;
    if (!device || value !== device[key]) body[key] = value;
  }
  return body;
}

byId('device-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  clearFormErrors();
  const device = state.editing;
  const body = formBody(device);
  let id;
  try {
    id = await busy(byId('save-device'), byId('editor'), async () => {
      if (!device) return api.createDevice(body);
      await api.updateDevice(device.id, body);
      return device.id;
    });
  } catch (error) {
    if (error.status === 400) {
      showFormErrors(error.message);
    } else {
      report(error, byId('device-form-error'));
    }
    return;
  }
  notify(device ? 'Device updated.' : 'Device created.');
  await Promise.all([loadPage(), openDetails(id)]);
});

// ---- Accounts (admins)

function showAccounts() {
  byId('workspace').hidden = true;
  byId('accounts').hidden = false;
  byId('show-accounts').hidden = true;
  byId('show-devices').hidden = false;
  byId('accounts-title').focus();
  loadAccounts();
}

function showDevices() {
  byId('accounts').hidden = true;
  byId('workspace').hidden = false;
  byId('show-devices').hidden = true;
  applyRole();
  byId('devices-title').focus();
}

byId('show-accounts').addEventListener('click', showAccounts);
byId('show-devices').addEventListener('click', showDevices);

function accountRow(account) {
  const edit = el('button', { type: 'button' }, 'Edit');
  edit.addEventListener('click', () => openAccountForm(account));
  const remove = el('button', { type: 'button', class: 'danger' }, 'Delete');
  remove.addEventListener('click', () => removeAccount(account.name));
  return el('tr', { 'data-name': account.name },
    el('th', { scope: 'row', 'data-label': 'Name' }, account.name),
    el('td', { 'data-label': 'Role' }, account.role),
    el('td', { 'data-label': 'State' }, account.disabled ? 'disabled' : 'enabled'),
    el('td', { 'data-label': 'Updated' }, time(account.updated_at)),
    el('td', { 'data-label': 'Actions' }, edit, ' ', remove));
}

async function loadAccounts() {
  const region = byId('accounts');
  show(byId('accounts-error'), '');
  region.setAttribute('aria-busy', 'true');
  let accounts;
  try {
    accounts = await api.listAccounts();
  } catch (error) {
    region.removeAttribute('aria-busy');
    report(error, byId('accounts-error'));
    return;
  }
  byId('account-rows').replaceChildren(...accounts.map(accountRow));
  region.removeAttribute('aria-busy');
}

function openAccountForm(account) {
  state.account = account;
  byId('account-form').hidden = false;
  byId('account-form-title').textContent = account ? `Edit ${account.name}` : 'New account';
  byId('save-account').textContent = account ? 'Save changes' : 'Create account';
  byId('account-name-input').value = account ? account.name : '';
  byId('account-name-input').readOnly = account !== null;
  byId('account-password').value = '';
  byId('account-role-select').value = account ? account.role : 'viewer';
  byId('account-disabled').checked = account ? account.disabled : false;
  show(byId('account-form-error'), '');
  byId(account ? 'account-password' : 'account-name-input').focus();
}

byId('new-account').addEventListener('click', () => openAccountForm(null));
byId('cancel-account').addEventListener('click', () => {
  byId('account-form').hidden = true;
  byId('accounts-title').focus();
});

byId('account-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  show(byId('account-form-error'), '');
  const account = state.account;
  const password = byId('account-password').value;
  const role = byId('account-role-select').value;
  const disabled = byId('account-disabled').checked;
  try {
    await busy(byId('save-account'), byId('accounts'), async () => {
      if (!account) {
        const name = byId('account-name-input').value;
        await api.createAccount({ name, password, role });
        if (disabled) await api.updateAccount(name, { disabled });
        return;
      }
      // Only what changed: each change takes back the account's tokens.
      const body = {};
      if (password !== '') body.password = password;
      if (role !== account.role) body.role = role;
      if (disabled !== account.disabled) body.disabled = disabled;
      if (Object.keys(body).length > 0) await api.updateAccount(account.name, body);
    });
  } catch (error) {
    report(error, byId('account-form-error'));
    return;
  }
  show(byId('accounts-notice'), account ? `Account “${account.name}” saved.` : 'Account created.');
  byId('account-form').hidden = true;
  await loadAccounts();
});

async function removeAccount(name) {
  show(byId('accounts-error'), '');
  try {
    await api.deleteAccount(name);
  } catch (error) {
    report(error, byId('accounts-error'));
    return;
  }
  show(byId('accounts-notice'), `Account “${name}” deleted.`);
  await loadAccounts();
}

// ---- Readiness

let readinessTimer = null;

async function refreshReadiness() {
  if (document.hidden) return;
  const node = byId('readiness');
  const readiness = await api.readiness();
  if (readiness === null) {
    // This server has no readiness route.
    node.hidden = true;
    clearInterval(readinessTimer);
    return;
  }
  const text = readiness.unreachable
    ? `Server: ${readiness.message}`
    : `${readiness.ready ? 'Ready' : 'Not ready'} · database ${readiness.database} · MQTT ${readiness.mqtt}`;
  // Rewritten only on a change, so that a screen reader announces changes only.
  if (node.textContent !== text) node.textContent = text;
  node.classList.toggle('bad', !readiness.ready);
  node.hidden = false;
}

refreshReadiness();
readinessTimer = setInterval(refreshReadiness, READINESS_EVERY_MS);
byId('username').focus();
