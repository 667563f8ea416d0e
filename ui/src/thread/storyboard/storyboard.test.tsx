// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../../test/fakeBridge';
import { answerText, clampZoom, durationText, elementName, fitScale, metaLine, type StoryboardPreview, wheelZoom } from './board';
import { sanitiseStoryboard, STORYBOARD_POLICY } from './sanitise';
import { StoryboardCard } from './StoryboardCard';

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

const SVG = 'data:image/svg+xml;base64,PHN2Zy8+';
const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const JPEG = 'data:image/jpeg;base64,/9j/4AAQ';

const body = (html: string, images: Record<string, unknown> = {}) => {
  const document = new DOMParser().parseFromString(sanitiseStoryboard({ html, images }), 'text/html');
  return document;
};

describe('the storyboard page sanitiser', () => {
  it.each([
    ['a script', '<p>a</p><script>alert(1)</script>', '<p>a</p>'],
    ['an event handler', '<div onclick="x()" class="k">b</div>', '<div class="k">b</div>'],
    ['a link and a form', '<a href="https://e.com">c</a><form><input></form>', ''],
    ['a remote image', '<img src="https://e.com/x.png" alt="r">', '<img alt="r">'],
    ['an image outside the shot folders', '<img src="../secret.svg">', '<img>'],
    ['an inline style that loads', '<p style="background:url(https://e.com/a)">d</p>', '<p>d</p>'],
    ['an inline style with an escape', '<p style="color:\\72 ed">e</p>', '<p>e</p>'],
    ['a harmless inline style', '<p style="color: red">f</p>', '<p style="color: red">f</p>'],
    ['an SVG drawing', '<svg><image href="x"/></svg><em>g</em>', '<em>g</em>'],
    ['a table', '<table><tbody><tr><td colspan="2" data-x="1">h</td></tr></tbody></table>', '<table><tbody><tr><td colspan="2">h</td></tr></tbody></table>'],
  ])('removes %s', (_, html, kept) => expect(body(html).body.innerHTML).toBe(kept));

  it.each([
    ['a remote font', '@font-face { font-family: x; src: url(https://e.com/f.woff) }'],
    ['an import', '@import "https://e.com/a.css";'],
    ['a background image', 'body { background: image-set("a.png" 1x) }'],
    ['an escape', 'body { background: u\\72l(a) }'],
  ])('drops a style element with %s', (_, css) => {
    const document = body(`<html><head><style>${css}</style><style>p { color: red }</style></head><body></body></html>`);
    expect([...document.querySelectorAll('style')].map((style) => style.textContent)).toEqual(['p { color: red }']);
  });

  it.each([
    ['shots/a-1.svg', SVG, SVG],
    ['shots/a_1.svg', PNG, PNG],
    ['styleframes/hero.png', SVG, SVG],
    ['styleframes/hero.png', JPEG, null],
    ['shots/a.svg', 'data:image/svg+xml;base64,PHN<2Zy8+', null],
    ['shots/a.svg', 'data:image/svg+xml;charset=utf-8,%3Csvg%2F%3E', null],
    ['shots/A.svg', SVG, null],
    ['shots/a.png', PNG, null],
    ['./shots/a.svg', SVG, null],
  ])('inlines %s with %s only when allowed', (path, data, shown) => {
    const document = body(`<img src="${path}" alt="s">`, { [path]: data, 'shots/a.svg': data });
    expect(document.querySelector('img')!.getAttribute('src')).toBe(shown);
  });

  it('inlines only the image read for exactly that path', () => {
    const document = body('<img src="shots/b.svg">', { 'shots/b.svg ': SVG, 'Shots/b.svg': SVG, toString: SVG });
    expect(document.querySelector('img')!.hasAttribute('src')).toBe(false);
    expect(body('<img src="shots/constructor.svg">', {}).querySelector('img')!.hasAttribute('src')).toBe(false);
  });

  it('keeps the page frame attributes it allows and heads the document with the policy', () => {
    const text = sanitiseStoryboard({ html: '<html lang="zh-CN" onload="x()"><body class="b" style="margin:0"><h1>T</h1></body></html>', images: {} });
    expect(text.startsWith('<!doctype html><html lang="zh-CN"><head><meta http-equiv="Content-Security-Policy"')).toBe(true);
    const document = new DOMParser().parseFromString(text, 'text/html');
    expect(document.querySelector('meta')!.getAttribute('content')).toBe(STORYBOARD_POLICY);
    expect(document.body.outerHTML).toBe('<body class="b" style="margin:0"><h1>T</h1></body>');
  });
});

