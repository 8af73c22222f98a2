import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import {
  FileIcon,
  FolderIcon,
  deliveryStateLabels,
  extensionIcons,
  fileIconKey,
  formatBytes,
  formatDateTime,
  platformLabels,
} from './format.jsx';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [102349, '100.0 KB'], // just under 100 KB keeps one decimal and rounds up
    [102400, '100 KB'],
    [102912, '101 KB'], // 100.5 KB: halves round upward, not to even
    [1280, '1.3 KB'], // 1.25 KB: halves round upward
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [123456789, '118 MB'],
    [2 ** 30, '1.0 GB'],
    [2 ** 40, '1.0 TB'],
    [2 ** 50, '1024 TB'],
    [3 * 2 ** 50, '3072 TB'],
  ])('%s bytes read %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([[undefined], [null], [NaN], ['abc'], [''], [{}], [-5], [Infinity]])(
    'a missing or malformed value %s neither throws nor shows NaN',
    (v) => {
      const text = formatBytes(v);
      expect(typeof text).toBe('string');
      expect(text).not.toMatch(/NaN|undefined|Infinity/);
    },
  );
});

describe('formatDateTime (time zone Asia/Shanghai, UTC+8)', () => {
  it('runs in the pinned time zone', () => {
    expect(new Date('2024-01-01T00:00:00Z').getTimezoneOffset()).toBe(-480);
  });

  it.each([
    ['2024-03-05T07:08:59Z', '2024-03-05 15:08'], // minute not rounded up
    ['2024-03-05T01:05:00Z', '2024-03-05 09:05'], // two digits everywhere
    ['2024-12-31T16:00:00Z', '2025-01-01 00:00'], // crosses into the next local year
    ['2024-03-05T09:05:00+08:00', '2024-03-05 09:05'],
    ['2024-03-05T07:08:59.999999Z', '2024-03-05 15:08'],
  ])('%s reads %s', (value, text) => {
    expect(formatDateTime(value)).toBe(text);
  });

  it.each([[undefined], [null], [''], ['not a date'], [{}], [{ toString: 1 }], [['2024']]])(
    'a missing or malformed value %s neither throws nor shows NaN',
    (v) => {
      const text = formatDateTime(v);
      expect(typeof text).toBe('string');
      expect(text).not.toMatch(/NaN|Invalid/);
    },
  );
});

describe('fileIconKey', () => {
  it.each([
    ['Report.PDF', 'pdf'],
    ['archive.tar.gz', 'zip'],
    ['photo.jpeg', 'jpg'],
    ['movie.MOV', 'mp4'],
    ['notes.md', 'txt'],
    ['data.json', 'js'],
    ['song.mid', 'midi'],
    ['clip.avi', 'mkv'],
    ['a.7z', 'zip'],
    ['page.xml', 'html'],
    ['track.opus', 'ogg'],
    ['sheet.xlsx', 'xlsx'],
    ['README', 'txt'], // no dot
    ['.profile', 'txt'], // leading dot: the key is the whole rest
    ['.zip', 'zip'], // leading dot with a known rest
    ['draft.', 'txt'], // trailing dot: empty key
    ['weird.constructor', 'txt'], // a key that only an object prototype knows
    ['', 'txt'],
  ])('%s gives %s', (name, icon) => {
    expect(fileIconKey(name)).toBe(icon);
  });

  it.each([[undefined], [null], [42], [{ toString: 1 }], [['a.pdf']]])('%s gives txt without throwing', (v) => {
    expect(fileIconKey(v)).toBe('txt');
  });

  it('knows 53 extensions, each naming an icon of the set', () => {
    const own = [
      'aac', 'asp', 'csv', 'doc', 'docx', 'flac', 'gif', 'html', 'jpg', 'js', 'm4a', 'midi', 'mkv', 'mp2', 'mp3',
      'mp4', 'ogg', 'ogv', 'pdf', 'php', 'png', 'ppt', 'pptx', 'rar', 'svg', 'txt', 'wav', 'webm', 'webp', 'xls',
      'xlsx', 'zip',
    ];
    expect(Object.keys(extensionIcons)).toHaveLength(53);
    for (const icon of Object.values(extensionIcons)) expect(own).toContain(icon);
    for (const e of own) expect(extensionIcons[e]).toBe(e);
  });
});

describe('icon components', () => {
  it('FileIcon draws the icon of the name at the given size', () => {
    const html = renderToStaticMarkup(<FileIcon name="a.MP3" size={56} />);
    expect(html).toContain('src="/icons/mp3.svg"');
    expect(html).toContain('width="56"');
    expect(html).toContain('height="56"');
    expect(html).toContain('alt=""');
    expect(html).toContain('draggable="false"');
    expect(html).toContain('flex-shrink:0');
  });

  it('FolderIcon draws the closed folder, 28 pixels by default', () => {
    const html = renderToStaticMarkup(<FolderIcon />);
    expect(html).toContain('src="/icons/dir.svg"');
    expect(html).toContain('width="28"');
  });
});

describe('label tables', () => {
  it.each([
    ['pending', '待推送'],
    ['notified', '待接收'],
    ['downloading', '下载中'],
    ['delivered', '已接收'],
    ['failed', undefined],
    ['constructor', undefined],
  ])('delivery state %s', (state, label) => {
    expect(deliveryStateLabels[state]).toBe(label);
  });

  it.each([
    ['windows', 'Windows'],
    ['macos', 'macOS'],
    ['linux', 'Linux'],
    ['android', 'Android'],
    ['ios', 'iOS'],
    ['Windows', undefined], // exact, case-sensitive
    ['toString', undefined],
  ])('platform %s', (platform, label) => {
    expect(platformLabels[platform]).toBe(label);
  });
});
