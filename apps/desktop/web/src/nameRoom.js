// A one-line text that holds an outside name (its <bdi> child) among words of
// the page, such as "来自 {device}" or "{device} · 已接收": the name may take
// the whole line but the room of those words, so that it is cut only when the
// line is too narrow for all of it, and the words after it stay in view. The
// hook measures the words and hands their width to the stylesheet as the
// line's custom property --words.
import { useLayoutEffect, useRef } from 'react';

// The width of the words while they are measured: the name takes no more
// than its least, so that no word is hidden behind the line's ellipsis.
const MEASURING = '100000px';

// The ref for the line's element.
export function useNameRoom() {
  const ref = useRef(null);
  useLayoutEffect(() => {
    const line = ref.current;
    if (!line) return;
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
  });
  return ref;
}
