// Texts from outside the page (file and device names, paths, addresses, error
// texts) shown among the page's own words. Each is drawn isolated from its
// neighbours, so that direction marks inside it (a right-to-left override in a
// file name, say) cannot reorder the words that follow it. Names, paths and
// the texts of toasts and dialogs are shown through `shownText`, so that such
// a mark cannot reorder the name itself either ("evil\u202Etxt.exe" would read
// "evilexe.txt"). What is stored and sent stays the string as it came.
import { Fragment } from 'react';

// The controls that change the writing direction of the text around them:
// embeddings, overrides and their end (U+202A-U+202E), isolates and their
// end (U+2066-U+2069), and the marks U+200E, U+200F and U+061C.
const isDirectionControl = (c) =>
  (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c === 0x200e || c === 0x200f || c === 0x061c;

const SHOWN_DIFFERENTLY = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069\uD800-\uDFFF]/;

const mark = (c) => `[U+${c.toString(16).toUpperCase().padStart(4, '0')}]`;

// A text from outside as it is shown: each direction control as a visible
// mark ("[U+202E]") instead of acting, and each half of a surrogate pair that
// stands alone as U+FFFD. A byte of a Linux file name that is not UTF-8
// reaches the page as such a half (U+DC80-U+DCFF) and so shows as U+FFFD,
// the name under which such a file is sent.
export function shownText(value) {
  const text = String(value);
  if (!SHOWN_DIFFERENTLY.test(text)) return text;
  let out = '';
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        out += text[i] + text[i + 1];
        i += 1;
      } else {
        out += '\uFFFD';
      }
    } else if (c >= 0xdc00 && c <= 0xdfff) {
      out += '\uFFFD';
    } else if (isDirectionControl(c)) {
      out += mark(c);
    } else {
      out += text[i];
    }
  }
  return out;
}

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

// Draws the parts of a message, each outside text shown in a <bdi>.
export function MessageText({ parts }) {
  return parts.map((p, i) =>
    i % 2 === 1 ? <bdi key={i}>{shownText(p)}</bdi> : <Fragment key={i}>{p}</Fragment>,
  );
}

// An outside text inside a plain-text message (the browser's own dialogs,
// which take no markup), shown between the invisible marks that isolate it:
// none of its own controls is left to end the isolation early.
export const isolatedPlain = (text) => `\u2068${shownText(text)}\u2069`;
