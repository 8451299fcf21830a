// Small DOM helpers. Outside values (device fields, API messages) only ever
// become text nodes, attribute values or form values, never markup: nothing
// here parses HTML.

export const byId = (id) => document.getElementById(id);

// An element with attributes and children; a child that is not a Node
// becomes a text node.
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  for (const child of children) {
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Shows `message` in the element (a <p class="error"> and the like), or
// hides the element when the message is empty.
export function show(node, message) {
  node.textContent = message ?? '';
  node.hidden = !message;
}

// A date-time of the API as a <time> in the reader's own form.
export function time(text) {
  const date = new Date(text);
  const shown = Number.isNaN(date.getTime())
    ? text
    : date.toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'medium' });
  return el('time', { datetime: text }, shown);
}

// Runs `work` with `button` disabled and `busy` marked on `region`, so that a
// slow answer shows and a second click does not send the request again.
export async function busy(button, region, work) {
  button.disabled = true;
  region.setAttribute('aria-busy', 'true');
  try {
    return await work();
  } finally {
    button.disabled = false;
    region.removeAttribute('aria-busy');
  }
}
