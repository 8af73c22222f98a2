// Decides whether a Node.js version satisfies an `engines.node` range as npm
// packages write them: alternatives joined by "||", each a set of comparators
// (">=", ">", "<=", "<", "=", "^", "~", a bare or partial version, "x" and "*"
// wildcards) or a hyphen range "a - b". A range in any other form throws, so
// that a new form in the lock file is noticed instead of passing unread.

const PARTIAL = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:-[0-9A-Za-z.-]+)?$/;

function parsePartial(text, range) {
  const m = PARTIAL.exec(text);
  if (!m) throw new Error(`unreadable version "${text}" in range "${range}"`);
  const parts = [];
  for (const p of m.slice(1, 4)) {
    if (p === undefined || /^[xX*]$/.test(p)) break;
    parts.push(Number(p));
  }
  return parts; // the given leading numbers; a wildcard ends them
}

function compare(a, b) {
  for (let i = 0; i < 3; i += 1) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  return 0;
}

// The smallest version that a partial version's upper end excludes:
// 1.2 -> 1.3.0, 1 -> 2.0.0.
function nextAfter(parts) {
  const up = parts.slice();
  up[up.length - 1] += 1;
  return up;
}

// Turns one comparator into a list of [operator, version] bounds.
function bounds(token, range) {
  const m = /^(>=|<=|>|<|=|\^|~>?|)\s*(.*)$/.exec(token);
  const [, op, rest] = m;
  const parts = parsePartial(rest, range);
  if (parts.length === 0) {
    if (op === '<' || op === '>') return [['<', [0, 0, 0]]]; // nothing
    return [];
  }
  const full = parts.length === 3;
  switch (op) {
    case '>=':
      return [['>=', parts]];
    case '>':
      return full ? [['>', parts]] : [['>=', nextAfter(parts)]];
    case '<':
      return [['<', parts]];
    case '<=':
      return full ? [['<=', parts]] : [['<', nextAfter(parts)]];
    case '':
    case '=':
      return full ? [['>=', parts], ['<=', parts]] : [['>=', parts], ['<', nextAfter(parts)]];
    case '~':
    case '~>':
      return [['>=', parts], ['<', nextAfter(parts.length === 1 ? parts : parts.slice(0, 2))]];
    case '^': {
      // The first non-zero of the given numbers may not change.
      let keep = parts.findIndex((n) => n !== 0);
      if (keep < 0) keep = parts.length - 1;
      return [['>=', parts], ['<', nextAfter(parts.slice(0, keep + 1))]];
    }
    default:
      throw new Error(`unknown operator in range "${range}"`);
  }
}

function holds([op, v], version) {
  const c = compare(version, v);
  if (op === '>=') return c >= 0;
  if (op === '>') return c > 0;
  if (op === '<=') return c <= 0;
  return c < 0;
}

function alternative(text, range) {
  const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
  if (hyphen) {
    const low = parsePartial(hyphen[1], range);
    const high = parsePartial(hyphen[2], range);
    const upper = high.length === 3 ? ['<=', high] : ['<', nextAfter(high)];
    return [['>=', low], ...(high.length ? [upper] : [])];
  }
  // Join an operator to its version when a blank stands between them (">= 14").
  const tokens = text.replace(/(>=|<=|>|<|=|\^|~>?)\s+/g, '$1').split(/\s+/).filter(Boolean);
  return tokens.flatMap((t) => bounds(t, range));
}

export function admits(range, version) {
  const v = parsePartial(version, version);
  if (v.length !== 3) throw new Error(`"${version}" is not a full version`);
  return range.split('||').some((alt) => alternative(alt.trim(), range).every((b) => holds(b, v)));
}
