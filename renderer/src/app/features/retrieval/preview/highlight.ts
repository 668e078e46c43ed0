/**
 * Markup for showing a downloaded page as text: escaped, syntax-coloured, with the selected
 * elements and rows marked and search hits wrapped. The page itself is never inserted as HTML;
 * only what these functions generate is, and every piece of page text in it is escaped.
 *
 *   html = highlightLayers(body, [{ cls: 'sel-highlight', fragments: evaluation.selectorHtml }]);
 *   html = highlightSearchMatches(html, 'beta');
 */

export interface HighlightLayer {
  cls: string;
  fragments: readonly string[];
}

interface Find {
  start: number;
  end: number;
}

export function escapeHtml(text: string): string {
  return text.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;');
}

function escapeAttr(text: string): string {
  return escapeHtml(text).replaceAll('"', '&quot;').replaceAll("'", '&#39;');
}

function span(cls: string, inner: string): string {
  return `<span class="${cls}">${inner}</span>`;
}

const JSON_TOKEN = /("(?:\\.|[^"\\])*")(\s*:)?|\b(true|false)\b|\bnull\b|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/g;

/** Pretty-printed JSON with keys, strings, booleans, null and numbers wrapped in spans. */
export function highlightJson(value: unknown): string {
  const pretty = JSON.stringify(value, null, 2) ?? '';
  let out = '';
  let last = 0;
  for (const match of pretty.matchAll(JSON_TOKEN)) {
    out += escapeHtml(pretty.slice(last, match.index));
    const [token, str, colon, bool] = match;
    if (str !== undefined) {
      out +=
        colon !== undefined ? span('hl-key', escapeHtml(str)) + escapeHtml(colon) : span('hl-string', escapeHtml(str));
    } else if (bool !== undefined) {
      out += span('hl-bool', token);
    } else if (token === 'null') {
      out += span('hl-null', token);
    } else {
      out += span('hl-number', token);
    }
    last = match.index + token.length;
  }
  return out + escapeHtml(pretty.slice(last));
}

const TAG_SHAPE = /^<(\/?)([A-Za-z!][^\s/>]*)([\s\S]*?)(\/?)>$/;
const ATTRIBUTE = /([^\s=]+)(?:(\s*=\s*)("[^"]*"|'[^']*'|[^\s"'>]+))?/g;

function highlightTag(tag: string): string {
  const shape = TAG_SHAPE.exec(tag);
  if (!shape) {
    return escapeHtml(tag);
  }
  const [, slash, name, attributes, selfClose] = shape;
  let out = span('hl-punct', escapeHtml(`<${slash}`)) + span('hl-tag', escapeHtml(name));
  let last = 0;
  for (const attr of attributes.matchAll(ATTRIBUTE)) {
    out += escapeAttr(attributes.slice(last, attr.index));
    out += span('hl-attr', escapeAttr(attr[1]));
    if (attr[2] !== undefined) {
      out += escapeAttr(attr[2]) + span('hl-val', escapeAttr(attr[3]));
    }
    last = attr.index + attr[0].length;
  }
  out += escapeAttr(attributes.slice(last));
  return out + span('hl-punct', escapeHtml(`${selfClose}>`));
}

/** End of a tag that starts at `start`: the next ">" outside quotes, or -1. */
function tagEnd(text: string, start: number): number {
  let quote: string | null = null;
  for (let i = start + 1; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === quote) {
        quote = null;
      }
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === '>') {
      return i;
    }
  }
  return -1;
}

export function highlightHtml(text: string): string {
  let out = '';
  let i = 0;
  while (i < text.length) {
    const lt = text.indexOf('<', i);
    if (lt < 0) {
      out += escapeHtml(text.slice(i));
      break;
    }
    out += escapeHtml(text.slice(i, lt));
    if (text.startsWith('<!--', lt)) {
      const close = text.indexOf('-->', lt + 4);
      const end = close < 0 ? text.length : close + 3;
      out += span('hl-comment', escapeHtml(text.slice(lt, end)));
      i = end;
      continue;
    }
    const next = text[lt + 1] ?? '';
    const end = /[A-Za-z/!]/.test(next) ? tagEnd(text, lt) : -1;
    if (end < 0) {
      out += escapeHtml('<');
      i = lt + 1;
      continue;
    }
    out += highlightTag(text.slice(lt, end + 1));
    i = end + 1;
  }
  return out;
}

/** One piece of page text, as JSON when it parses as such, else as HTML. */
export function syntaxHighlight(piece: string): string {
  const trimmed = piece.trim();
  if (trimmed.startsWith('{') || trimmed.startsWith('[')) {
    try {
      return highlightJson(JSON.parse(trimmed));
    } catch {
      // not JSON after all: shown as markup
    }
  }
  return highlightHtml(piece);
}

function findFragments(text: string, fragments: readonly string[]): Find[] {
  const from = new Map<string, number>();
  const finds: Find[] = [];
  for (const fragment of fragments) {
    if (fragment === '') {
      continue;
    }
    const at = text.indexOf(fragment, from.get(fragment) ?? 0);
    if (at < 0) {
      continue;
    }
    from.set(fragment, at + fragment.length);
    finds.push({ start: at, end: at + fragment.length });
  }
  finds.sort((a, b) => a.start - b.start);
  const kept: Find[] = [];
  for (const find of finds) {
    const previous = kept.at(-1);
    if (!previous || find.start >= previous.end) {
      kept.push(find);
    }
  }
  return kept;
}

export function highlightLayers(text: string, layers: readonly HighlightLayer[]): string {
  const finds = layers.map((layer) => findFragments(text, layer.fragments));
  const render = (start: number, end: number, depth: number): string => {
    if (depth >= layers.length) {
      return syntaxHighlight(text.slice(start, end));
    }
    const inside = finds[depth].filter((find) => find.start >= start && find.end <= end);
    let out = '';
    let at = start;
    for (const find of inside) {
      out += render(at, find.start, depth + 1);
      out += `<mark class="${layers[depth].cls}">${render(find.start, find.end, depth + 1)}</mark>`;
      at = find.end;
    }
    return out + render(at, end, depth + 1);
  };
  return render(0, text.length, 0);
}

/** Wraps every occurrence of the term in the text between tags; tags are copied unchanged. */
export function highlightSearchMatches(html: string, term: string): string {
  const needle = term.toLowerCase();
  if (needle === '') {
    return html;
  }
  return html.replace(/([^<]+)|(<[^>]*>)/g, (whole, textPart: string | undefined) => {
    if (textPart === undefined) {
      return whole;
    }
    const lower = textPart.toLowerCase();
    let out = '';
    let last = 0;
    for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + needle.length)) {
      out +=
        textPart.slice(last, at) + `<mark class="search-highlight">${textPart.slice(at, at + needle.length)}</mark>`;
      last = at + needle.length;
    }
    return out + textPart.slice(last);
  });
}
