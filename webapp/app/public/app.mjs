// The pages: the album list (/), an album with one photo large (/?p=<album>[&f=<photo>], its
// order and grouping in s= and g=), photos with a tag (/?t=<label>), the search (/?q=), the tag
// index (/?v=tags), the photos with faces (/?v=people), and the hook through which Vellumo
// hands over sequence files.
import { h, api, ApiError, ask, photoUrl, albumHref, tagHref, thumb, plural, labelText, dateText } from './dom.mjs';
import { addButtons, followImports } from './add.mjs';
import { albumTools, viewOf, groupKey, groupHeading, removeFromAlbum, undoRemoval, canUndo } from './organise.mjs';
import { findBar, searchView, tagsView, peopleView } from './find.mjs';
import { openViewer } from './viewer.mjs';

const ALBUMS_PAGE = 60;
const PHOTOS_PAGE = 120;
const PAGE_MAX = 200; // the most the server gives at once

const main = document.getElementById('main');
const crumbs = document.getElementById('crumbs');
const notice = document.getElementById('notice');
const progress = document.getElementById('progress');

// Every render bumps this; work of an older render that finishes late is dropped.
let generation = 0;
let leaveView = () => {};

// --- What changes on the server comes as events: the page never asks again for what it shows. ---

const stream = new EventSource('/api/events');
const handlers = new Map(); // event type -> Set of functions
// A view fetches what it shows once the stream is open, so that no change falls between the
// two; without the stream (it may fail) it is shown all the same, after a moment.
let streamOpened = false;
let shownWithoutStream = false;
const streamReady = new Promise((resolve) => {
  setTimeout(() => {
    shownWithoutStream = !streamOpened;
    resolve();
  }, 1500);
  stream.addEventListener('open', () => {
    // Open again after the server went away, or first open after the view was shown without
    // it (a busy machine): what is shown may be behind.
    if (streamOpened || shownWithoutStream) render();
    streamOpened = true;
    shownWithoutStream = false;
    resolve();
  });
});

// Calls fn with the data of each event of this type; returns what stops it.
function onEvent(type, fn) {
  if (!handlers.has(type)) {
    handlers.set(type, new Set());
    stream.addEventListener(type, (ev) => {
      const data = JSON.parse(ev.data);
      for (const f of handlers.get(type)) f(data);
    });
  }
  handlers.get(type).add(fn);
  return () => handlers.get(type).delete(fn);
}

// Events that come while a view fetches what it shows would find no one to take them: they
// are held, and handed to the view's own handlers when it has set them up (or dropped).
function holdEvents() {
  const held = [];
  const stops = ['album', 'photo'].map((type) => onEvent(type, (data) => held.push([type, data])));
  let done = false;
  return (handlers = {}) => {
    if (done) return;
    done = true;
    stops.forEach((stop) => stop());
    for (const [type, data] of held) handlers[type]?.(data);
  };
}

// Runs fn at most once per `ms`, the last call's turn coming at the end of the wait.
function throttled(fn, ms) {
  let timer = null;
  let again = false;
  const run = () => {
    timer = setTimeout(() => {
      timer = null;
      if (again) {
        again = false;
        run();
      }
    }, ms);
    fn();
  };
  const call = () => {
    if (timer) again = true;
    else run();
  };
  call.cancel = () => { clearTimeout(timer); timer = null; again = false; };
  return call;
}

function showProgress({ done, total }) {
  progress.hidden = !(total > 0 && done < total);
  progress.textContent = `Analisi: ${done.toLocaleString('it-IT')} di ${plural(total, 'foto', 'foto')}`;
}
onEvent('progress', showProgress);

// How the catalogue stands, once: the progress of the analysis, and anything to be told about
// how the catalogue was opened (kept aside, a full disk).
api('/api/status').then((s) => {
  if (s.progress) showProgress(s.progress);
  if (s.notices?.length) showNotice('warn', s.notices[0], s.notices.slice(1));
}).catch(() => {});
// Progress told while the stream was not open (it opened after that answer, or opens again
// after the server went away) is asked again.
stream.addEventListener('open', () => {
  api('/api/status').then((s) => { if (s.progress) showProgress(s.progress); }).catch(() => {});
});

// --- The hook: Vellumo calls window.vlReceive(path) with a sequence file's absolute path. ---

