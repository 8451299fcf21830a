// The console: sign-in, the device list page by page with its search,
// filters, sorting and count, a device's details, the forms that create,
// edit and delete devices, actions on many devices at once and the export of
// a filter's devices, and for admins the accounts page. The API's error
// texts are shown next to the field or action they concern. What the
// signed-in role may not do is hidden; the API refuses it all the same
// (403), and that text is shown.
import * as api from './api.js';
import { busy, byId, el, show, time } from './dom.js';

// The device form: JSON key, the field's name in the API's validation
// messages, its name for the reader, its input, and its column's limit: in
// characters (code points, as the database counts them) for VARCHAR(255), in
// UTF-8 bytes for TEXT.
const FIELDS = [
  { key: 'name', field: 'Name', label: 'Name', input: 'device-name', max: 255 },
  { key: 'description', field: 'Description', label: 'Description', input: 'device-description',
    maxBytes: 65535 },
  { key: 'location', field: 'Location', label: 'Location', input: 'device-location', max: 255 },
  { key: 'status_id', field: 'StatusID', label: 'Status', input: 'device-status' },
];

// The list's query parameters and their inputs; `limit` is the page size.
const FILTERS = {
  name: 'filter-name', status_id: 'filter-status', location: 'filter-location', limit: 'filter-limit',
};

const READINESS_EVERY_MS = 15000;
const SEARCH_DELAY_MS = 250;   // typing pauses this long before the list is asked again
const EXPORT_PAGE = 1000;      // devices a page when exporting or collecting a filter's devices
const AT_ONCE = 4;             // requests of an action on many devices in flight at once

const state = {
  pages: [],       // { query, first } of each page up to the shown one; first counts from 1
  next: null,      // the query of the page after the shown one
  shown: [],       // the devices of the shown page
  total: null,     // the devices matching the filter, when the server counts them
  sort: '',        // '', 'name', '-name', 'created' or '-created'
  loads: 0,        // the newest list request; older answers are dropped
  aborter: null,   // aborts the list request in flight
  typing: null,    // the timer of a search being typed
  selected: new Map(),  // id -> name of the devices picked, over pages of one filter
  matching: false, // all devices matching the filter are picked
  task: null,      // the action on many devices running: { stopped }
  statuses: ['Status 1', 'Status 2', 'Status 3', 'Status 4'],
  device: null,    // the device in the details panel
  editing: null,   // the device in the form; null while creating one
  opener: null,    // what gets the focus back when a panel closes
  resume: null,    // a form left open when the token was refused: { form, editing, values }
  account: null,   // the account in the account form; null while creating one
};

const numbers = new Intl.NumberFormat();
const count = (n) => numbers.format(n);

// A status's name from the server's settings; an id without one as it is.
function statusName(id) {
  return state.statuses[id - 1] ?? String(id);
}

// Text cut to a line or two in the table; the whole text in its title.
function clamp(text, lines = 2) {
  return el('span', { class: `clamp clamp-${lines}`, title: text }, text);
}

function devicesWord(n) {
  return n === 1 ? '1 device' : `${count(n)} devices`;
}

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
  state.aborter?.abort();
  clearTimeout(state.typing);
  if (state.task) state.task.stopped = true;
  state.task = null;
  byId('task').hidden = true;
  if (byId('confirm').open) byId('confirm').close();
  clearSelection();
  state.pages = [];
  state.shown = [];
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

// The filter's parameters, without the page size.
function filterParameters() {
  const parameters = new URLSearchParams();
  for (const [name, id] of Object.entries(FILTERS)) {
    const value = byId(id).value;
    if (name !== 'limit' && value !== '') parameters.set(name, value);
  }
  if (state.sort !== '') parameters.set('sort', state.sort);
  return parameters;
}

function filtered(parameters) {
  return parameters.has('name') || parameters.has('status_id') || parameters.has('location');
}

// A new filter (or sort): its first page, counted, and nothing picked.
async function loadFirstPage() {
  clearTimeout(state.typing);
  const parameters = filterParameters();
  parameters.set('limit', byId('filter-limit').value);
  parameters.set('count', 'true');
  state.pages = [{ query: api.firstQuery(parameters), first: 1 }];
  state.total = null;
  clearSelection();
  await loadPage();
}