const preview = (fields: Partial<StoryboardPreview> = {}): StoryboardPreview => ({
  directory: '/p/.corvi-files/storyboard',
  title: 'Launch teaser',
  planHash: 'a'.repeat(64),
  image: '<svg xmlns="http://www.w3.org/2000/svg"/>',
  format: 'svg',
  comp: { width: 1920, height: 1080, fps: 30, durationFrames: 150 },
  palette: ['#112233', '#445566'],
  beats: [
    { start: 0, end: 60, action: 'Logo in' },
    { start: 60, end: 150, action: 'Tagline' },
  ],
  ...fields,
});

describe('storyboard facts', () => {
  it.each([
    [150, 30, '5'],
    [149, 24, '6.2'],
    [1, 30, '0'],
    [45, 30, '1.5'],
  ])('%d frames at %d fps last %s s', (frames, fps, seconds) => expect(durationText(frames, fps)).toBe(seconds));

  it('writes the meta line in Chinese', () => {
    expect(metaLine(preview())).toBe('5 秒 · 1920×1080 · 30fps · 2 个节拍');
    expect(metaLine(preview({ comp: undefined }))).toBeUndefined();
  });

  it.each([
    [{ width: 1200, height: 900 }, { width: 800, height: 600 }, 568 / 900],
    [{ width: 100, height: 100 }, { width: 800, height: 600 }, 1],
    [{ width: 1200, height: 900 }, { width: 10, height: 10 }, 0.1],
    [{ width: 1000, height: 4000 }, { width: 1032, height: 432 }, 0.1],
    [{ width: 1000, height: 2000 }, { width: 1032, height: 1032 }, 0.5],
  ])('fits %j into %j at %d', (natural, viewport, scale) => expect(fitScale(natural, viewport)).toBeCloseTo(scale));

  it.each([
    [0.01, 0.1],
    [9, 8],
    [2, 2],
  ])('keeps zoom %d at %d', (zoom, kept) => expect(clampZoom(zoom)).toBe(kept));

  it('zooms with the wheel by e to the power of a hundredth of the turn, within bounds', () => {
    expect(wheelZoom(1, -100)).toBeCloseTo(Math.E);
    expect(wheelZoom(4, -1000)).toBe(8);
    expect(wheelZoom(1, 1000)).toBe(0.1);
  });

  it.each([
    ['Confirm storyboard build-plan: x', '已确认分镜'],
    ['Revise storyboard: Warmer colours. Do not build.\nbuild-plan: abc', 'Warmer colours'],
    ['Revise storyboard: slower', 'slower'],
    ['Something else', 'Something else'],
  ])('reads the answer %j as %s', (answer, shown) => expect(answerText(answer)).toBe(shown));

  it.each([
    ['TITLE_Main', 'Main'],
    ['media_rig_Logo', 'Logo'],
    ['Rig_TITLE_x_y', 'x_y'],
    ['Background', 'Background'],
  ])('names the element %s as %s', (name, shown) => expect(elementName(name)).toBe(shown));
});