window.vlReceive = async function vlReceive(path) {
  if (typeof path !== 'string' || path === '') {
    showNotice('error', 'Vellumo ha passato una sequenza senza percorso.');
    return { error: 'no path' };
  }
  showNotice('busy', `Importo la sequenza «${baseName(path)}»…`);
  try {
    const r = await api('/api/import-seq', { method: 'POST', body: { file: path } });
    history.pushState(null, '', albumHref(r.id));
    await render();
    const done = `Sequenza «${r.title}» importata: ${plural(r.count, 'foto', 'foto')}.`;
    if (r.skipped.length === 0) showNotice('ok', done);
    else {
      showNotice('warn', `${done} ${plural(r.skipped.length, 'foto saltata', 'foto saltate')}:`,
        r.skipped.map((s) => s.error));
    }
    return r;
  } catch (err) {
    // A sequence that cannot be imported changes nothing: the page stays where it was.
    const skipped = err instanceof ApiError && err.body?.skipped ? err.body.skipped.map((s) => s.error) : [];
    showNotice('error', err.message, skipped.length > 1 ? skipped : []);
    return { error: err.message };
  }
};

function showNotice(kind, text, details = [], action = null) {
  notice.hidden = false;
  notice.className = `notice ${kind}`;
  notice.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  notice.replaceChildren(...[
    h('p', { text }, action ? h('button', { type: 'button', class: 'action', text: action.label, onclick: action.action }) : null),
    details.length ? h('ul', {}, details.slice(0, 8).map((d) => h('li', { text: d }))) : null,
    details.length > 8 ? h('p', { text: `… e altre ${details.length - 8}.` }) : null,
    kind === 'busy' ? null : h('button', { class: 'close', type: 'button', 'aria-label': 'Chiudi', text: '×',
      onclick: () => { notice.hidden = true; } }),
  ].filter(Boolean));
}

const baseName = (p) => p.split('/').filter(Boolean).pop() ?? p;

// Goes to an address of the page without reloading it.
function go(href) {
  history.pushState(null, '', href);
  return render().then(() => window.scrollTo(0, 0));
}

// What the page's parts (adding, organising) use of it.
const ui = {
  showNotice, ask, go,
  hideNotice: () => { notice.hidden = true; },
  showPhotoIn: (album, photo) => {
    const q = new URLSearchParams(location.search);
    const same = q.get('p') === album;
    if (same && photo) q.set('f', photo);
    history.replaceState(null, '', same ? `/?${q}` : albumHref(album, photo ?? undefined));
    return render();
  },
};

// The bar: the search box, the links to the tags and the people, the folder imports under way.
const find = findBar(go);
const imports = h('p', { id: 'imports', role: 'status', hidden: true });
progress.before(find.form, find.nav);
progress.after(imports);
followImports(ui, onEvent, imports);

// Ctrl+Z puts back the photo last taken out of an album.
document.addEventListener('keydown', (ev) => {
  if (ev.key !== 'z' || !ev.ctrlKey || ev.altKey || ev.metaKey || ev.shiftKey) return;
  if (ev.target.closest?.('input, textarea, select') || !canUndo()) return;
  ev.preventDefault();
  undoRemoval(ui);
});

// --- Routing ---

async function render() {
  const gen = ++generation;
  leaveView();
  leaveView = () => {};
  await streamReady;
  if (gen !== generation) return;
  const q = new URLSearchParams(location.search);
  const release = holdEvents();
  try {
    const ctx = { main, crumbs, pager, current: () => gen === generation, setLeave: (f) => { leaveView = f; } };
    if (q.has('p')) await albumView(gen, q.get('p'), q.get('f'), release, viewOf(q));
    else if (q.has('t')) await tagView(gen, q.get('t'));
    else if (q.has('q')) await searchView(ctx, q.get('q'), find.input);
    else if (q.get('v') === 'tags') await tagsView(ctx);
    else if (q.get('v') === 'people') await peopleView(ctx);
    else await homeView(gen, release);
    if (gen === generation) currentAlbum = q.has('p') ? currentAlbum : null;
  } catch (err) {
    if (gen !== generation) return;
    crumbs.replaceChildren();
    if (err instanceof ApiError && err.code === 'converting') {
      // The catalogue of an earlier version is being imported: look again in a moment.
      main.replaceChildren(h('section', { class: 'empty' }, h('h1', { text: 'Un momento…' }), h('p', { text: err.message })));
      setTimeout(() => { if (gen === generation) render(); }, 1000);
      return;
    }
    const missing = err instanceof ApiError && err.status === 404;
    main.replaceChildren(h('section', { class: 'empty' },
      h('h1', { text: missing ? 'Album non trovato' : 'Qualcosa non va' }),
      h('p', { text: missing ? 'Questo album non è (più) nel catalogo.' : err.message }),
      h('p', {}, h('a', { href: '/', text: 'Torna agli album' }))));
    document.title = 'Vellumo';
  } finally {
    release();
  }
}

