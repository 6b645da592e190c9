// Finding photos: the search box (album names, file names, tags, dates), the index of all tags,
// and the photos with faces.
import { h, api, albumHref, tagHref, thumb, plural, labelText, dateText } from './dom.mjs';

const PAGE = 120;

export const searchHref = (q) => `/?${new URLSearchParams({ q })}`;
export const TAGS_HREF = '/?v=tags';
export const PEOPLE_HREF = '/?v=people';

// The search box and the links to the tag index and the people, in the bar.
export function findBar(go) {
  const input = h('input', { type: 'search', name: 'q', placeholder: 'Cerca album, foto, etichette, date…',
    'aria-label': 'Cerca', autocomplete: 'off', maxlength: '200' });
  const form = h('form', { class: 'search', role: 'search', onsubmit: (ev) => {
    ev.preventDefault();
    if (input.value.trim()) go(searchHref(input.value.trim()));
  } }, input);
  const nav = h('nav', { class: 'find-links', 'aria-label': 'Cerca per' },
    h('a', { href: TAGS_HREF, text: 'Etichette' }), h('a', { href: PEOPLE_HREF, text: 'Persone' }));
  return { form, nav, input };
}

function crumbsFor(ctx, text) {
  ctx.crumbs.replaceChildren(h('a', { href: '/', text: 'Album' }), h('span', { 'aria-hidden': 'true', text: '›' }),
    h('span', { text }));
}

const photoCell = (p) => h('li', p.missing ? { class: 'missing' } : {},
  h('a', { href: albumHref(p.album, p.id), title: p.taken ? `${p.name} · ${dateText(p.taken)}` : p.name },
    p.missing ? h('span', { class: 'gone', text: 'File mancante' }) : thumb(p, { alt: p.name })));

// A grid of photos that loads more pages as it is scrolled: `fetchPage(offset)` gives
// { total, photos }.
function photoGrid(ctx, first, fetchPage) {
  const grid = h('ul', { class: 'grid' });
  const sentinel = h('div', { class: 'sentinel' });
  grid.append(...first.photos.map(photoCell));
  let loaded = first.photos.length;
  if (loaded < first.total) {
    ctx.setLeave(ctx.pager(sentinel, async () => {
      const next = await fetchPage(loaded);
      if (!ctx.current()) return false;
      grid.append(...next.photos.map(photoCell));
      loaded += next.photos.length;
      return next.photos.length > 0 && loaded < next.total;
    }));
  }
  return [grid, loaded < first.total ? sentinel : null];
}

export async function searchView(ctx, q, input) {
  const fetchPage = (offset) => api(`/api/search?${new URLSearchParams({ q, offset: String(offset), limit: String(PAGE) })}`);
  const r = await fetchPage(0);
  if (!ctx.current()) return;
  document.title = `«${q}» — Vellumo`;
  crumbsFor(ctx, `Ricerca «${q}»`);
  if (input) input.value = q;
  const parts = [h('h1', { text: `Risultati per «${q}»` })];
  const nothing = !r.albums.length && !r.tags.length && !r.total;
  if (nothing) parts.push(h('p', { class: 'hint', text: 'Nessun album, foto o etichetta corrisponde alla ricerca.' }));
  if (r.albums.length) {
    parts.push(h('h2', { class: 'section', text: plural(r.albums.length, 'album', 'album') }),
      h('ul', { class: 'found-albums' }, r.albums.map((a) => h('li', {},
        h('a', { href: albumHref(a.id), text: a.title }), h('span', { class: 'meta', text: ` · ${plural(a.count, 'foto', 'foto')}` })))));
  }
  if (r.tags.length) {
    parts.push(h('h2', { class: 'section', text: plural(r.tags.length, 'etichetta', 'etichette') }),
      h('ul', { class: 'tag-index' }, r.tags.map(tagItem)));
  }
  if (r.total) {
    parts.push(h('h2', { class: 'section', text: r.date ? `${plural(r.total, 'foto', 'foto')} di quel periodo o con quel nome`
      : `${plural(r.total, 'foto', 'foto')} con quel nome` }), ...photoGrid(ctx, r, fetchPage).filter(Boolean));
  }
  ctx.main.replaceChildren(h('section', { class: 'results' }, ...parts));
}

const tagItem = (t) => h('li', {}, h('a', { href: tagHref(t.label) },
  h('span', { class: 'name', text: labelText(t.label) }), h('span', { class: 'count', text: t.count.toLocaleString('it-IT') })));

export async function tagsView(ctx) {
  const r = await api('/api/tags');
  if (!ctx.current()) return;
  document.title = 'Etichette — Vellumo';
  crumbsFor(ctx, 'Etichette');
  const tags = [...r.tags].sort((a, b) => labelText(a.label).localeCompare(labelText(b.label), 'it'));
  ctx.main.replaceChildren(h('section', {},
    h('h1', { text: 'Etichette' }),
    h('p', { class: 'sub', text: tags.length ? `${plural(tags.length, 'etichetta', 'etichette')} trovate dall'analisi delle foto`
      : 'Ancora nessuna etichetta: compaiono quando l\'analisi delle foto ne trova.' }),
    tags.length ? h('ul', { class: 'tag-index' }, tags.map(tagItem)) : null));
}

export async function peopleView(ctx) {
  const fetchPage = (offset) => api(`/api/people?${new URLSearchParams({ offset: String(offset), limit: String(PAGE) })}`);
  const r = await fetchPage(0);
  if (!ctx.current()) return;
  document.title = 'Persone — Vellumo';
  crumbsFor(ctx, 'Persone');
  ctx.main.replaceChildren(h('section', {},
    h('h1', { text: 'Persone' }),
    h('p', { class: 'sub', text: r.total ? `${plural(r.total, 'foto', 'foto')} con volti`
      : 'Nessuna foto con volti, per ora: l\'analisi li cerca in ogni foto aggiunta.' }),
    ...(r.total ? photoGrid(ctx, r, fetchPage).filter(Boolean) : [])));
}
