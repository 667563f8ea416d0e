// The agent writes a storyboard's HTML page, so the page is rebuilt from an
// allow-list before it is shown: a few layout and text elements, plain
// attributes, styles that cannot fetch or escape, and only the key-shot images
// the host read for it, inlined. Its policy forbids the rest; the frame that
// shows it is sandboxed with no permissions.

export interface StoryboardPage {
  html: string;
  images: Readonly<Record<string, unknown>>;
}

export const STORYBOARD_POLICY =
  "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src 'none'; connect-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

const ELEMENTS = new Set(
  'html head body title style main section article header footer div span h1 h2 h3 h4 h5 h6 p strong em small table thead tbody tr th td ul ol li img br hr'.split(' '),
);
const ATTRIBUTES = new Set(['class', 'id', 'style', 'title', 'alt', 'width', 'height', 'lang', 'colspan', 'rowspan']);
// Anything that could load a resource or hide one from this check.
const UNSAFE_STYLE = /(?:url|image|image-set|expression)\s*\(|@|\\/i;
const SHOT_PATH = /^(?:shots\/[a-z0-9_-]+\.svg|styleframes\/[a-z0-9_-]+\.png)$/;
const SHOT_DATA = /^data:image\/(?:svg\+xml|png);base64,[A-Za-z0-9+/=]+$/;

export const unsafeStyle = (text: string) => UNSAFE_STYLE.test(text);

function shotSource(source: string | null, images: StoryboardPage['images']): string | undefined {
  if (source === null || !SHOT_PATH.test(source) || !Object.hasOwn(images, source)) return undefined;
  const data = images[source];
  return typeof data === 'string' && SHOT_DATA.test(data) ? data : undefined;
}

function copyAttributes(from: Element, to: Element): void {
  for (const { name, value } of Array.from(from.attributes)) {
    if (!ATTRIBUTES.has(name)) continue;
    if (name === 'style' && unsafeStyle(value)) continue;
    to.setAttribute(name, value);
  }
}

function copyChildren(from: Node, to: Node, target: Document, images: StoryboardPage['images']): void {
  for (let node = from.firstChild; node; node = node.nextSibling) {
    if (node.nodeType === Node.TEXT_NODE) {
      to.appendChild(target.createTextNode(node.nodeValue ?? ''));
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    const element = node as Element;
    const tag = element.localName;
    if (element.namespaceURI !== 'http://www.w3.org/1999/xhtml' || !ELEMENTS.has(tag)) continue;
    if (tag === 'style' && unsafeStyle(element.textContent ?? '')) continue;
    const copy = target.createElement(tag);
    copyAttributes(element, copy);
    if (tag === 'img') {
      const source = shotSource(element.getAttribute('src'), images);
      if (source) copy.setAttribute('src', source);
    }
    copyChildren(element, copy, target, images);
    to.appendChild(copy);
  }
}

// The page rebuilt as a complete document text, safe to show in a sandboxed frame.
export function sanitiseStoryboard({ html, images }: StoryboardPage): string {
  const source = new DOMParser().parseFromString(html, 'text/html');
  const target = document.implementation.createHTMLDocument();
  copyAttributes(source.documentElement, target.documentElement);
  copyAttributes(source.body, target.body);
  copyChildren(source.head, target.head, target, images);
  copyChildren(source.body, target.body, target, images);
  const policy = target.createElement('meta');
  policy.setAttribute('http-equiv', 'Content-Security-Policy');
  policy.setAttribute('content', STORYBOARD_POLICY);
  target.head.prepend(policy);
  return `<!doctype html>${target.documentElement.outerHTML}`;
}
