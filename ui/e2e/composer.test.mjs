// The composer's input in Chromium against the fake host, signed in: typing
// around chips, undo groups, the slash menu and the Skill panel by keyboard,
// "@t" times, pasted files and an image shrunk on the real canvas, the
// reference panel, the property picker and the lightbox by keys; and every
// view in both languages and themes with axe-core (screenshots kept in
// test-results).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { crc32, deflateSync } from 'node:zlib';
import { fakeHostSuite, openFakeHostPage, requireBuild, results, seriousViolations } from './browser.mjs';

requireBuild();
const suite = fakeHostSuite();

// Undo groups follow the clock; tests move it on instead of waiting.
function movableClock() {
  const now = Date.now.bind(Date);
  window.__clockOffset = 0;
  Date.now = () => now() + window.__clockOffset;
}

async function openComposer({ composer = {}, language } = {}) {
  const setup = { scenario: { signedIn: true }, composer };
  const opened = await openFakeHostPage(suite, { setup, language, initScript: movableClock });
  const editor = opened.page.getByTestId('composer-editor');
  await editor.waitFor();
  await opened.page.getByTestId('live-context-bar').waitFor();
  await editor.click();
  return { ...opened, editor };
}

// A small gradient picture as a PNG file.
function pngBytes(width = 48, height = 32) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length);
    head.write(type, 4, 'latin1');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type, 'latin1'), data])));
    return Buffer.concat([head, data, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.concat(
    Array.from({ length: height }, (_, y) => Buffer.from([0, ...Array.from({ length: width }, (_, x) => [40 + (180 * x) / width, 90 + (120 * y) / height, 210]).flat()])),
  );
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

const editorText = (page) => page.getByTestId('composer-editor').evaluate((element) => element.editor.getText({ blockSeparator: '\n' }));
const composerHost = (page, read) => page.evaluate(read);
const laterBy = (page, ms) => page.evaluate((by) => (window.__clockOffset += by), ms);

// A paste as the desktop host's web view gives a copied file: a file URL and its path as text.
function pasteCopiedFile(page, path) {
  return page.getByTestId('composer-editor').evaluate((element, path) => {
    const data = new DataTransfer();
    data.setData('text/uri-list', `file://${path}`);
    data.setData('text/plain', path);
    element.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, path);
}

describe('composer input', () => {
  it('types around chips, groups undo by pauses, and turns "@t 36f" and Space into a time chip', async () => {
    const { page, problems, close } = await openComposer();
    try {
      await page.keyboard.type('Animate /kin');
      await page.getByTestId('composer-skill-slash-menu').getByText('Kinetic Type').waitFor();
      await page.keyboard.press('Enter');
      await page.keyboard.type('then @t 36f');
      await page.keyboard.press(' ');
      await page.getByTestId('composer-editor').getByText('00:00:01:12').waitFor();
      await page.keyboard.type('done');
      assert.equal(await editorText(page), 'Animate /[Skill](Kinetic Type) then @[Comp](Main (v2\\))/[Time](1.5s-1.5s) done');
      // Typing before and between chips keeps them whole.
      await page.keyboard.press('Home');
      await page.keyboard.type('Please ');
      assert.match(await editorText(page), /^Please Animate \/\[Skill\]\(Kinetic Type\) then @\[Comp\]/);

      await laterBy(page, 1000);
      await page.keyboard.press('End');
      await page.keyboard.type(' one');
      await laterBy(page, 1000);
      await page.keyboard.type(' two');
      await page.keyboard.press('Control+z');
      assert.match(await editorText(page), / done one$/);
      await page.keyboard.press('Control+Shift+z');
      assert.match(await editorText(page), / done one two$/);
      // Backspace right after a chip takes the whole chip.
      await page.keyboard.press('Control+a');
      await page.keyboard.type('x /kin');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Backspace');
      await page.keyboard.press('Backspace');
      assert.equal(await editorText(page), 'x ');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('offers Skills and plugin commands by keyboard, remembers Escape, and inserts from the Skill panel', async () => {
    const { page, close } = await openComposer();
    try {
      await page.keyboard.type('/');
      const menu = page.getByTestId('composer-skill-slash-menu');
      await menu.getByText('Bounce', { exact: true }).waitFor();
      assert.deepEqual(await menu.getByRole('option').allInnerTexts(), [
        'extension\nAnimation Production\nPlan, confirm and produce a complete multi-shot animation.',
        'extension\nStylebook\nRecipes for collage and 3D styles.',
        'extension\nKinetic Type\nAnimate words to a beat',
        'extension\nBounce\nAdd a bounce to the selected layers',
      ]);
      await page.keyboard.press('ArrowUp');
      assert.equal(await menu.getByRole('option', { selected: true }).innerText(), 'extension\nBounce\nAdd a bounce to the selected layers');
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      await page.keyboard.type('bo');
      assert.equal(await menu.count(), 0);
      await page.keyboard.type(' /bo');
      await menu.getByText('Bounce', { exact: true }).waitFor();
      await page.keyboard.press('Enter');
      assert.equal(await editorText(page), '/bo /motion-kit:bounce ');

      await page.getByTestId('composer-skill-button').click();
      const panel = page.getByTestId('composer-skill-panel');
      await panel.getByRole('textbox').waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Search Skills');
      await page.keyboard.type('style');
      await page.keyboard.press('Enter');
      await panel.waitFor({ state: 'detached' });
      await page.getByTestId('composer-skill-chip').getByText('Stylebook').waitFor();
      assert.match(await editorText(page), /\/\[Skill\]\(Stylebook\)/);
    } finally {
      await close();
    }
  });

  it('attaches a copied file without typing its path, and shrinks a large pasted image on the real canvas', async () => {
    const limit = 1024 * 1024;
    const { page, close } = await openComposer({ composer: { appConfig: { attachments: { maxImageBytes: limit } } } });
    try {
      await page.evaluate(() =>
        window.__composerHost.setClipboard([{ path: '/home/ada/brief.txt', name: 'brief.txt', mimeType: 'text/plain', bytes: [104, 105] }]),
      );
      await pasteCopiedFile(page, '/home/ada/brief.txt');
      const chip = page.getByTestId('attachment-chip').filter({ hasText: 'brief.txt' });
      await chip.and(page.locator('[data-status=available]')).waitFor();
      assert.equal(await editorText(page), '');

      // A key on the clipboard is refused before anything reads it.
      await page.evaluate(() =>
        window.__composerHost.setClipboard([{ path: '/home/ada/.ssh/id_rsa', name: 'id_rsa', mimeType: 'application/octet-stream', bytes: [45, 45, 45] }]),
      );
      await pasteCopiedFile(page, '/home/ada/.ssh/id_rsa');
      await page.getByTestId('composer-error').filter({ hasText: 'Not attached: id_rsa.' }).waitFor();
      assert.equal(await page.getByTestId('attachment-chip').filter({ hasText: 'id_rsa' }).count(), 0);
      const reads = await page.evaluate(() => window.__fakeHost.calls.filter((call) => call.command === 'read_clipboard_file').map((call) => call.args.path));
      assert.deepEqual(reads.filter((path) => path.includes('.ssh')), []);
      assert.deepEqual((await composerHost(page, () => window.__composerHost.uploads)).filter((path) => path.includes('id_rsa')), []);
      assert.equal(await editorText(page), '');

      // A gradient with grain and uneven transparency: large as PNG, small as JPEG.
      await page.getByTestId('composer-editor').evaluate(async (element) => {
        const [width, height] = [1600, 1200];
        const canvas = new OffscreenCanvas(width, height);
        const context = canvas.getContext('2d');
        const pixels = context.createImageData(width, height);
        for (let at = 0; at < pixels.data.length; at += 4) {
          const x = (at / 4) % width;
          pixels.data.set([(x / width) * 200 + Math.random() * 40, 120 + Math.random() * 40, 180, 200 + Math.random() * 55], at);
        }
        context.putImageData(pixels, 0, 0);
        const blob = await canvas.convertToBlob({ type: 'image/png' });
        const data = new DataTransfer();
        data.items.add(new File([blob], 'grain.png', { type: 'image/png' }));
        element.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      });
      const image = page.locator('[data-testid=attachment-chip][data-status=available]').filter({ hasText: 'grain.' });
      await image.waitFor({ timeout: 60_000 });
      const copy = await composerHost(page, () => [...window.__composerHost.copies.values()].find((item) => item.name.startsWith('grain.')));
      assert.ok(copy.bytes.length <= limit, `shrunk to ${copy.bytes.length} bytes`);
      if (copy.type === 'image/jpeg') await image.getByText('Transparent background changed to white').waitFor();
      else assert.equal(copy.type, 'image/png');
    } finally {
      await close();
    }
  });

  it('shows a pasted file as an attachment with its upload status before its upload leaves', async () => {
    const { page, close } = await openComposer();
    try {
      // What the chip showed at the moment the upload reached the host.
      await page.evaluate(() => {
        const calls = window.__fakeHost.calls;
        const push = calls.push.bind(calls);
        calls.push = (...entries) => {
          if (entries.some((entry) => entry.command === 'backend_upload_attachment_direct')) {
            const chip = [...document.querySelectorAll('[data-testid=attachment-chip]')].find((element) => element.textContent.includes('hold-notes.txt'));
            window.__chipAtUpload = chip ? (chip.querySelector('[role=status]')?.getAttribute('aria-label') ?? 'no status') : 'no chip';
          }
          return push(...entries);
        };
        window.__composerHost.setClipboard([{ path: '/home/ada/hold-notes.txt', name: 'hold-notes.txt', mimeType: 'text/plain', bytes: [104, 105] }]);
      });
      await pasteCopiedFile(page, '/home/ada/hold-notes.txt');
      const chip = page.getByTestId('attachment-chip').filter({ hasText: 'hold-notes.txt' });
      await chip.getByRole('status', { name: 'uploading' }).waitFor();
      assert.ok(['pending', 'uploading'].includes(await page.evaluate(() => window.__chipAtUpload)), await page.evaluate(() => window.__chipAtUpload));
      assert.deepEqual(await page.evaluate(() => window.__fakeHost.calls.filter((call) => call.command === 'backend_upload_attachment_direct').length), 1);
    } finally {
      await close();
    }
  });

  it('moves through the reference panel by keys and narrows a layer in the property picker', async () => {
    const { page, close } = await openComposer();
    try {
      await page.getByTestId('composer-mention').click();
      const panel = page.getByTestId('reference-panel');
      await panel.getByTestId('reference-panel-entry').first().waitFor();
      assert.equal(await panel.getAttribute('data-group'), 'layers');
      await page.keyboard.press('ArrowRight');
      assert.equal(await panel.getAttribute('data-group'), 'comps');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await panel.getAttribute('data-group'), 'time');
      await page.keyboard.type('@t 1:12-2:00');
      assert.match(await panel.locator('[data-testid=reference-panel-entry][aria-selected=true]').innerText(), /00:01:12:00–00:02:00:00/);
      // Tab on the last group leaves the panel; Escape inside it closes it and gives the editor back.
      await page.keyboard.press('Tab');
      assert.equal(await panel.evaluate((element) => element.contains(document.activeElement)), false);
      await panel.getByRole('textbox').focus();
      await page.keyboard.press('Escape');
      await panel.waitFor({ state: 'detached' });
      // The editor takes the focus back in the frame after the panel leaves.
      await page.waitForFunction(() => document.activeElement?.dataset.testid === 'composer-editor');

      await page.getByTestId('composer-mention').click();
      await panel.getByTestId('reference-panel-entry').first().waitFor();
      await page.keyboard.type('logo');
      await page.keyboard.press('Enter');
      await panel.waitFor({ state: 'detached' });
      const chip = page.getByTestId('composer-reference-chip').filter({ hasText: 'Logo.png' });
      await chip.click();
      const picker = page.getByTestId('property-picker');
      await picker.getByText('Effects').click();
      await picker.getByText('Glow', { exact: true }).waitFor();
      assert.equal(await picker.getByTestId('property-picker-counts').innerText(), '3 groups, 3 properties');
      await picker.getByRole('button', { name: 'Reference effect' }).click();
      await picker.waitFor({ state: 'detached' });
      await page.getByTestId('composer-reference-chip').filter({ hasText: 'Logo.png / Glow' }).waitFor();
      assert.equal((await editorText(page)).trimEnd(), '@[Comp](Main (v2\\))/[Layer](Logo.png)/[Effect](Effects/Glow)');
    } finally {
      await close();
    }
  });

  it('gives the keys to the panel a typed "@" opens while the caret stays in the text: Enter references, never sends', async () => {
    const { page, close } = await openComposer();
    try {
      await page.keyboard.type('Move @');
      const panel = page.getByTestId('reference-panel');
      await panel.getByTestId('reference-panel-entry').nth(1).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'composer-editor');
      const second = await panel.getByTestId('reference-panel-entry').nth(1).innerText();
      await page.keyboard.press('ArrowDown');
      assert.equal(await panel.locator('[data-testid=reference-panel-entry][aria-selected=true]').innerText(), second);
      await page.keyboard.press('Enter');
      await page.getByTestId('composer-reference-chip').waitFor();
      assert.match(await editorText(page), /^Move @\[/);
      assert.equal(await page.getByTestId('composer-send').isDisabled(), false);

      await page.keyboard.type(' and @');
      await panel.waitFor();
      await page.keyboard.press('Escape');
      await panel.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'composer-editor');
      assert.match(await editorText(page), /^Move @\[.* and @$/);
    } finally {
      await close();
    }
  });

  it('opens the lightbox from a chip and zooms it by keys', async () => {
    const { page, close } = await openComposer();
    try {
      await page.getByTestId('composer-capture-frame').click();
      await page.locator('[data-testid=attachment-chip-compact][data-status=available]').waitFor();
      await page.getByRole('button', { name: 'Open preview' }).click();
      const lightbox = page.getByTestId('media-lightbox');
      await lightbox.getByRole('img').waitFor();
      const zoom = lightbox.getByTestId('media-lightbox-zoom');
      await page.keyboard.press('+');
      await page.keyboard.press('=');
      assert.equal(await zoom.innerText(), '2×');
      await page.keyboard.press('-');
      assert.equal(await zoom.innerText(), '1.5×');
      assert.equal(await lightbox.getByRole('button', { name: 'Zoom out' }).isDisabled(), false);
      await page.keyboard.press('Escape');
      await lightbox.waitFor({ state: 'detached' });
    } finally {
      await close();
    }
  });

  // One page per language; each view is checked and photographed in both themes.
  for (const [language, hint] of [
    ['en', '↑↓ to choose'],
    ['zh-CN', '↑↓ 选择'],
  ]) {
    it(`renders every view in ${language}, dark and light, without serious accessibility violations`, async () => {
      const { page, problems, close } = await openComposer({ language, composer: { holdFrames: true } });
      const shot = async (name) => {
        for (const theme of ['dark', 'light']) {
          await page.evaluate((theme) => (document.documentElement.dataset.theme = theme), theme);
          assert.deepEqual(await seriousViolations(page), [], `${name} ${theme}`);
          await page.screenshot({ path: join(results, `composer-${name}-${language}-${theme}.png`) });
        }
      };
      try {
        await page.getByTestId('live-context-chip').last().click();
        await page.keyboard.type(' /');
        await page.getByTestId('composer-skill-slash-menu').getByText(hint).waitFor();
        await page.locator('input[data-testid=composer-file-input]').setInputFiles([
          { name: 'ready.txt', mimeType: 'text/plain', buffer: Buffer.from('ok') },
          { name: 'hold.txt', mimeType: 'text/plain', buffer: Buffer.from('wait') },
          { name: 'fail.png', mimeType: 'image/png', buffer: pngBytes() },
        ]);
        await page.getByTestId('composer-capture-frame').click();
        for (const status of ['available', 'uploading', 'failed', 'pending'])
          await page.locator(`[data-attachment-id][data-status=${status}]`).first().waitFor();
        await shot('chips-menu');

        await page.keyboard.press('Escape');
        await page.getByTestId('composer-mention').click();
        await page.getByTestId('reference-panel').getByTestId('reference-panel-entry').first().waitFor();
        await shot('reference-panel');

        await page.getByTestId('composer-skill-button').click();
        await page.getByTestId('composer-skill-card').first().waitFor();
        await shot('skill-panel');

        await page.getByTestId('composer-skill-button').click();
        await page.getByTestId('composer-reference-chip').filter({ hasText: 'Null 1' }).click();
        await page.getByTestId('property-picker').getByText('Transform').waitFor();
        await shot('property-picker');

        await page.keyboard.press('Escape');
        await page.getByTestId('property-picker').waitFor({ state: 'detached' });
        const failed = page.getByTestId('attachment-chip').filter({ hasText: 'fail.png' });
        await failed.locator('button img').waitFor();
        await failed.locator('button').first().click();
        await page.getByTestId('media-lightbox').getByRole('img').waitFor();
        await shot('lightbox');
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  }
});