function row(device) {
  const name = device.name.trim() === '' ? '(unnamed)' : device.name;
  const open = el('button', { type: 'button', class: 'link', title: device.name }, clamp(name));
  open.addEventListener('click', () => openDetails(device.id, open));
  const pick = el('input', { type: 'checkbox', 'aria-label': `Select ${name}` });
  pick.addEventListener('change', () => {
    if (pick.checked) state.selected.set(device.id, device.name);
    else state.selected.delete(device.id);
    showSelection();
  });
  return el('tr', { 'data-id': device.id },
    el('td', { class: 'col-pick' }, pick),
    el('th', { scope: 'row', 'data-label': 'Name' }, open),
    el('td', { 'data-label': 'Location' }, clamp(device.location, 1)),
    el('td', { 'data-label': 'Status', 'data-status': device.status_id }, statusName(device.status_id)),
    el('td', { 'data-label': 'Description', class: 'description' }, clamp(device.description)),
    el('td', { 'data-label': 'Created' }, time(device.created_at)),
    el('td', { 'data-label': 'Updated', class: 'col-updated' }, time(device.updated_at)));
}

// The shown page's place: "1–50 of 9,870" (without the count when the server
// gives none), the same above and below the table.
function showPager(devices) {
  const { first } = state.pages.at(-1);
  const last = first + devices.length - 1;
  let label = '';
  if (devices.length > 0) {
    label = `${count(first)}–${count(last)}`;
    if (state.total !== null) label += ` of ${count(state.total)}`;
  }
  const alone = state.pages.length === 1 && state.next === null;
  for (const pager of [byId('pager'), byId('pager-end')]) {
    pager.querySelector('.page-label').textContent = label;
    // One page only: no pager; the one below only under a long page.
    pager.hidden = alone || (pager.id === 'pager-end' && devices.length < 10);
    for (const button of pager.querySelectorAll('[data-turn]')) {
      button.disabled = button.dataset.turn === 'next' ? state.next === null : state.pages.length === 1;
    }
  }
}

function showSort() {
  for (const header of document.querySelectorAll('#device-table th[data-sort]')) {
    const key = header.dataset.sort;
    const sort = state.sort === key ? 'ascending' : state.sort === `-${key}` ? 'descending' : 'none';
    header.setAttribute('aria-sort', sort);
  }
}

async function loadPage() {
  const ticket = ++state.loads;
  state.aborter?.abort();
  const aborter = new AbortController();
  state.aborter = aborter;
  const { query } = state.pages.at(-1);
  const listState = byId('list-state');
  const region = byId('devices');
  show(byId('list-error'), '');
  for (const id of Object.values(FILTERS)) show(byId(`${id}-error`), '');
  listState.textContent = 'Loading devices…';
  region.setAttribute('aria-busy', 'true');
  for (const button of document.querySelectorAll('[data-turn]')) button.disabled = true;
  let page;
  try {
    page = await api.listDevices(query, { signal: aborter.signal });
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
  if (page.total !== null) state.total = page.total;
  if (devices.length === 0 && state.pages.length > 1) {
    // The last rows of a later page were deleted: show the page before it.
    state.pages.pop();
    await loadPage();
    return;
  }
  state.next = next;
  state.shown = devices;
  byId('device-rows').replaceChildren(...devices.map(row));
  byId('table-wrap').hidden = devices.length === 0;
  if (devices.length === 0) {
    listState.textContent = filtered(new URLSearchParams(state.pages[0].query))
      ? 'No device matches these filters.'
      : 'No devices yet. Create the first one with “New device”.';
  } else {
    listState.textContent = '';
  }
  showPager(devices);
  showSort();
  showSelection();
}

// A pager button may be disabled by the page it loads: the focus then goes
// to the list's heading instead of getting lost.
async function turnPage(turn) {
  notify('');
  if (turn === 'next') {
    state.pages.push({ query: state.next, first: state.pages.at(-1).first + state.shown.length });
  } else if (turn === 'prev') {
    state.pages.pop();
  } else {
    state.pages.splice(1);
  }
  await loadPage();
  if (document.activeElement === null || document.activeElement === document.body ||
      document.activeElement.disabled) {
    byId('devices-title').focus();
  }
}

for (const button of document.querySelectorAll('[data-turn]')) {
  button.addEventListener('click', () => turnPage(button.dataset.turn));
}

// Selects apply at once, text as it is typed (after a pause), Enter at once.
for (const id of ['filter-status', 'filter-limit']) {
  byId(id).addEventListener('change', () => {
    notify('');
    loadFirstPage();
  });
}
for (const id of ['filter-name', 'filter-location']) {
  byId(id).addEventListener('input', () => {
    clearTimeout(state.typing);
    state.typing = setTimeout(loadFirstPage, SEARCH_DELAY_MS);
  });
  // The form has no submit button, so Enter submits nothing by itself.
  byId(id).addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    notify('');
    loadFirstPage();
  });
}
byId('filters').addEventListener('submit', (event) => event.preventDefault());
byId('clear-filters').addEventListener('click', (event) => {
  event.preventDefault();
  notify('');
  byId('filters').reset();
  state.sort = '';
  loadFirstPage();
});

