// Turns raw values into what the panes show: sizes, dates, file-type icons and
// the labels of delivery states and platforms.
import { asText } from './serverData.js';

const UNITS = ['KB', 'MB', 'GB', 'TB'];

// Rounds half upward to `decimals` places and prints exactly that many.
function fixedHalfUp(v, decimals) {
  const f = 10 ** decimals;
  return (Math.floor(v * f + 0.5) / f).toFixed(decimals);
}

export function formatBytes(n) {
  const num = typeof n === 'number' ? n : typeof n === 'string' && n.trim() !== '' ? Number(n) : NaN;
  if (!Number.isFinite(num) || num < 0) return '-';
  if (num < 1024) return `${Math.floor(num)} B`;
  let v = num / 1024;
  let u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    u += 1;
  }
  const decimals = v >= 100 ? 0 : 1;
  return `${fixedHalfUp(v, decimals)} ${UNITS[u]}`;
}

const two = (x) => String(x).padStart(2, '0');

export function formatDateTime(value) {
  // Only a text or a number is read as a time; other values from the server
  // could throw while being converted.
  if ((typeof value !== 'string' && typeof value !== 'number') || value === '') return '-';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '-';
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

const OWN_ICONS = [
  'aac', 'asp', 'csv', 'doc', 'docx', 'flac', 'gif', 'html', 'jpg', 'js', 'm4a', 'midi', 'mkv', 'mp2', 'mp3',
  'mp4', 'ogg', 'ogv', 'pdf', 'php', 'png', 'ppt', 'pptx', 'rar', 'svg', 'txt', 'wav', 'webm', 'webp', 'xls',
  'xlsx', 'zip',
];

const ALIASES = {
  htm: 'html', css: 'html', xml: 'html',
  mid: 'midi',
  jpeg: 'jpg',
  '7z': 'zip', gz: 'zip', tar: 'zip', bz2: 'zip',
  m4v: 'mp4', mov: 'mp4',
  avi: 'mkv', wmv: 'mkv', flv: 'mkv',
  wma: 'wav',
  ape: 'flac',
  opus: 'ogg',
  md: 'txt', log: 'txt',
  json: 'js', ts: 'js',
};

// Tables without a prototype, so that a key such as "constructor" finds nothing.
const table = (entries) => Object.freeze(Object.assign(Object.create(null), entries));

export const extensionIcons = table({
  ...Object.fromEntries(OWN_ICONS.map((e) => [e, e])),
  ...ALIASES,
});

export function fileIconKey(name) {
  const text = asText(name);
  const dot = text.lastIndexOf('.');
  const key = dot >= 0 ? text.slice(dot + 1).toLowerCase() : '';
  return extensionIcons[key] ?? 'txt';
}

export function FileIcon({ name, size = 28 }) {
  return (
    <img
      src={`/icons/${fileIconKey(name)}.svg`}
      width={size}
      height={size}
      alt=""
      draggable={false}
      style={{ flexShrink: 0 }}
    />
  );
}

export function FolderIcon({ size = 28 }) {
  return <img src="/icons/dir.svg" width={size} height={size} alt="" draggable={false} style={{ flexShrink: 0 }} />;
}

export const deliveryStateLabels = table({
  pending: '待推送',
  notified: '待接收',
  downloading: '下载中',
  delivered: '已接收',
});

export const platformLabels = table({
  windows: 'Windows',
  macos: 'macOS',
  linux: 'Linux',
  android: 'Android',
  ios: 'iOS',
});
