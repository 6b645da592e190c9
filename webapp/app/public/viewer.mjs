// The full-screen viewer: one photo over the whole window (and the whole screen where the
// browser allows it), zoom to fit or 1:1, with the wheel, by pinching and with + and -, panning
// by dragging, and a slideshow. The album view owns the order of the photos: it is told which
// photo to show and is asked for the next one.
import { h, photoUrl } from './dom.mjs';

const SLIDE_MS = 4000;
const MAX_ZOOM = 8; // image pixels per screen pixel, at most

// `step(delta)` moves the album's selection, which calls show() again; `onClose()` when done.
export function openViewer({ step, onClose }) {
  const img = h('img', { class: 'full-img', alt: '', draggable: 'false' });
  const stage = h('div', { class: 'full-stage' }, img);
  const caption = h('p', { class: 'full-caption' });
  const zoomText = h('span', { class: 'full-zoom', 'aria-live': 'polite' });
  const button = (cls, label, text, onclick) => h('button', { class: cls, type: 'button', 'aria-label': label, title: label, text, onclick });
  const prev = button('full-prev', 'Foto precedente (←)', '‹', () => step(-1));
  const next = button('full-next', 'Foto successiva (→)', '›', () => step(1));
  const play = button('full-play', 'Avvia la presentazione (spazio)', '▶', () => toggleSlideshow());
  const tools = h('div', { class: 'full-tools' },
    button('full-fit', 'Adatta allo schermo (0)', 'Adatta', () => fit()),
    button('full-one', 'Dimensione reale (1)', '1:1', () => zoomTo(1 / devicePixelRatio)),
    button('full-out', 'Riduci (−)', '−', () => zoomBy(1 / 1.25)),
    zoomText,
    button('full-in', 'Ingrandisci (+)', '+', () => zoomBy(1.25)),
    play,
    button('full-close', 'Chiudi (Esc)', '×', () => close()));
  const root = h('div', { class: 'fullview', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Foto a schermo intero', tabindex: '-1' },
    stage, prev, next, h('div', { class: 'full-bar' }, caption, tools));
  document.body.append(root);
  document.documentElement.classList.add('viewing');
  const returnFocus = document.activeElement;
  root.focus();
  let wentFullscreen = false;
  // Where the browser lets the page take the whole screen (it needs the user's gesture).
  root.requestFullscreen?.().then(() => { wentFullscreen = true; }, () => {});

  let scale = 1;
  let x = 0;
  let y = 0;
  let fitted = true;
  let timer = null;
  let closed = false;

  const size = () => ({ w: img.naturalWidth || 1, h: img.naturalHeight || 1 });
  const fitScale = () => {
    const { w, h: ih } = size();
    return Math.min(1, stage.clientWidth / w, stage.clientHeight / ih);
  };
  // Keeps the picture on screen: centred along a side it does not fill, its edges no further
  // in than the screen's along one it does.
  function clamp() {
    const { w, h: ih } = size();
    const sw = w * scale;
    const sh = ih * scale;
    x = sw <= stage.clientWidth ? (stage.clientWidth - sw) / 2 : Math.min(0, Math.max(stage.clientWidth - sw, x));
    y = sh <= stage.clientHeight ? (stage.clientHeight - sh) / 2 : Math.min(0, Math.max(stage.clientHeight - sh, y));
  }
  function draw() {
    clamp();
    img.style.transform = `translate(${x}px, ${y}px) scale(${scale})`;
    zoomText.textContent = `${Math.round(scale * devicePixelRatio * 100)}%`;
    root.classList.toggle('zoomed', !fitted);
    root.dataset.zoom = fitted ? 'fit' : String(Math.round(scale * devicePixelRatio * 1000) / 1000);
  }
  function fit() {
    fitted = true;
    scale = fitScale();
    draw();
  }
  // Zooms keeping the point (cx, cy) of the stage where it is.
  function zoomTo(s, cx = stage.clientWidth / 2, cy = stage.clientHeight / 2) {
    const target = Math.min(MAX_ZOOM, Math.max(Math.min(fitScale(), 1 / devicePixelRatio) / 4, s));
    x = cx - ((cx - x) * target) / scale;
    y = cy - ((cy - y) * target) / scale;
    scale = target;
    fitted = false;
    draw();
  }
  const zoomBy = (f, cx, cy) => zoomTo(scale * f, cx, cy);

  img.addEventListener('load', () => {
    root.classList.remove('failed');
    if (fitted) fit(); else draw();
  });
  // The file went away (or changed) since it was added: say so rather than show a broken image.
  img.addEventListener('error', () => {
    root.classList.add('failed');
    caption.textContent = `${img.alt}: il file di questa foto non c'è più o è cambiato.`;
  });
  const onResize = () => (fitted ? fit() : draw());
  window.addEventListener('resize', onResize);

  // The wheel zooms where the pointer is; browsers send a trackpad's pinch as a wheel with Ctrl.
  stage.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    const r = stage.getBoundingClientRect();
    const unit = ev.deltaMode === 1 ? 16 : ev.deltaMode === 2 ? 400 : 1;
    zoomBy(Math.exp((-ev.deltaY * unit) / (ev.ctrlKey ? 100 : 500)), ev.clientX - r.left, ev.clientY - r.top);
  }, { passive: false });

  // Dragging pans; two fingers pinch.
  const pointers = new Map();
  let pinch = null;
  stage.addEventListener('pointerdown', (ev) => {
    stage.setPointerCapture(ev.pointerId);
    pointers.set(ev.pointerId, { x: ev.clientX, y: ev.clientY });
    if (pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      pinch = { d: Math.hypot(a.x - b.x, a.y - b.y) || 1, scale };
    }
  });
  stage.addEventListener('pointermove', (ev) => {
    const was = pointers.get(ev.pointerId);
    if (!was) return;
    const now = { x: ev.clientX, y: ev.clientY };
    pointers.set(ev.pointerId, now);
    if (pointers.size === 2 && pinch) {
      const [a, b] = [...pointers.values()];
      const r = stage.getBoundingClientRect();
      zoomTo(pinch.scale * (Math.hypot(a.x - b.x, a.y - b.y) / pinch.d), (a.x + b.x) / 2 - r.left, (a.y + b.y) / 2 - r.top);
    } else if (pointers.size === 1 && !fitted) {
      x += now.x - was.x;
      y += now.y - was.y;
      draw();
    }
  });
  const lift = (ev) => {
    pointers.delete(ev.pointerId);
    if (pointers.size < 2) pinch = null;
  };
  stage.addEventListener('pointerup', lift);
  stage.addEventListener('pointercancel', lift);
  stage.addEventListener('dblclick', (ev) => {
    const r = stage.getBoundingClientRect();
    if (fitted) zoomTo(1 / devicePixelRatio, ev.clientX - r.left, ev.clientY - r.top);
    else fit();
  });

  let atEnd = false;
  function toggleSlideshow(on = timer === null) {
    clearTimeout(timer);
    timer = null;
    root.classList.toggle('playing', on);
    play.textContent = on ? '❚❚' : '▶';
    play.setAttribute('aria-label', on ? 'Ferma la presentazione (spazio)' : 'Avvia la presentazione (spazio)');
    play.title = play.getAttribute('aria-label');
    if (on) {
      // On the album's last photo there is nothing to go on to.
      if (atEnd) {
        toggleSlideshow(false);
        return;
      }
      timer = setTimeout(advance, SLIDE_MS);
    }
  }
  async function advance() {
    timer = null;
    if (closed) return;
    await step(1);
    if (closed || !root.classList.contains('playing')) return;
    if (atEnd) toggleSlideshow(false);
    else timer = setTimeout(advance, SLIDE_MS);
  }

  const onKey = (ev) => {
    if (ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const keys = {
      Escape: () => close(),
      ' ': () => toggleSlideshow(),
      '+': () => zoomBy(1.25),
      '=': () => zoomBy(1.25),
      '-': () => zoomBy(1 / 1.25),
      0: () => fit(),
      1: () => zoomTo(1 / devicePixelRatio),
    };
    const act = keys[ev.key];
    if (!act) return;
    ev.preventDefault();
    ev.stopPropagation();
    act();
  };
  // Before the album's own keys; the arrows go on to it, which steps and shows again here.
  document.addEventListener('keydown', onKey, true);
  const onFullscreen = () => { if (wentFullscreen && !document.fullscreenElement) close(); };
  document.addEventListener('fullscreenchange', onFullscreen);

  function close() {
    if (closed) return;
    closed = true;
    clearTimeout(timer);
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('fullscreenchange', onFullscreen);
    window.removeEventListener('resize', onResize);
    if (document.fullscreenElement === root) document.exitFullscreen().catch(() => {});
    root.remove();
    document.documentElement.classList.remove('viewing');
    returnFocus?.focus?.({ preventScroll: true });
    onClose?.();
  }

  return {
    // The photo to show now, and whether there are photos before and after it.
    show(p, ends) {
      atEnd = !ends.next;
      prev.disabled = !ends.prev;
      next.disabled = !ends.next;
      caption.textContent = p.name;
      if (root.dataset.id !== p.id) {
        root.dataset.id = p.id;
        img.alt = p.name;
        fitted = true;
        img.src = photoUrl(p.id);
        if (img.complete) fit();
      }
    },
    slideshow: (on) => toggleSlideshow(on),
    close,
    get closed() { return closed; },
  };
}