// A column's button sorts by it, ascending first, then the other way.
for (const header of document.querySelectorAll('#device-table th[data-sort]')) {
  header.querySelector('button').addEventListener('click', () => {
    const key = header.dataset.sort;
    state.sort = state.sort === key ? `-${key}` : key;
    notify('');
    loadFirstPage();
  });
}

// ---- Picking devices

function clearSelection() {
  state.selected.clear();
  state.matching = false;
}

// How many devices are picked.
function picked() {
  return state.matching ? state.total : state.selected.size;
}

function showSelection() {
  const operator = api.allows('operator');
  byId('device-table').classList.toggle('no-pick', !operator);
  const rows = [...byId('device-rows').querySelectorAll('input[type=checkbox]')];
  for (const box of rows) {
    box.checked = state.matching || state.selected.has(box.closest('tr').dataset.id);
    box.disabled = state.matching;
  }
  const page = byId('pick-page');
  const onPage = rows.filter((box) => box.checked).length;
  page.checked = rows.length > 0 && onPage === rows.length;
  page.indeterminate = onPage > 0 && onPage < rows.length;
  page.disabled = state.matching || rows.length === 0;
  const n = picked();
  const any = operator && (state.matching || n > 0);
  byId('selection').textContent = !any ? ''
    : state.matching ? `All ${devicesWord(state.total)} matching the filter are selected.`
      : `${devicesWord(n)} selected.`;
  byId('clear-selection').hidden = !any;
  // All that match, when the server counted them and they are more than the picked.
  const more = state.total !== null && state.total > state.selected.size;
  byId('select-matching').hidden = !operator || state.matching || !page.checked || !more;
  byId('select-matching').textContent = `Select all ${devicesWord(state.total ?? 0)} matching the filter`;
  byId('bulk').hidden = !any;
  const idle = state.task === null;
  for (const id of ['bulk-set-status', 'bulk-set-location', 'bulk-delete', 'export-csv', 'export-json']) {
    byId(id).disabled = !idle;
  }
}

byId('pick-page').addEventListener('change', (event) => {
  for (const device of state.shown) {
    if (event.currentTarget.checked) state.selected.set(device.id, device.name);
    else state.selected.delete(device.id);
  }
  showSelection();
});

byId('select-matching').addEventListener('click', () => {
  state.matching = true;
  showSelection();
  byId('clear-selection').focus();
});

byId('clear-selection').addEventListener('click', () => {
  clearSelection();
  showSelection();
  byId('pick-page').focus();
});

// ---- Confirmations

