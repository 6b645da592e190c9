// Organising an album: renaming and deleting it, its order and grouping, and taking photos out
// of it with an undo for the last one.
import { h, api, ask, dateText } from './dom.mjs';

export const SORT_NAMES = {
  pos: 'Ordine dell\'album',
  taken: 'Data di scatto',
  name: 'Nome del file',
  added: 'Data di aggiunta',
};
export const GROUP_NAMES = { '': 'Nessun gruppo', day: 'Per giorno', month: 'Per mese' };

// The order and grouping of an album page, from its address (`s`, `g`).
export function viewOf(params) {
  const group = Object.hasOwn(GROUP_NAMES, params.get('g') ?? '') ? (params.get('g') ?? '') : '';
  let sort = Object.hasOwn(SORT_NAMES, params.get('s') ?? '') ? params.get('s') : 'pos';
  // Days and months follow one another only in the order of the time taken.
  if (group) sort = 'taken';
  return { sort, group };
}

// The controls of an album page: add, rename, delete, order, grouping. `ui` has the page's
// notices, dialogs and navigation; `view` the order shown; `changeView` applies another one.
export function albumTools(album, view, ui, { renamed, changeView, addButtons }) {
  const sort = h('select', { 'aria-label': 'Ordina per', onchange: () => changeView({ sort: sort.value, group: '' }) },
    Object.entries(SORT_NAMES).map(([k, v]) => h('option', { value: k, text: v, selected: k === view.sort })));
  const group = h('select', { 'aria-label': 'Raggruppa', onchange: () => changeView({ sort: 'taken', group: group.value }) },
    Object.entries(GROUP_NAMES).map(([k, v]) => h('option', { value: k, text: v, selected: k === view.group })));
  const rename = async () => {
    const title = await ui.ask({ title: 'Rinomina l\'album', label: 'Nuovo nome', value: album.title, confirm: 'Rinomina' });
    if (title === null || title.trim() === album.title) return;
    try {
      const r = await api(`/api/albums/${encodeURIComponent(album.id)}/rename`, { method: 'POST', body: { title } });
      album.title = r.title;
      renamed(r.title);
      ui.showNotice('ok', `Album rinominato «${r.title}».`);
    } catch (err) {
      ui.showNotice('error', err.message);
    }
  };
  const remove = async () => {
    const yes = await ui.ask({
      title: `Eliminare l'album «${album.title}»?`,
      text: 'Si toglie solo l\'album dal catalogo di Vellumo: le foto restano sul disco, dove sono, e nessun file viene cancellato.',
      confirm: 'Elimina l\'album', danger: true,
    });
    if (!yes) return;
    try {
      await api(`/api/albums/${encodeURIComponent(album.id)}/delete`, { method: 'POST', body: {} });
      ui.go('/');
      ui.showNotice('ok', `Album «${album.title}» eliminato. Le foto sono ancora sul disco.`);
    } catch (err) {
      ui.showNotice('error', err.message);
    }
  };
  return h('div', { class: 'album-tools' },
    addButtons,
    h('button', { type: 'button', class: 'rename', text: 'Rinomina…', onclick: rename }),
    h('button', { type: 'button', class: 'delete danger', text: 'Elimina album…', onclick: remove }),
    h('label', { class: 'pick' }, 'Ordina per ', sort),
    h('label', { class: 'pick' }, 'Raggruppa ', group));
}

// The heading of a group of the grid, or null when `key` is that of the photo before.
export function groupKey(p, group) {
  if (!group || !p.taken) return '';
  return group === 'day' ? p.taken.slice(0, 10) : p.taken.slice(0, 7);
}

export function groupHeading(p, group) {
  return h('li', { class: 'group', 'data-group': groupKey(p, group) },
    h('h2', { text: dateText(p.taken, group === 'day' ? 'day' : 'month') }));
}

// The last photo taken out of an album, for the undo.
let lastRemoval = null;

// Takes photo `p` out of `album`; `done` is told once it is out, and the notice offers to put it back.
export async function removeFromAlbum(album, p, ui, done) {
  try {
    const r = await api(`/api/albums/${encodeURIComponent(album.id)}/remove`, { method: 'POST', body: { photo: p.id } });
    lastRemoval = { ...r, name: p.name };
    done(p, r.count);
    ui.showNotice('ok', `«${p.name}» tolta dall'album «${album.title}». Il file resta sul disco.`, [],
      { label: 'Annulla', action: () => undoRemoval(ui) });
  } catch (err) {
    ui.showNotice('error', err.message);
  }
}

// Puts the last photo taken out back at its place and shows it there.
export async function undoRemoval(ui) {
  const r = lastRemoval;
  if (!r) return false;
  lastRemoval = null;
  try {
    await api(`/api/albums/${encodeURIComponent(r.album)}/restore`, { method: 'POST', body: { photo: r.photo, pos: r.pos } });
    ui.hideNotice();
    ui.showPhotoIn(r.album, r.photo);
    ui.showNotice('ok', `«${r.name}» è di nuovo nell'album.`);
  } catch (err) {
    ui.showNotice('error', err.message);
  }
  return true;
}

export const canUndo = () => lastRemoval !== null;
