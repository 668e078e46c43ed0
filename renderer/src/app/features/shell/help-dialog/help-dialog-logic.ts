/**
 * Turns the help Markdown into safe HTML whose headings carry anchor ids.
 *
 *   const html = renderHelpHtml(markdown, (raw) => sanitizer.sanitize(SecurityContext.HTML, raw) ?? '');
 */
import { marked } from 'marked';

export const NO_HELP_HTML = '<p>(No help content available)</p>';

/** Lower case, only letters, digits, white space, "_" and "-", each white space a hyphen. */
export function headingSlug(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s_-]/gu, '')
    .replace(/\s/g, '-');
}

/** The slug, or the slug with "-1", "-2", ... when an earlier heading took it. */
export function uniqueSlug(slug: string, taken: Set<string>): string {
  let name = slug;
  for (let n = 1; taken.has(name); n++) {
    name = `${slug}-${n}`;
  }
  taken.add(name);
  return name;
}

export function renderHelpHtml(content: string, sanitize: (html: string) => string): string {
  const markdown = content.trim();
  if (!markdown) {
    return NO_HELP_HTML;
  }
  const raw = marked.parse(markdown, { gfm: true, breaks: false, async: false });
  const doc = new DOMParser().parseFromString(sanitize(raw), 'text/html');
  const taken = new Set<string>();
  for (const heading of Array.from(doc.querySelectorAll('h1, h2, h3, h4, h5, h6'))) {
    heading.id = uniqueSlug(headingSlug(heading.textContent ?? ''), taken);
    heading.setAttribute('tabindex', '-1');
  }
  return doc.body.innerHTML;
}

export type HelpLinkAction = { kind: 'anchor'; id: string } | { kind: 'external'; url: string } | { kind: 'none' };

/** What a click on a help link does: scroll to a heading, open a web page, or nothing. */
export function helpLinkAction(href: string | null): HelpLinkAction {
  if (href === null) {
    return { kind: 'none' };
  }
  if (href.startsWith('#')) {
    try {
      return { kind: 'anchor', id: decodeURIComponent(href.slice(1)) };
    } catch {
      return { kind: 'none' };
    }
  }
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return { kind: 'none' };
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? { kind: 'external', url: url.href } : { kind: 'none' };
}