// Asks `question` in a modal dialog; resolves to whether `action` was chosen.
// Cancel, Escape and closing the dialog decline.
function confirmed(question, action) {
  const dialog = byId('confirm');
  byId('confirm-text').textContent = question;
  byId('confirm-yes').textContent = action;
  return new Promise((resolve) => {
    const done = (answer) => {
      byId('confirm-yes').removeEventListener('click', yes);
      byId('confirm-no').removeEventListener('click', no);
      dialog.removeEventListener('close', no);
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    const yes = () => done(true);
    const no = () => done(false);
    byId('confirm-yes').addEventListener('click', yes);
    byId('confirm-no').addEventListener('click', no);
    dialog.addEventListener('close', no);
    dialog.showModal();
    byId('confirm-no').focus();
  });
}

// ---- Work on many devices

// Shows the task panel for a new piece of work; the returned task's `stopped`
// turns true when the user stops it.
function startTask(title) {
  const task = { stopped: false };
  state.task = task;
  byId('task').hidden = false;
  byId('task-title').textContent = title;
  byId('task-failures').replaceChildren();
  byId('task-stop').hidden = false;
  byId('task-stop').disabled = false;
  byId('task-close').hidden = true;
  progress(task, '', 0, 1);
  showSelection();
  return task;
}

// Progress goes unannounced (a screen reader would read every step); the
// bar tells it, and the summary at the end is announced.
function progress(task, text, done, all) {
  if (state.task !== task) return;
  byId('task-progress').setAttribute('aria-live', 'off');
  byId('task-progress').textContent = text;
  byId('task-bar').max = Math.max(all, 1);
  byId('task-bar').value = done;
}

// Ends the task with its summary and the list of what failed, by device.
function endTask(task, summary, failures) {
  if (state.task !== task) return;
  state.task = null;
  byId('task-progress').setAttribute('aria-live', 'polite');
  byId('task-progress').textContent = summary;
  byId('task-failures').replaceChildren(...failures.map(({ name, message }) =>
    el('li', {}, el('strong', {}, name.trim() === '' ? '(unnamed)' : name), `: ${message}`)));
  byId('task-stop').hidden = true;
  byId('task-close').hidden = false;
  byId('task-close').focus();
  showSelection();
}

byId('task-stop').addEventListener('click', () => {
  if (state.task) state.task.stopped = true;
  byId('task-stop').disabled = true;
});

byId('task-close').addEventListener('click', () => {
  byId('task').hidden = true;
  byId('devices-title').focus();
});

// The id and name of every device matching the filter, walked page by page
// before anything is changed, so that changes made meanwhile do not shift
// the walk. Null when stopped.
async function collect(task) {
  const parameters = filterParameters();
  parameters.delete('sort');
  parameters.set('limit', String(EXPORT_PAGE));
  const devices = [];
  for await (const page of api.devicePages(parameters)) {
    if (task.stopped) return null;
    for (const { id, name } of page) devices.push({ id, name });
    progress(task, `Finding the devices: ${count(devices.length)} of ${count(state.total)}`,
             devices.length, state.total);
  }
  return devices;
}

// Runs `act` for each device, AT_ONCE at a time, until all are done or the
// task is stopped. Resolves to { done, failures, refused }: `refused` the
// first 401, which ends the session.
async function runEach(task, devices, act, verb) {
  let next = 0;
  let done = 0;
  let refused = null;
  const failures = [];
  const worker = async () => {
    while (!task.stopped && refused === null && next < devices.length) {
      const device = devices[next++];
      try {
        await act(device);
        done += 1;
      } catch (error) {
        if (error.status === 401) refused = error;
        else failures.push({ name: device.name, message: error.message });
      }
      progress(task, `${verb}: ${count(done + failures.length)} of ${count(devices.length)}`,
               done + failures.length, devices.length);
    }
  };
  await Promise.all(Array.from({ length: Math.min(AT_ONCE, devices.length) }, worker));
  return { done, failures, refused, tried: next };
}

// One action on the picked devices (after a confirmation where it is asked
// for), then the list again from its first page.
async function actOnPicked({ question, action, title, verb, result, act }) {
  const n = picked();
  if (n === 0) return;
  if (question && !(await confirmed(question(n), action(n)))) return;
  const task = startTask(title);
  let devices;
  try {
    devices = state.matching ? await collect(task)
      : [...state.selected].map(([id, name]) => ({ id, name }));
  } catch (error) {
    endTask(task, `Nothing changed: ${error.message}`, []);
    report(error, byId('list-error'));
    return;
  }
  if (devices === null) {
    endTask(task, 'Stopped before any device was changed.', []);
    return;
  }
  const { done, failures, refused, tried } = await runEach(task, devices, act, verb);
  const stopped = tried < devices.length
    ? ` Stopped: ${devicesWord(devices.length - tried)} not tried.` : '';
  const failed = failures.length > 0 ? ` ${devicesWord(failures.length)} failed:` : '';
  endTask(task, `${result(done)}.${stopped}${failed}`, failures);
  if (refused) {
    report(refused, byId('list-error'));
    return;
  }
  await loadFirstPage();
}

byId('bulk-set-status').addEventListener('click', () => {
  const status = byId('bulk-status').value;
  show(byId('bulk-status-error'), status === '' ? 'Choose a status' : '');
  if (status === '') {
    byId('bulk-status').focus();
    return;
  }
  const name = statusName(Number(status));
  actOnPicked({
    question: state.matching ? (n) => `Set the status of ${devicesWord(n)} to “${name}”?` : null,
    action: (n) => `Set status of ${devicesWord(n)}`,
    title: `Status “${name}”`,
    verb: 'Setting the status',
    result: (n) => `Status “${name}” set for ${devicesWord(n)}`,
    act: (device) => api.updateDevice(device.id, { status_id: Number(status) }),
  });
});

byId('bulk-set-location').addEventListener('click', () => {
  const input = byId('bulk-location');
  const problem = fieldProblem(FIELDS.find((f) => f.key === 'location'), input.value);
  show(byId('bulk-location-error'), problem);
  if (problem) {
    input.focus();
    return;
  }
  const location = input.value;
  actOnPicked({
    question: state.matching ? (n) => `Set the location of ${devicesWord(n)} to “${location}”?` : null,
    action: (n) => `Set location of ${devicesWord(n)}`,
    title: `Location “${location}”`,
    verb: 'Setting the location',
    result: (n) => `Location “${location}” set for ${devicesWord(n)}`,
    act: (device) => api.updateDevice(device.id, { location }),
  });
});

byId('bulk-delete').addEventListener('click', () => {
  actOnPicked({
    question: (n) => `Delete ${devicesWord(n)}? This cannot be undone.`,
    action: (n) => `Delete ${devicesWord(n)}`,
    title: 'Delete',
    verb: 'Deleting',
    result: (n) => `${devicesWord(n)} deleted`,
    act: (device) => api.deleteDevice(device.id),
  });
});

// ---- Export

const CSV_COLUMNS = ['id', 'name', 'description', 'location', 'status_id', 'status', 'created_at', 'updated_at'];

// One CSV field (RFC 4180): always quoted, quotes doubled. A text that a
// spreadsheet would run as a formula (= + - @, a tab or CR first) gets a
// leading apostrophe.
function csvField(value) {
  let text = String(value ?? '');
  if (/^[=+\-@\t\r]/.test(text)) text = `'${text}`;
  return `"${text.replace(/"/g, '""')}"`;
}

function csvLine(device) {
  const values = { ...device, status: statusName(device.status_id) };
  return `${CSV_COLUMNS.map((column) => csvField(values[column])).join(',')}\r\n`;
}

// The filter's devices as one file, page by page: each page becomes text in
// a Blob of its own, which the browser keeps outside the script's heap, and
// is let go, so that the script never holds all rows at once.
async function exportDevices(format) {
  const task = startTask(`Export ${format.toUpperCase()}`);
  const parameters = filterParameters();
  parameters.set('limit', String(EXPORT_PAGE));
  const parts = [new Blob([format === 'csv' ? `${CSV_COLUMNS.join(',')}\r\n` : '['])];
  let exported = 0;
  try {
    for await (const page of api.devicePages(parameters)) {
      if (task.stopped) break;
      if (page.length > 0) {
        parts.push(new Blob([format === 'csv' ? page.map(csvLine).join('')
          : (exported > 0 ? ',' : '') + page.map((device) => JSON.stringify(device)).join(',')]));
      }
      exported += page.length;
      const of = state.total === null ? '' : ` of ${count(state.total)}`;
      progress(task, `Exporting: ${count(exported)}${of}`, exported, state.total ?? exported);
    }
  } catch (error) {
    endTask(task, `Export failed after ${devicesWord(exported)}: ${error.message}`, []);
    if (error.status === 401) report(error, byId('list-error'));
    return;
  }
  if (task.stopped) {
    endTask(task, `Export stopped after ${devicesWord(exported)}; nothing was saved.`, []);
    return;
  }
  if (format === 'json') parts.push(new Blob([']']));
  const type = format === 'csv' ? 'text/csv;charset=utf-8' : 'application/json';
  const url = URL.createObjectURL(new Blob(parts, { type }));
  const link = el('a', { href: url, download: `devices.${format}`, hidden: '' });
  document.body.append(link);
  link.click();
  link.remove();
  // The download has its own copy by the time a minute is over.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  endTask(task, `Exported ${devicesWord(exported)} as devices.${format}.`, []);
}

byId('export-csv').addEventListener('click', () => exportDevices('csv'));
byId('export-json').addEventListener('click', () => exportDevices('json'));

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
  // Escape in the dialog closes the dialog only.
  if (event.key !== 'Escape' || byId('confirm').open) return;
  if (byId('details').hidden && byId('editor').hidden) return;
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
    ...detail('Status', statusName(device.status_id)),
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
  if (state.total !== null) state.total = Math.max(0, state.total - 1);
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
  for (const { input } of FIELDS) fieldError(input, '');
  show(byId('device-form-error'), '');
}

