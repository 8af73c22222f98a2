// A one-line text that holds an outside name (its <bdi> child) among words of
// the page, such as "来自 {device}" or "{device} · 已接收": the name may take
// the whole line but the room of those words, so that it is cut only when the
// line is too narrow for all of it, and the words after it stay in view. The
// hook measures the words and hands their width to the stylesheet as the
// line's custom property --words.
//
// A measurement makes the browser lay the page out, so the line is measured
// only when its text or its width has changed since the last time, not on
// every drawing of its row.
import { useLayoutEffect, useRef } from 'react';

// The width of the words while they are measured: the name takes no more
// than its least, so that no word is hidden behind the line's ellipsis.
const MEASURING = '100000px';

function measureWords(line) {
  line.style.setProperty('--words', MEASURING);
  const range = document.createRange();
  let words = 0;
  for (const node of line.childNodes) {
    if (node.nodeType !== Node.TEXT_NODE) continue;
    range.selectNodeContents(node);
    words += range.getBoundingClientRect().width;
  }
  // Rounded up: the name and the words never reach past the line.
  line.style.setProperty('--words', `${Math.ceil(words)}px`);
}

// The ref for the line's element.
export function useNameRoom() {
  const ref = useRef(null);
  // The element and text last measured.
  const measured = useRef({ line: null, text: null });

  // Reading the text lays nothing out.
  useLayoutEffect(() => {
    const line = ref.current;
    if (!line) return;
    const text = line.textContent;
    if (measured.current.line === line && measured.current.text === text) return;
    measured.current = { line, text };
    measureWords(line);
  });

  // A change of the line's width (the window, the pane) measures it again;
  // the first report is the width it was measured at.
  useLayoutEffect(() => {
    const line = ref.current;
    if (!line || typeof ResizeObserver !== 'function') return undefined;
    let width = null;
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      const now = entry.borderBoxSize?.[0]?.inlineSize ?? entry.contentRect.width;
      const first = width === null;
      if (now === width) return;
      width = now;
      if (!first) measureWords(line);
    });
    observer.observe(line);
    return () => observer.disconnect();
  }, []);

  return ref;
}
