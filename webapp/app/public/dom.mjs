// Small helpers for the pages: building elements (text is always set as text, never as HTML)
// and talking to the server.
import { labelName } from './labels-it.mjs';

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k === 'style') Object.assign(el.style, v);
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export class ApiError extends Error {
  constructor(status, body) {
    super(body?.error ?? `Il server ha risposto ${status}.`);
    this.status = status;
    this.code = body?.code;
    this.body = body;
  }
}

export async function api(path, { method = 'GET', body } = {}) {
  let res;
  try {
    res = await fetch(path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, { error: 'Il server di Vellumo non risponde.', code: 'offline' });
  }
  const data = await res.json().catch(() => null);
  if (!res.ok) throw new ApiError(res.status, data);
  return data;
}

export const photoUrl = (id) => `/photo/${encodeURIComponent(id)}`;

export function albumHref(albumId, photoId) {
  const q = new URLSearchParams({ p: albumId });
  if (photoId) q.set('f', photoId);
  return `/?${q}`;
}

export const tagHref = (label) => `/?${new URLSearchParams({ t: label })}`;

export const previewUrl = (id) => `/preview/${encodeURIComponent(id)}`;

export const thumbUrl = (folder, id) => `/thumb/${folder}/${encodeURIComponent(id)}`;

// The thumbnail sizes of the desktop's cache: folder and longest side.
const THUMB_SIZES = [['normal', 128], ['large', 256], ['x-large', 512], ['xx-large', 1024]];

// The candidates for a photo's srcset, each thumbnail with its width. A size that would hold
// the whole photo ends the list: the larger ones are the same pixels (never enlarged).
export function thumbSources(p) {
  const long = Math.max(p.width || 0, p.height || 0);
  const out = [];
  for (const [folder, n] of THUMB_SIZES) {
    out.push({ url: thumbUrl(folder, p.id), w: long ? Math.max(1, Math.round((p.width || long) * Math.min(1, n / long))) : n });
    if (long && long <= n) break;
  }
  return out;
}

// A photo as an <img> that the browser loads only when it comes near the screen, from the
// thumbnail cache only (never the original): the browser picks the size for the cell
// (`cell` CSS pixels wide) and the screen's pixel ratio. A photo without a thumbnail shows its cell
// empty, with its name, instead of a broken image.
export function thumb(p, { alt = '', size, cell = 140, aspect = 1 } = {}) {
  const img = h('img', { alt, loading: 'lazy', decoding: 'async', draggable: 'false', width: size, height: size });
  const sources = thumbSources(p);
  // Cropped to fill its box (`aspect` wide to 1 high), a wider photo is drawn wider than the box.
  const wide = p.width && p.height ? Math.max(1, p.width / p.height / aspect) : 1;
  // One size holds the whole photo: no choice to make.
  if (sources.length > 1) {
    img.sizes = `${Math.round((size ?? cell) * wide)}px`;
    img.srcset = sources.map((s) => `${s.url} ${s.w}w`).join(', ');
  }
  img.addEventListener('error', () => {
    img.classList.add('no-thumb');
    img.parentElement?.classList.add('no-thumb');
  }, { once: true });
  // Crop around the subject the analysis found, where it found one.
  if (p.focus) img.style.objectPosition = `${(p.focus[0] * 100).toFixed(1)}% ${(p.focus[1] * 100).toFixed(1)}%`;
  // Last: WebKit starts loading an image the moment it has a source, before it would know that
  // the load may wait or which size will do.
  img.src = sources[Math.min(1, sources.length - 1)].url;
  return img;
}

export function plural(n, one, many) {
  return `${n.toLocaleString('it-IT')} ${n === 1 ? one : many}`;
}

// A label as the pages show it: in Italian (the identifier stays in the catalogue and addresses).
export const labelText = labelName;

const MONTH_NAMES = ['gennaio', 'febbraio', 'marzo', 'aprile', 'maggio', 'giugno', 'luglio', 'agosto', 'settembre',
  'ottobre', 'novembre', 'dicembre'];

// A time taken ("YYYY-MM-DDTHH:MM:SS", wall clock) in Italian: 'day' "14 luglio 2024", 'month'
// "luglio 2024", 'full' with the hour.
export function dateText(taken, form = 'day') {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(taken ?? '');
  if (!m) return '';
  const month = `${MONTH_NAMES[Number(m[2]) - 1]} ${Number(m[1])}`;
  if (form === 'month') return month;
  const day = `${Number(m[3])} ${month}`;
  return form === 'full' ? `${day}, ${m[4]}:${m[5]}` : day;
}

// A modal question in a <dialog>: resolves to true (or the text typed, with `value`) when
// confirmed, null when cancelled.
export function ask({ title, text, confirm, danger = false, value, label }) {
  return new Promise((resolve) => {
    const input = value === undefined ? null
      : h('input', { type: 'text', value, 'aria-label': label ?? title, maxlength: '200', required: true, pattern: '.*\\S.*',
        title: 'Scrivi almeno un carattere' });
    const ok = h('button', { type: 'submit', class: danger ? 'danger' : 'primary', text: confirm });
    const cancel = h('button', { type: 'button', text: 'Annulla', onclick: () => dlg.close('') });
    const form = h('form', { method: 'dialog' },
      h('h2', { text: title }),
      text ? h('p', { text }) : null,
      input,
      h('div', { class: 'actions' }, cancel, ok));
    const dlg = h('dialog', { class: 'ask', 'aria-label': title }, form);
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      dlg.close('ok');
    });
    dlg.addEventListener('close', () => {
      dlg.remove();
      if (dlg.returnValue !== 'ok') resolve(null);
      else resolve(input ? input.value : true);
    });
    document.body.append(dlg);
    dlg.showModal();
    if (input) input.select();
  });
}
