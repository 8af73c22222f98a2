// Reading of server answers that the page shows. The server's JSON is passed
// on unchanged by the native side, so any member may have another type than
// the one the page expects; these helpers turn such a value into something a
// pane can draw instead of letting it throw.

// A value shown as text: strings as they are, numbers and booleans written
// out, null and absent as empty, anything else as its JSON text.
export function asText(value) {
  if (typeof value === 'string') return value;
  if (value === null || value === undefined) return '';
  if (typeof value === 'number' || typeof value === 'boolean' || typeof value === 'bigint') return String(value);
  try {
    return JSON.stringify(value) ?? '';
  } catch {
    return '';
  }
}

// A member that should be a list; anything else counts as an empty list.
export const asList = (value) => (Array.isArray(value) ? value : []);

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The entries of a list that are objects; other entries are left out.
export const asRecords = (value) => asList(value).filter(isRecord);

// A byte count or similar: numbers as they are, numeric text read as a
// number, anything else NaN.
export function asNumber(value) {
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value.trim() !== '') return Number(value);
  return NaN;
}