function fieldError(input, message) {
  show(byId(`${input}-error`), message);
  if (message) byId(input).setAttribute('aria-invalid', 'true');
  else byId(input).removeAttribute('aria-invalid');
}

// What is wrong with `text` as the field's value, in plain words, or ''.
// Lengths count characters as the database does (code points), not the
// UTF-16 units of a JS string or of maxlength.
function fieldProblem(field, text) {
  if (field.key === 'status_id') return text === '' ? 'Choose a status' : '';
  if (text === '') return `${field.label} is required`;
  if (field.max && [...text].length > field.max) return `${field.label} is at most ${field.max} characters`;
  if (field.maxBytes && new TextEncoder().encode(text).length > field.maxBytes) {
    return `${field.label} is at most ${count(field.maxBytes)} bytes`;
  }
  return '';
}

// An API message line in plain words, when it is a rule of a field that
// the console knows; else null and the line is shown as it is.
function plainWords(field, tag) {
  if (field.key === 'status_id') return 'Choose a status';
  if (tag === 'required') return `${field.label} is required`;
  if (tag === 'max' && field.max) return `${field.label} is at most ${field.max} characters`;
  return null;
}

// Puts each line of an API message next to the field it names (a rule that
// failed, or a value of the wrong type), in plain words where they are
// known; the rest goes under the form.
function showFormErrors(message) {
  const rest = [];
  const byField = new Map();
  for (const line of message.split('\n')) {
    const field = FIELDS.find(({ key, field }) =>
      line.startsWith(`Key: '${field}' `) || line.includes(`field "${key}"`));
    if (field) {
      const tag = /failed on the '(\w+)' tag/.exec(line);
      const text = (tag && plainWords(field, tag[1])) ?? line;
      byField.set(field, [...new Set([...(byField.get(field) ?? []), text])]);
    } else {
      rest.push(line);
    }
  }
  for (const [field, lines] of byField) fieldError(field.input, lines.join('\n'));
  show(byId('device-form-error'), rest.join('\n'));
  const first = FIELDS.find((field) => byField.has(field));
  if (first) byId(first.input).focus();
}

