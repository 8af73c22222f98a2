// Texts from outside the page (file and device names, paths, addresses, error
// texts) shown among the page's own words. Each is drawn isolated from its
// neighbours, so that direction marks inside it (a right-to-left override in a
// file name, say) cannot reorder the words that follow it. The shown text
// stays the same string.
import { Fragment } from 'react';

// Tagged template: message`已上传：${name}` gives {text, parts}; parts holds
// the page's own words at even places and the outside texts, converted to
// text, at odd places.
export function message(strings, ...values) {
  const parts = [];
  strings.forEach((s, i) => {
    parts.push(s);
    if (i < values.length) parts.push(String(values[i]));
  });
  return { text: parts.join(''), parts };
}

// Draws the parts of a message, each outside text in a <bdi>.
export function MessageText({ parts }) {
  return parts.map((p, i) => (i % 2 === 1 ? <bdi key={i}>{p}</bdi> : <Fragment key={i}>{p}</Fragment>));
}

// An outside text inside a plain-text message (the browser's own dialogs,
// which take no markup), between the invisible marks that isolate it.
export const isolatedPlain = (text) => `\u2068${text}\u2069`;
