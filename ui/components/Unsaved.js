'use client';

// No edit is lost without a word: while any view holds unsaved changes, leaving it through a link
// of the page, or through Back and Forward (the browser's buttons, a mouse's side buttons), asks
// first, and reloading or closing the tab makes the browser ask.
import { useEffect, useId } from 'react';

export const LEAVE_QUESTION = 'There are unsaved changes here. Leave without saving them?';

// The parts of the page that hold unsaved changes now, by a key of each.
const holders = new Set();

export function hasUnsaved() {
  return holders.size > 0;
}

// A click on a link to another page of the views, while something is unsaved: asked first, and
// stopped before the router sees it when the answer is no. Runs in the capture phase, ahead of the
// links' own handlers.
function onClick(ev) {
  if (!holders.size || ev.defaultPrevented || ev.button !== 0) return;
  if (ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return; // a new tab or window
  const a = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
  if (!a || (a.target && a.target !== '_self') || a.hasAttribute('download')) return;
  const to = new URL(a.href, window.location.href);
  if (to.origin !== window.location.origin) return;
  const here = window.location.pathname.replace(/\.html$/, '').replace(/\/+$/, '');
  const there = to.pathname.replace(/\.html$/, '').replace(/\/+$/, '');
  if (there === here && to.search === window.location.search) return;
  if (window.confirm(LEAVE_QUESTION)) {
    holders.clear();
    here = null;
    return;
  }
  ev.preventDefault();
  ev.stopPropagation();
}

// The entry of the history the unsaved changes were made on: where Back or Forward, when the
// answer is no, puts the address back.
let here = null;

function rememberHere() {
  here = { url: window.location.href, state: window.history.state };
}

// Back or Forward while something is unsaved. The browser has moved the address already; the
// router has not followed yet: popstate is dispatched at the window itself, and there a capture
// listener runs before every bubbling one (the router's), whichever was added first. A no stops
// the event before the router sees it and pushes the address of the view again.
function onPopState(ev) {
  if (!holders.size || !here) return;
  if (window.confirm(LEAVE_QUESTION)) {
    holders.clear();
    here = null;
    return;
  }
  ev.stopImmediatePropagation();
  window.history.pushState(here.state, '', here.url);
}

function onBeforeUnload(ev) {
  if (!holders.size) return undefined;
  ev.preventDefault();
  ev.returnValue = '';
  return '';
}

let installed = false;
function install() {
  if (installed || typeof window === 'undefined') return;
  installed = true;
  document.addEventListener('click', onClick, true);
  window.addEventListener('popstate', onPopState, true);
  window.addEventListener('beforeunload', onBeforeUnload);
}

// Marks this component's changes as unsaved while `dirty` is true.
export function useUnsavedGuard(dirty) {
  const key = useId();
  useEffect(() => {
    install();
    if (!dirty) return undefined;
    if (!holders.size) rememberHere();
    holders.add(key);
    return () => {
      holders.delete(key);
    };
  }, [dirty, key]);
}