// The form's own check before anything is sent; true when it passes.
function checkForm() {
  let first = null;
  for (const field of FIELDS) {
    const problem = fieldProblem(field, byId(field.input).value);
    fieldError(field.input, problem);
    if (problem && first === null) first = field;
  }
  if (first) byId(first.input).focus();
  return first === null;
}

// A field past its limit says so while it is typed.
for (const field of FIELDS.filter((f) => f.max || f.maxBytes)) {
  byId(field.input).addEventListener('input', () => {
    const text = byId(field.input).value;
    fieldError(field.input, text === '' ? '' : fieldProblem(field, text));
  });
}

// The fields of the form to send: all of them for a new device, only the
// changed ones for an edit, so that a change made meanwhile by someone else
// to another field is kept.
function formBody(device) {
  const body = {};
  for (const { key, input } of FIELDS) {
    const text = byId(input).value;
    const value = key === 'status_id' ? Number(text) : text;
    if (!device || value !== device[key]) body[key] = value;
  }
  return body;
}

byId('device-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  clearFormErrors();
  if (!checkForm()) return;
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

// ---- Settings

// The status names from the server's settings, in every choice of a status;
// the built-in names stay when the server has none.
async function loadSettings() {
  try {
    const { status_names: names } = await api.settings();
    if (Array.isArray(names) && names.length === 4 && names.every((name) => typeof name === 'string')) {
      state.statuses = names;
    }
  } catch {
    // An older server: the built-in names.
  }
  for (const id of ['filter-status', 'device-status', 'bulk-status']) {
    const select = byId(id);
    const value = select.value;
    select.replaceChildren(select.options[0],
      ...state.statuses.map((name, i) => el('option', { value: String(i + 1) }, name)));
    select.value = value;
  }
}

loadSettings();
refreshReadiness();
readinessTimer = setInterval(refreshReadiness, READINESS_EVERY_MS);
byId('username').focus();
