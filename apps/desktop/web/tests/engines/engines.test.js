// Every package that the page's build and tests install must run on the
// Node.js of Debian 12, so that `npm ci`, the build and the tests work there.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { admits } from './nodeRange.js';

const DEBIAN_12_NODE = '18.20.4';
const here = dirname(fileURLToPath(import.meta.url));

describe('range check', () => {
  it.each([
    ['>=18', '18.20.4', true],
    ['>= 14', '18.20.4', true],
    ['>=v12.22.7', '18.20.4', true],
    ['>=18.21.0', '18.20.4', false],
    ['>=20.19.0', '18.20.4', false],
    ['>18', '18.20.4', false], // the major 18 itself is excluded by a partial ">"
    ['>18.20.3', '18.20.4', true],
    ['<18.20.4', '18.20.4', false],
    ['<=18.20', '18.20.4', true],
    ['<=18.19', '18.20.4', false],
    ['^18.0.0', '18.20.4', true],
    ['^18.21', '18.20.4', false],
    ['^0.10.2', '0.10.9', true],
    ['^0.10.2', '0.11.0', false],
    ['~18.20.1', '18.20.4', true],
    ['~18.19', '18.20.4', false],
    ['18', '18.20.4', true],
    ['18.x', '18.20.4', true],
    ['20 || >=22', '18.20.4', false],
    ['^20.19.0 || ^22.12.0 || >=24.0.0', '18.20.4', false],
    ['^10 || ^12 || ^13.7 || ^14 || >=15.0.1', '18.20.4', true],
    ['^18.0.0 || >=20.0.0', '18.20.4', true],
    ['>=16 <18', '18.20.4', false],
    ['>=16 <19', '18.20.4', true],
    ['16 - 18', '18.20.4', true],
    ['16 - 18.20.3', '18.20.4', false],
    ['*', '18.20.4', true],
  ])('%s admits %s: %s', (range, version, expected) => {
    expect(admits(range, version)).toBe(expected);
  });

  it('throws on a form it cannot read', () => {
    expect(() => admits('node18', '18.20.4')).toThrow(/unreadable/);
  });
});

describe('package-lock.json', () => {
  it(`admits Node.js ${DEBIAN_12_NODE} in every engines.node range`, () => {
    const lock = JSON.parse(readFileSync(join(here, '..', '..', 'package-lock.json'), 'utf8'));
    const refused = Object.entries(lock.packages)
      .filter(([, p]) => typeof p.engines?.node === 'string')
      .filter(([, p]) => !admits(p.engines.node, DEBIAN_12_NODE))
      .map(([path, p]) => `${path.replace(/^node_modules\//, '')}@${p.version} wants node ${p.engines.node}`);
    expect(refused).toEqual([]);
  });
});
