// A one-line text that holds an outside name (its <bdi> child) among words of
// the page, such as "来自 {device}" or "{device} · 已接收": the name may take
// the whole line but the room of those words, so that it is cut only when the
// line is too narrow for all of it, and the words after it stay in view. The
// hook measures the words and hands their width to the stylesheet as the
// line's custom property --words.
import { useLayoutEffect, useRef } from 'react';

// The ref for the line's element.
export function useNameRoom() {
  const ref = useRef(null);
  useLayoutEffect(() => {
    const line = ref.current;
    if (!line) return;
    const range = document.createRange();
    let words = 0;
    for (const node of line.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE) continue;
      range.selectNodeContents(node);
      words += range.getBoundingClientRect().width;
    }
    // Rounded down: a name that fits is never cut by a fraction of a pixel.
    line.style.setProperty('--words', `${Math.floor(words)}px`);
  });
  return ref;
}
