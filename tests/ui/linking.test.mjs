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
    // The press shows progress at once, long before the first code can come.
    const pressed = Date.now();
    await page.click('#waWiz button');
    await page.waitForSelector('#waWiz .progress', { timeout: 300 });
    assert.ok(Date.now() - pressed < 300, `progress after ${Date.now() - pressed} ms`);
    assert.equal(await page.isDisabled('#waWiz button'), true);
    const img = await page.waitForSelector('#waWiz img.qr', { timeout: 20000 });
    const src = await img.getAttribute('src');
    assert.match(src, /^data:image\/png;base64,/);
    // The image is the program's own 320-pixel code.
    const size = await img.evaluate((i) => [i.naturalWidth, i.naturalHeight]);
    assert.deepEqual(size, [320, 320]);
    // The hint says how long a code lasts, and the time left counts down.
    assert.match(await page.textContent('#waWiz .hint'), /بعد 20 إلى 60 ثانية، وينتهي الربط بعد نحو دقيقتين ونصف/);
    const left = async () => {
      const m = /^يتغيّر هذا الرمز بعد (\d+) ثانية\.$/.exec(await page.textContent('#waWiz .qrleft'));
      assert.ok(m, await page.textContent('#waWiz .qrleft'));
      return Number(m[1]);
    };
    const first = await left();
    assert.ok(first > 40 && first <= 60, `first code: ${first} s left`);
    await page.waitForTimeout(2100);
    const later = await left();
    assert.ok(later >= first - 3 && later <= first - 1, `${first} s, then ${later} s`);
    // On a 1366 × 768 screen the code, its countdown and «التالي» are all in view.
    await page.setViewportSize({ width: 1366, height: 768 });
    const inView = await page.evaluate(() => ['#waWiz img.qr', '#waWiz .qrleft', '#wizNext'].map((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    }));
    assert.deepEqual(inView, [true, true, true]);
    await page.setViewportSize({ width: 1280, height: 800 });
    await screenshots(page, 'linking-qr');

    // The warning of a link left for later goes the moment the phone is linked.
    await page.click('#wizNext');
    await page.waitForSelector('#wizWarn:not([hidden])');
    await sim.scan(src);
    await page.waitForSelector('#waWiz .linked', { timeout: 20000 });
    assert.equal(await page.isVisible('#wizWarn'), false);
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

  // Runs last: it stops the WhatsApp stand-in.
  test('with WhatsApp out of reach the page says so and offers to try again', async () => {
    const { context, page } = await openPage(browser, program);
    await page.evaluate(() => { localStorage.setItem('sendOnly', '1'); });
    await page.reload();
    await page.waitForSelector('#waDash button:not([disabled])', { timeout: 20000 });
    await sim.close();
    await page.click('#waDash button');
    await page.waitForSelector('#waDash .progress', { timeout: 300 });
    await page.waitForSelector('#waDash .warnline', { timeout: 20000 });
    assert.equal(await page.textContent('#waDash .warnline'),
      'تعذّر الوصول إلى واتساب: تحقق من اتصال هذا الحاسوب بالإنترنت، ثم اضغط «اربط واتساب» لتعيد المحاولة.');
    assert.equal(await page.isDisabled('#waDash button'), false);
    assert.equal(await page.textContent('#waDash button'), 'اربط واتساب');
    await screenshots(page, 'linking-unreachable');
    // Trying again shows progress again, not the last attempt's reason.
    await page.click('#waDash button');
    await page.waitForSelector('#waDash .progress', { timeout: 300 });
    assert.equal(await page.$('#waDash .warnline'), null);
    await page.waitForSelector('#waDash .warnline', { timeout: 20000 });
    await context.close();
  });
});
