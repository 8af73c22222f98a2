// Server values of the wrong type become something a pane can draw.
import { describe, expect, it } from 'vitest';
import { asList, asNumber, asRecords, asText } from './serverData.js';

describe('asText', () => {
  it.each([
    ['报告.pdf', '报告.pdf'],
    ['', ''],
    [null, ''],
    [undefined, ''],
    [42, '42'],
    [false, 'false'],
    [{ a: 1 }, '{"a":1}'],
    [{ toString: 1, valueOf: 1 }, '{"toString":1,"valueOf":1}'], // would throw in a template
    [['a', 1], '["a",1]'],
  ])('%j reads %j', (value, text) => {
    expect(asText(value)).toBe(text);
  });
});

describe('asList and asRecords', () => {
  it.each([[null], [undefined], ['abc'], [7], [{ length: 2, 0: 'a', 1: 'b' }]])('%j counts as empty', (v) => {
    expect(asList(v)).toEqual([]);
    expect(asRecords(v)).toEqual([]);
  });

  it('keeps a list, and of it only the objects as records', () => {
    const list = [{ id: 'a' }, null, 'x', 3, ['y'], { id: 'b' }];
    expect(asList(list)).toBe(list);
    expect(asRecords(list)).toEqual([{ id: 'a' }, { id: 'b' }]);
  });
});

describe('asNumber', () => {
  it.each([
    [5, 5],
    ['1024', 1024],
    [' 7 ', 7],
  ])('%j reads %j', (value, n) => {
    expect(asNumber(value)).toBe(n);
  });

  it.each([[null], [''], ['abc'], [{ valueOf: 1 }], [[1]]])('%j is not a number', (v) => {
    expect(asNumber(v)).toBeNaN();
  });
});
