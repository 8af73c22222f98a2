import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { isolatedPlain, message, MessageText, shownText } from './outside.jsx';

// Every character that changes the writing direction of the text around it.
const CONTROLS = [
  ['\u202A', '[U+202A]'], // left-to-right embedding
  ['\u202B', '[U+202B]'], // right-to-left embedding
  ['\u202C', '[U+202C]'], // pop directional formatting
  ['\u202D', '[U+202D]'], // left-to-right override
  ['\u202E', '[U+202E]'], // right-to-left override
  ['\u2066', '[U+2066]'], // left-to-right isolate
  ['\u2067', '[U+2067]'], // right-to-left isolate
  ['\u2068', '[U+2068]'], // first strong isolate
  ['\u2069', '[U+2069]'], // pop directional isolate
  ['\u200E', '[U+200E]'], // left-to-right mark
  ['\u200F', '[U+200F]'], // right-to-left mark
  ['\u061C', '[U+061C]'], // Arabic letter mark
];

// Names as they come from outside, and as they are shown.
const HOSTILE = [
  ['evil\u202Etxt.exe', 'evil[U+202E]txt.exe'],
  ['\u2069\u202E！复恢可不', '[U+2069][U+202E]！复恢可不'],
  ['a\u2067b\u2069c\u200F', 'a[U+2067]b[U+2069]c[U+200F]'],
  ['\u202D\u202D\u202C', '[U+202D][U+202D][U+202C]'],
  // A byte of a Linux file name outside UTF-8 arrives as U+DC80-U+DCFF.
  ['caf\uDCE9-latin1.txt', 'caf\uFFFD-latin1.txt'],
  ['cut-\uDCE2\uDC82.txt', 'cut-\uFFFD\uFFFD.txt'],
  ['\uD800x\uDFFF', '\uFFFDx\uFFFD'], // any other lone half too
];

// Names that are shown as they are.
const PLAIN = [
  'report.pdf',
  '',
  'שלום עולם.txt', // right-to-left letters are not controls
  'مرحبا.doc',
  '照片 (1).jpg',
  'emoji \uD83D\uDE00.png', // a whole surrogate pair
  '[U+202E] written out',
  '\u200B zero width space, \u00AD soft hyphen',
];

describe('shownText', () => {
  it.each(CONTROLS)('shows %j as a visible mark', (control, mark) => {
    expect(shownText(`a${control}b`)).toBe(`a${mark}b`);
  });

  it.each(HOSTILE)('shows %j as %j', (name, shown) => {
    expect(shownText(name)).toBe(shown);
  });

  it.each(PLAIN)('leaves %j as it is', (name) => {
    expect(shownText(name)).toBe(name);
  });

  it('shows other values as their text', () => {
    expect(shownText(42)).toBe('42');
    expect(shownText(null)).toBe('null');
  });
});

describe('isolatedPlain', () => {
  it.each(HOSTILE)('keeps %j inside one isolating pair', (name, shown) => {
    const text = isolatedPlain(name);
    expect(text).toBe(`\u2068${shown}\u2069`);
    // No control of the name is left to close the pair early.
    expect([...text.slice(1, -1)].filter((c) => CONTROLS.some(([k]) => k === c))).toEqual([]);
  });
});

describe('MessageText', () => {
  it('shows the outside texts isolated, their controls as marks', () => {
    const { parts } = message`发送失败：${'evil\u202Etxt.exe'}（${'caf\uDCE9'}）`;
    expect(renderToStaticMarkup(<MessageText parts={parts} />)).toBe(
      '发送失败：<bdi>evil[U+202E]txt.exe</bdi>（<bdi>caf\uFFFD</bdi>）',
    );
  });
});