window.addEventListener('popstate', () => render());

// In-page links change the address without reloading the page.
document.addEventListener('click', (ev) => {
  const a = ev.target.closest?.('a[href]');
  if (!a || ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
  const url = new URL(a.href, location.href);
  if (url.origin !== location.origin || url.pathname !== '/') return;
  ev.preventDefault();
  if (url.search === location.search) return;
  const sameAlbum = new URLSearchParams(url.search).get('p');
  if (sameAlbum !== null && sameAlbum === new URLSearchParams(location.search).get('p') && currentAlbum?.select) {
    history.pushState(null, '', url);
    currentAlbum.select(new URLSearchParams(url.search).get('f'));
    return;
  }
  history.pushState(null, '', url);
  render().then(() => window.scrollTo(0, 0));
});

// Appends pages of items as the end of the list comes into view.
function pager(sentinel, loadMore, onDone = () => {}) {
  let busy = false;
  const button = h('button', { class: 'more', type: 'button', text: 'Mostra altri', onclick: () => step() });
  sentinel.replaceChildren(button);
  async function step() {
    if (busy) return;
    busy = true;
    let more;
    try {
      more = await loadMore();
    } finally {
      busy = false;
    }
    if (!more) {
      observer.disconnect();
      sentinel.remove();
      onDone();
      return;
    }
    // The observer speaks only when the sentinel comes into reach or leaves it. Still in reach
    // after the new items (a short page, or the scrollbar held at the bottom, which keeps the
    // view at the end however long the list grows), it would never speak again: observed
    // afresh, it says where it is now, once the new items are laid out.
    observer.unobserve(sentinel);
    observer.observe(sentinel);
  }
  const observer = new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting)) step();
  }, { rootMargin: '800px 0px' });
  observer.observe(sentinel);
  return () => observer.disconnect();
}

// --- The album list ---

async function homeView(gen, release) {
  const first = await api(`/api/albums?limit=${ALBUMS_PAGE}`);
  if (gen !== generation) return;
  currentAlbum = null;
  document.title = 'Vellumo';
  crumbs.replaceChildren();
  if (first.total === 0) {
    main.replaceChildren(h('section', { class: 'empty' },
      h('h1', { text: 'Ancora nessun album' }),
      h('p', { text: 'Apri una foto con Vellumo e comparirà qui, nell\'album della sua cartella. '
        + 'Le sequenze mandate da Montrel (file .vlseq) diventano album a sé.' }),
      addButtons(ui)));
    leaveView = onEvent('album', () => render());
    release({ album: () => render() });
    return;
  }
  const list = h('ul', { class: 'albums' });
  const sentinel = h('div', { class: 'sentinel' });
  const count = h('p', { class: 'sub', text: plural(first.total, 'album', 'album') });
  main.replaceChildren(h('section', {}, h('header', { class: 'home-head' }, h('h1', { text: 'I tuoi album' }), addButtons(ui)),
    count, list, sentinel));
  const add = (albums) => list.append(...albums.map(albumCard));
  add(first.albums);
  let loaded = first.albums.length;
  let stopPager = () => {};
  if (loaded >= first.total) sentinel.remove();
  else {
    stopPager = pager(sentinel, async () => {
      const next = await api(`/api/albums?offset=${loaded}&limit=${ALBUMS_PAGE}`);
      if (gen !== generation) return false;
      add(next.albums);
      loaded += next.albums.length;
      return next.albums.length > 0 && loaded < next.total;
    });
  }
  // A changed album comes first: the cards shown are fetched again (one page, not the catalogue).
  const refresh = throttled(async () => {
    const now = await api(`/api/albums?limit=${Math.min(PAGE_MAX, Math.max(ALBUMS_PAGE, loaded))}`).catch(() => null);
    if (!now || gen !== generation) return;
    count.textContent = plural(now.total, 'album', 'album');
    if (loaded > PAGE_MAX) return; // far down the list: the cards stay as they are
    list.replaceChildren(...now.albums.map(albumCard));
    loaded = now.albums.length;
  }, 500);
  const stopEvents = onEvent('album', refresh);
  release({ album: refresh });
  leaveView = () => {
    stopPager();
    stopEvents();
    refresh.cancel();
  };
}

