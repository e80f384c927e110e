// Linking WhatsApp from the page, for real: the program against the WhatsApp stand-in, whose
// phone reads the QR image exactly as the page shows it. Then unlinking from the dashboard.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, screenshots, startProgram, startSim } from './harness.mjs';

describe('linking', () => {
  let sim; let program; let browser;

  before(async () => {
    sim = await startSim();
    program = await startProgram({ geminiBase: sim.base, service: sim.service });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await program?.close();
    await sim?.close();
  });

  test('the wizard shows a code, the phone scans it, the page shows the linked phone', async () => {
    const { context, page } = await openPage(browser, program);
    await page.waitForSelector('#wizard:not([hidden]) #waWiz button');
    await page.click('#waWiz button');
    const img = await page.waitForSelector('#waWiz img.qr', { timeout: 20000 });
    const src = await img.getAttribute('src');
    assert.match(src, /^data:image\/png;base64,/);
    // The image is the program's own 320-pixel code.
    const size = await img.evaluate((i) => [i.naturalWidth, i.naturalHeight]);
    assert.deepEqual(size, [320, 320]);
    await screenshots(page, 'linking-qr');

    await sim.scan(src);
    await page.waitForSelector('#waWiz .linked', { timeout: 20000 });
    assert.equal(await page.textContent('#waWiz .linked'), 'واتساب مربوط ✓ +213555000111');
    await screenshots(page, 'linking-done');
    await context.close();
  });

  test('unlinking from the dashboard takes two presses and leaves the page ready to link again', async () => {
    const { context, page } = await openPage(browser, program);
    // Straight to the dashboard: the owner chose to broadcast only.
    await page.waitForSelector('#wizard:not([hidden])');
    await page.evaluate(() => { localStorage.setItem('sendOnly', '1'); });
    await page.reload();
    await page.waitForSelector('#waDash .linked', { timeout: 20000 });
    await page.click('#waDash button.danger');
    await page.click('#waDash button.danger');
    await page.waitForFunction(() => document.querySelector('#waDash').textContent.includes('واتساب غير مربوط بهذا الحاسوب.'),
      null, { timeout: 20000 });
    assert.equal(await page.textContent('#waDash button'), 'اربط واتساب');
    await screenshots(page, 'linking-unlinked');
    await context.close();
  });
});
