// Adding photos: the desktop's file and folder choosers through the shell (in a browser, a
// folder's path typed in), a whole folder imported as one album, and the progress of folder imports that run on the server.
import { h, api, albumHref, plural } from './dom.mjs';

// The shell's message handler: only the window of the app has it.
const shell = () => window.webkit?.messageHandlers?.vellumo;

// The buttons of the home page and of an album. `ui` gives the page's notices and navigation.
export function addButtons(ui) {
  return h('div', { class: 'add-buttons' },
    h('button', { type: 'button', class: 'primary add-photos', text: 'Aggiungi foto…', onclick: () => choosePhotos(ui) }),
    h('button', { type: 'button', class: 'import-folder', text: 'Importa cartella…', onclick: () => importFolder(ui) }));
}

function choosePhotos(ui) {
  const handler = shell();
  if (!handler) {
    ui.showNotice('warn', 'Il selettore delle foto funziona nell\'app Vellumo: qui nel browser apri le foto con Vellumo, '
      + 'trascinale sulla sua finestra, oppure importa una cartella con «Importa cartella…».');
    return;
  }
  // The shell opens the chooser; the photos chosen are imported and their album shown by it.
  handler.postMessage('choosePhotos');
}

async function importFolder(ui) {
  // In the app the desktop's folder chooser picks it; the shell opens the folder as one
  // document, and its import is followed here like any other.
  const handler = shell();
  if (handler) {
    handler.postMessage('chooseFolder');
    return;
  }
  const folder = await ui.ask({
    title: 'Importa una cartella',
    text: 'Tutte le foto della cartella, anche nelle sue sottocartelle, diventano un album. I file restano dove sono.',
    label: 'Percorso della cartella', value: '', confirm: 'Importa',
  });
  if (folder === null) return;
  const path = folder.trim();
  ui.showNotice('busy', `Leggo la cartella «${path}»…`);
  try {
    const job = await api('/api/import-folder', { method: 'POST', body: { folder: path } });
    progress.update(job);
    ui.go(albumHref(job.album));
  } catch (err) {
    ui.showNotice('error', err.message);
  }
}

// The bar's line for the folder imports under way, and a notice when one ends.
const progress = {
  jobs: new Map(),
  finished: new Set(), // ids of jobs that ended: a late "running" of theirs is old news
  el: null,
  ui: null,
  update(job) {
    if (!this.el) return;
    if (job.state === 'running') {
      if (!this.finished.has(job.job)) this.jobs.set(job.job, job);
    } else if (!this.finished.has(job.job)) {
      this.finished.add(job.job);
      this.jobs.delete(job.job);
      this.ended(job);
    }
    const list = [...this.jobs.values()];
    this.el.hidden = list.length === 0;
    this.el.replaceChildren(...list.map((j) => h('span', { class: 'job' },
      `Importo «${j.title}»: ${j.done.toLocaleString('it-IT')} di ${plural(j.total, 'file', 'file')} `,
      h('progress', { max: String(Math.max(1, j.total)), value: String(j.done), 'aria-label': `Importazione di «${j.title}»` }))));
  },
  ended(job) {
    const left = [];
    if (job.notImages) left.push(plural(job.notImages, 'file non è una foto', 'file non sono foto'));
    if (job.unreadable) left.push(plural(job.unreadable, 'file illeggibile', 'file illeggibili'));
    if (job.truncated) left.push('la cartella è troppo grande: il resto non è stato letto');
    if (job.state === 'failed') {
      this.ui.showNotice('error', `Importazione di «${job.title}» interrotta dopo ${plural(job.added, 'foto', 'foto')}: ${job.error}`);
    } else {
      this.ui.showNotice(left.length ? 'warn' : 'ok', `Cartella «${job.title}» importata: ${plural(job.added, 'foto', 'foto')}.`, left);
    }
  },
};

// Follows the folder imports of the server (also those begun before this page was opened).
// In the app, Ctrl+O opens the chooser too, as "Apri" does on the desktop.
export function followImports(ui, onEvent, el) {
  progress.el = el;
  progress.ui = ui;
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'o' || !ev.ctrlKey || ev.altKey || ev.metaKey || ev.shiftKey || !shell()) return;
    if (document.querySelector('dialog[open]')) return;
    ev.preventDefault();
    choosePhotos(ui);
  });
  onEvent('import', (job) => progress.update(job));
  api('/api/imports').then((r) => r.imports.forEach((j) => progress.update(j))).catch(() => {});
}