describe('the storyboard card and viewer', () => {
  it('speaks Chinese in an English interface and shows each status', () => {
    const cards = render(
      <>
        <StoryboardCard preview={preview()} status="superseded" />
        <StoryboardCard preview={preview()} version={2} answer="Revise storyboard: Slower. Do not build. build-plan: x" status="revised" />
      </>,
    );
    const [first, second] = cards.getAllByTestId('storyboard-card');
    expect(within(first!).getByTestId('storyboard-status').textContent).toBe('已被新版本替代');
    expect(within(first!).getByRole('button').getAttribute('aria-label')).toBe('打开分镜: Launch teaser');
    expect(first!.textContent).toContain('5 秒 · 1920×1080 · 30fps · 2 个节拍');
    expect(within(second!).getByTestId('storyboard-answer').textContent).toBe('你的回答 · Slower');
  });

  it('opens the viewer from the head by keyboard, clamps the zoom, and closes back to the head', async () => {
    const card = render(<StoryboardCard preview={preview()} />);
    const head = card.getByRole('button', { name: /^打开分镜/ });
    head.focus();
    fireEvent.keyDown(head, { key: 'Enter', ctrlKey: true });
    expect(card.queryByTestId('storyboard-viewer')).toBeNull();
    fireEvent.keyDown(head, { key: 'Enter' });
    const viewer = within(card.getByTestId('storyboard-viewer'));
    expect(document.activeElement?.getAttribute('aria-label')).toBe('关闭');
    const zoomIn = viewer.getByRole('button', { name: '放大' });
    // 800 × 600 viewport until measured: fit is 568 / 900.
    expect(viewer.getByTestId('storyboard-zoom').textContent).toBe('63%');
    for (let step = 0; step < 20; step += 1) fireEvent.click(zoomIn);
    expect(viewer.getByTestId('storyboard-zoom').textContent).toBe('800%');
    expect((zoomIn as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(viewer.getByRole('button', { name: '适应' }));
    expect(viewer.getByTestId('storyboard-zoom').textContent).toBe('63%');

    // Tab wraps from the last control to the close button.
    const controls = [...card.getByTestId('storyboard-viewer').querySelectorAll<HTMLElement>('button:not([disabled]), [tabindex="0"]')];
    controls.at(-1)!.focus();
    fireEvent.keyDown(controls.at(-1)!, { key: 'Tab' });
    expect(document.activeElement).toBe(controls[0]);

    fireEvent.click(viewer.getByRole('button', { name: '关闭' }));
    await waitFor(() => expect(card.queryByTestId('storyboard-viewer')).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(head));
  });

  it('reads a staged page, shows it sanitised in a sandboxed frame, and retries after a failure', async () => {
    const bridge = installFakeBridge();
    let fail = true;
    bridge.invoke.mockImplementation(async (command) => {
      if (command !== 'read_storyboard') return null;
      if (fail) throw new Error('refused');
      return { html: '<p onclick="x()">Board</p><script>x()</script><img src="shots/a.svg">', images: { 'shots/a.svg': SVG } };
    });
    const staged = preview({ stage: 'line-art', detailLevel: 'rough', keyShots: [{ imagePath: 'shots/a.svg', description: 'Open' }] });
    const card = render(<StoryboardCard preview={staged} />);
    expect(card.getByTestId('storyboard-card').textContent).toContain('详细程度：简略');
    await card.findByRole('alert');
    fail = false;
    await act(async () => fireEvent.click(card.getByRole('button', { name: '重试' })));
    await waitFor(() => expect(card.queryByRole('alert')).toBeNull());
    expect(card.getByAltText('分镜预览').getAttribute('src')).toBe(SVG);
    fireEvent.click(card.getByTestId('storyboard-card'));
    const frame = card.getByTitle('分镜板') as HTMLIFrameElement;
    expect(frame.getAttribute('sandbox')).toBe('');
    expect(frame.tabIndex).toBe(-1);
    const shown = frame.getAttribute('srcdoc') ?? '';
    expect(shown).toContain('<p>Board</p>');
    expect(shown).not.toMatch(/<script|onclick/);
    expect(shown).toContain(`<img src="${SVG}">`);
    expect(bridge.invoke.mock.calls.filter(([command]) => command === 'read_storyboard').map(([, args]) => args)).toEqual([
      { directory: staged.directory, imagePaths: ['shots/a.svg'] },
      { directory: staged.directory, imagePaths: ['shots/a.svg'] },
    ]);
  });
});