function albumCard(a) {
  return h('li', { class: 'album-card' },
    h('a', { href: albumHref(a.id) },
      h('div', { class: 'cover' }, a.cover ? thumb(a.cover, { alt: '', cell: 240, aspect: 4 / 3 }) : h('span', { class: 'no-cover', text: 'Vuoto' })),
      h('div', { class: 'caption' },
        h('span', { class: 'title', text: a.title }),
        h('span', { class: 'meta', text: `${plural(a.count, 'foto', 'foto')}${a.kind === 'seq' ? ' · sequenza' : ''}` }))));
}

// --- An album ---

let currentAlbum = null;

async function albumView(gen, albumId, photoId, release, view) {
  const q = new URLSearchParams({ limit: String(PHOTOS_PAGE), sort: view.sort });
  if (photoId) q.set('at', photoId);
  const first = await api(`/api/albums/${encodeURIComponent(albumId)}?${q}`);
  if (gen !== generation) return;
  document.title = `${first.title} — Vellumo`;
  const crumbTitle = h('span', { text: first.title });
  crumbs.replaceChildren(h('a', { href: '/', text: 'Album' }), h('span', { 'aria-hidden': 'true', text: '›' }), crumbTitle);
  // Addresses within the album keep its order and grouping.
  const href = (pid) => {
    const a = new URLSearchParams({ p: first.id });
    if (pid) a.set('f', pid);
    if (view.sort !== 'pos' && !view.group) a.set('s', view.sort);
    if (view.group) a.set('g', view.group);
    return `/?${a}`;
  };
  const page = (offset, limit) => api(`/api/albums/${encodeURIComponent(first.id)}?${new URLSearchParams({
    offset: String(offset), limit: String(limit), sort: view.sort })}`);

  const photos = []; // the loaded slice, in the order shown, from index `start`
  let start = first.offset;
  const grid = h('ul', { class: view.group ? 'grid grouped' : 'grid', 'aria-label': 'Foto dell\'album' });
  const before = h('div', { class: 'before' });
  const sentinel = h('div', { class: 'sentinel' });
  const viewer = h('section', { class: 'viewer', 'aria-live': 'polite' });
  const source = first.kind === 'seq' ? `Sequenza ${first.source}` : `Cartella ${first.source}`;
  const count = h('span', { text: `${plural(first.total, 'foto', 'foto')} · ` });
  const heading = h('h1', { text: first.title });
  const changeView = (next) => {
    view = next;
    history.replaceState(null, '', href(null));
    render();
  };
  const tools = albumTools(first, view, ui, {
    addButtons: addButtons(ui),
    changeView,
    renamed: (title) => {
      heading.textContent = title;
      crumbTitle.textContent = title;
      document.title = `${title} — Vellumo`;
    },
  });
  const empty = h('p', { class: 'hint', text: 'Questo album è vuoto.' });
  main.replaceChildren(h('section', { class: 'album' },
    h('header', { class: 'album-head' },
      heading,
      h('p', { class: 'sub' }, count, h('span', { class: 'source', text: source })),
      tools),
    first.total === 0 ? empty : viewer,
    before, grid, sentinel));

  let total = first.total;
  // Bumped by each change of the count that an event tells: a page fetched meanwhile was
  // answered before it, and its total is older.
  let countsTold = 0;
  const cells = new Map(); // photo id -> its grid cell
  const badge = (p) => (p.faces ? h('span', { class: 'badge', title: plural(p.faces, 'volto', 'volti'), text: `☺ ${p.faces}` }) : null);
  // A photo whose file is gone shows so, never a broken picture.
  const gone = () => h('span', { class: 'gone', text: 'File mancante' });
  const markMissing = (p) => {
    p.missing = true;
    const li = cells.get(p.id);
    if (!li || li.classList.contains('missing')) return;
    li.classList.add('missing');
    li.querySelector('img')?.replaceWith(gone());
  };
  const cell = (p) => {
    const title = p.taken ? `${p.name} · ${dateText(p.taken, 'full')}` : p.name;
    const picture = p.missing ? gone() : thumb(p, { alt: p.name });
    // No thumbnail: the file is gone, or it is there but cannot be decoded. The server tells which.
    if (!p.missing) {
      picture.addEventListener('error', () => {
        api(`/api/photos/${encodeURIComponent(p.id)}`).then((d) => {
          if (d.missing) markMissing(p);
          else if (picture.isConnected) picture.replaceWith(h('span', { class: 'gone', text: 'Anteprima non disponibile' }));
        }, () => {});
      }, { once: true });
    }
    const li = h('li', { 'data-id': p.id, class: p.missing ? 'missing' : null },
      h('a', { href: href(p.id), title }, picture, badge(p)));
    cells.set(p.id, li);
    return li;
  };
  // The headings of the days or months go before the first photo of each.
  const regroup = () => {
    if (!view.group) return;
    for (const g of grid.querySelectorAll('li.group')) g.remove();
    let last = null;
    for (const p of photos) {
      const key = groupKey(p, view.group);
      if (key !== last) cells.get(p.id)?.before(groupHeading(p, view.group));
      last = key;
    }
  };
  const append = (list) => { photos.push(...list); grid.append(...list.map(cell)); regroup(); };
  const prepend = (list) => { photos.unshift(...list); grid.prepend(...list.map(cell)); start -= list.length; regroup(); };
  append(first.photos);

  async function loadAfter() {
    const told = countsTold;
    const next = await page(start + photos.length, PHOTOS_PAGE);
    if (gen !== generation) return false;
    append(next.photos.filter((p) => !cells.has(p.id)));
    if (told === countsTold) total = next.total;
    return next.photos.length > 0 && start + photos.length < total;
  }
  async function loadBefore() {
    const offset = Math.max(0, start - PHOTOS_PAGE);
    const prev = await page(offset, start - offset);
    if (gen !== generation) return;
    prepend(prev.photos);
    if (start === 0) before.replaceChildren();
  }
  if (start > 0) {
    before.replaceChildren(h('button', { class: 'more', type: 'button', text: 'Mostra le foto precedenti',
      onclick: () => loadBefore() }));
  }
  let stopPager = null;
  const keepLoading = () => {
    if (stopPager || start + photos.length >= total) return;
    grid.after(sentinel);
    stopPager = pager(sentinel, loadAfter, () => { stopPager = null; });
  };
  keepLoading();
  if (!stopPager) sentinel.remove();

  // What the analysis found comes for one photo at a time: its cell, if shown, takes it; the
  // large photo is shown again now and then, as its similar photos may have changed.
  const showAgain = throttled(() => { if (selected) select(selected); }, 1500);
  const onPhoto = (p) => {
    const li = cells.get(p.id);
    if (li) {
      const a = li.querySelector('a');
      a.querySelector('.badge')?.remove();
      const b = badge(p);
      if (b) a.append(b);
      const img = a.querySelector('img');
      if (p.focus && img) img.style.objectPosition = `${(p.focus[0] * 100).toFixed(1)}% ${(p.focus[1] * 100).toFixed(1)}%`;
    }
    if (selected) showAgain();
  };
  // New photos in this album: the count changes, and the grid goes on to them when it shows the
  // end. In another order than the album's own they may belong anywhere: the page is shown again.
  let fetchingTail = false;
  const onAlbum = (a) => {
    if (a.id !== first.id) return;
    if (a.dropped) {
      render(); // deleted (here or elsewhere): the page says it is gone
      return;
    }
    if (a.title !== undefined && a.title !== first.title) {
      first.title = a.title;
      heading.textContent = a.title;
      crumbTitle.textContent = a.title;
      document.title = `${a.title} — Vellumo`;
    }
    if (a.count === total) return;
    if ((first.total === 0 && a.count > 0) || (view.sort !== 'pos' && a.count > total)) {
      refreshSoon(); // the first photos of an empty album: the viewer comes with them
      return;
    }
    total = a.count;
    countsTold += 1;
    count.textContent = `${plural(total, 'foto', 'foto')} · `;
    catchUp();
  };
  const refreshSoon = throttled(() => ui.showPhotoIn(first.id, selected), 1000);
  // One fetch at a time however fast photos come; what came meanwhile is fetched right after.
  function catchUp() {
    if (start + photos.length >= total || stopPager || fetchingTail) return;
    fetchingTail = true;
    loadAfter().then(() => {
      fetchingTail = false;
      keepLoading();
      if (gen === generation) catchUp();
    }, () => {
      fetchingTail = false; // the next event tries again
    });
  }
  // The similar photos were not known yet when the large photo was shown (the server had just
  // started): now they are.
  const onSimilar = () => { if (selected) showAgain(); };
  const stops = [onEvent('photo', onPhoto), onEvent('album', onAlbum), onEvent('similar', onSimilar), () => stopPager?.(),
    () => showAgain.cancel(), () => refreshSoon.cancel()];

  // The photo taken out leaves the grid; the next one (or the one before) is shown large.
  const takenOut = (p, left) => {
    const i = photos.indexOf(p);
    if (i < 0) return;
    photos.splice(i, 1);
    cells.get(p.id)?.remove();
    cells.delete(p.id);
    // What the server counts now (its event of the change may have come first).
    total = left;
    count.textContent = `${plural(total, 'foto', 'foto')} · `;
    regroup();
    const next = photos[i] ?? photos[i - 1];
    if (next) {
      history.replaceState(null, '', href(next.id));
      select(next.id);
    } else if (total === 0) {
      viewer.replaceWith(empty);
    }
  };
  const actions = { remove: (p) => removeFromAlbum(first, p, ui, takenOut), missing: markMissing };

  let selected = null;
  let full = null; // the full-screen viewer, while it is open
  const openFull = (slideshow = false) => {
    const p = photos.find((q) => q.id === selected);
    if (!p) return;
    full ??= openViewer({ step: (d) => step(d), onClose: () => { full = null; } });
    full.show(p, ends(p));
    if (slideshow) full.slideshow(true);
  };
  const ends = (p) => {
    const at = start + photos.indexOf(p);
    return { prev: at > 0, next: at < total - 1 };
  };
  async function select(id, { reveal = false } = {}) {
    const index = photos.findIndex((p) => p.id === id);
    const p = photos[index >= 0 ? index : 0];
    if (!p) return;
    selected = p.id;
    for (const li of grid.querySelectorAll('li.current')) {
      li.classList.remove('current');
      li.querySelector('a')?.removeAttribute('aria-current');
    }
    const li = grid.querySelector(`li[data-id="${CSS.escape(p.id)}"]`);
    li?.classList.add('current');
    li?.querySelector('a')?.setAttribute('aria-current', 'true');
    full?.show(p, ends(p));
    // A cell clicked far down the grid: the large photo is at the top, bring it into view.
    if (reveal) viewer.scrollIntoView({ block: 'start' });
    await showPhoto(gen, viewer, first, p, ends(p), { step: (d) => step(d), openFull }, actions);
  }
  async function step(delta) {
    let i = photos.findIndex((p) => p.id === selected);
    if (i + delta >= photos.length && start + photos.length < total) await loadAfter();
    if (i + delta < 0 && start > 0) {
      await loadBefore();
      i = photos.findIndex((p) => p.id === selected);
    }
    const next = photos[i + delta];
    if (!next) return;
    // Stepping through an album is one visit to it: Back leaves the album, not one photo.
    history.replaceState(null, '', href(next.id));
    await select(next.id);
    grid.querySelector(`li[data-id="${CSS.escape(next.id)}"]`)?.scrollIntoView({ block: 'nearest' });
  }
  const onKey = (ev) => {
    if (ev.target.closest?.('input, textarea, select, dialog') || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    if (ev.key === 'ArrowRight') { ev.preventDefault(); step(1); }
    if (ev.key === 'ArrowLeft') { ev.preventDefault(); step(-1); }
    if (!full && (ev.key === 'f' || ev.key === 'F')) { ev.preventDefault(); openFull(); }
  };
  document.addEventListener('keydown', onKey);
  currentAlbum = { id: first.id, select: (id) => select(id ?? photos[0]?.id, { reveal: true }) };
  leaveView = () => {
    full?.close();
    stops.forEach((s) => s());
    document.removeEventListener('keydown', onKey);
    currentAlbum = null;
  };
  release({ photo: onPhoto, album: onAlbum });
  if (photos.length) await select(photoId && photos.some((p) => p.id === photoId) ? photoId : photos[0].id);
}

// The large photo with what is known of it: when it was taken, tags, faces and the most similar
// photos; and the way to take it out of the album. A photo whose file is gone says so instead.
async function showPhoto(gen, viewer, album, p, ends, { step, openFull }, actions) {
  // Shown again (the analysis moved on): keep the picture, renew what is said about it.
  const again = viewer.dataset.id === p.id;
  let img = viewer.querySelector('img.large, .frame .gone-large');
  let frame = viewer.querySelector('.frame');
  const removeButton = h('button', { type: 'button', class: 'remove', text: 'Togli dall\'album',
    title: 'Toglie la foto da questo album; il file resta sul disco', onclick: () => actions.remove(p) });
  const info = h('aside', { class: 'info' }, h('h2', { text: p.name }));
  const goneText = () => h('div', { class: 'gone-large', role: 'alert' },
    h('p', { class: 'gone-title', text: 'Il file di questa foto non c\'è più' }),
    h('p', { text: 'È stato spostato, cancellato o modificato dopo che è stato aggiunto. Puoi toglierlo dall\'album; '
      + 'se lo rimetti al suo posto, la foto torna visibile aprendola di nuovo.' }),
    h('button', { type: 'button', class: 'remove danger', text: 'Togli dall\'album', onclick: () => actions.remove(p) }));
  if (!again) {
    if (p.missing) img = goneText();
    else {
      img = h('img', { class: 'large', src: photoUrl(p.id), alt: p.name, decoding: 'async',
        title: 'Apri a schermo intero', onclick: () => openFull() });
      img.addEventListener('error', () => {
        if (viewer.dataset.id !== p.id || !img.isConnected) return;
        actions.missing(p);
        const text = goneText();
        img.replaceWith(text);
        img = text;
      }, { once: true });
    }
    frame = h('div', { class: 'frame' }, img);
    viewer.dataset.id = p.id;
    viewer.replaceChildren(
      h('div', { class: 'stage' },
        h('button', { class: 'nav prev', type: 'button', 'aria-label': 'Foto precedente', text: '‹', onclick: () => step(-1) }),
        frame,
        h('button', { class: 'nav next', type: 'button', 'aria-label': 'Foto successiva', text: '›', onclick: () => step(1) }),
        h('div', { class: 'stage-tools' },
          h('button', { class: 'tool open-full', type: 'button', title: 'Schermo intero (F)', text: 'Schermo intero', onclick: () => openFull() }),
          h('button', { class: 'tool open-slideshow', type: 'button', title: 'Presentazione', text: '▶ Presentazione', onclick: () => openFull(true) }))),
      info);
  }
  viewer.querySelector('.prev').disabled = !ends.prev;
  viewer.querySelector('.next').disabled = !ends.next;

  let d;
  try {
    d = await api(`/api/photos/${encodeURIComponent(p.id)}`);
  } catch (err) {
    if (!again) info.append(h('p', { class: 'hint', text: err.message }));
    return;
  }
  if (gen !== generation || !viewer.contains(img) || viewer.dataset.id !== p.id) return;
  if (again) {
    viewer.querySelector('aside.info')?.replaceWith(info);
    for (const box of frame.querySelectorAll('.face')) box.remove();
  }
  if (d.missing && !p.missing) {
    actions.missing(p);
    const text = goneText();
    img.replaceWith(text);
    img = text;
  }
  const facts = [];
  if (d.width && d.height) facts.push(`${d.width} × ${d.height}`);
  if (d.size) facts.push(sizeText(d.size));
  info.append(
    h('p', { class: 'taken', title: d.takenFromFile ? 'Data del file: la foto non dice quando è stata scattata' : 'Data di scatto' },
      d.takenFromFile ? `File del ${dateText(d.taken, 'full')}` : `Scattata il ${dateText(d.taken, 'full')}`),
    h('p', { class: 'meta', text: facts.join(' · ') }),
    h('p', { class: 'path', title: d.path, text: d.path }),
    removeButton);

  const a = d.analysis;
  if (a.state === 'done') {
    info.append(h('p', { class: 'faces', text: a.faces.length ? `${plural(a.faces.length, 'volto', 'volti')} nella foto` : 'Nessun volto' }));
    if (!d.missing) {
      for (const [x, y, w, hgt] of a.faces) {
        frame.append(h('span', { class: 'face', style: {
          left: `${x * 100}%`, top: `${y * 100}%`, width: `${w * 100}%`, height: `${hgt * 100}%` } }));
      }
    }
    info.append(a.labels.length
      ? h('ul', { class: 'tags', 'aria-label': 'Etichette' }, a.labels.map((l) => h('li', {},
        h('a', { href: tagHref(l.label), title: `${Math.round(l.score * 100)}%`, text: labelText(l.label) }))))
      : h('p', { class: 'hint', text: 'Nessuna etichetta.' }));
  } else {
    const text = {
      queued: 'Analisi in attesa…',
      running: 'Analisi in corso…',
      none: 'Non ancora analizzata.',
      unavailable: 'Analisi automatica non disponibile: vudazuva non è installato accanto a Vellumo.',
      error: `Analisi non riuscita: ${a.error ?? ''}`,
    }[a.state] ?? '';
    info.append(h('p', { class: `hint analysis-${a.state}`, text }));
  }

  if (d.similarPending) info.append(h('p', { class: 'hint similar-pending', text: 'Cerco le foto simili…' }));
  else if (d.similar.length) {
    info.append(h('h3', { text: 'Foto simili' }), h('ul', { class: 'similar' }, d.similar.map((s) => h('li', {},
      h('a', { href: albumHref(s.album ?? album.id, s.id), title: `${s.name} · somiglianza ${Math.round(s.score * 100)}%` },
        thumb(s, { alt: s.name, size: 72 }))))));
  }
  if (d.albums.length > 1) {
    info.append(h('h3', { text: 'Anche in' }), h('ul', { class: 'also' },
      d.albums.filter((x) => x.id !== album.id).map((x) => h('li', {}, h('a', { href: albumHref(x.id, p.id), text: x.title })))));
  }
}

function sizeText(bytes) {
  if (bytes < 1024 * 1024) return `${Math.max(1, Math.round(bytes / 1024))} kB`;
  return `${(bytes / 1024 / 1024).toLocaleString('it-IT', { maximumFractionDigits: 1 })} MB`;
}

// --- Photos with a tag ---

async function tagView(gen, label) {
  const first = await api(`/api/tag?${new URLSearchParams({ l: label, limit: String(PHOTOS_PAGE) })}`);
  if (gen !== generation) return;
  currentAlbum = null;
  document.title = `${labelText(label)} — Vellumo`;
  crumbs.replaceChildren(h('a', { href: '/', text: 'Album' }), h('span', { 'aria-hidden': 'true', text: '›' }),
    h('span', { text: `Etichetta «${labelText(label)}»` }));
  const grid = h('ul', { class: 'grid' });
  const sentinel = h('div', { class: 'sentinel' });
  main.replaceChildren(h('section', {},
    h('h1', { text: labelText(label) }),
    h('p', { class: 'sub', text: plural(first.total, 'foto', 'foto') }),
    first.total ? grid : h('p', { class: 'hint', text: 'Nessuna foto con questa etichetta.' }),
    sentinel));
  const add = (list) => grid.append(...list.map((p) => h('li', {},
    h('a', { href: albumHref(p.album, p.id), title: p.name }, thumb(p, { alt: p.name })))));
  add(first.photos);
  let loaded = first.photos.length;
  if (loaded >= first.total) sentinel.remove();
  else {
    leaveView = pager(sentinel, async () => {
      const next = await api(`/api/tag?${new URLSearchParams({ l: label, offset: String(loaded), limit: String(PHOTOS_PAGE) })}`);
      if (gen !== generation) return false;
      add(next.photos);
      loaded += next.photos.length;
      return next.photos.length > 0 && loaded < next.total;
    });
  }
}

render();
