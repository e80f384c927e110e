// The page across a restart of the program: the tab the owner kept open, and a bookmark, meet
// the new run's guard; opening the program again (a second start, as from its icon) brings the
// owner back to a working page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, screenshots, startProgram } from './harness.mjs';

describe('restart', () => {
  let program; let browser;

  before(async () => {
    program = await startProgram();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await program?.close();
  });

  test('an old tab after a restart reaches a working page through the program, and unknown addresses', async () => {
    const { context, page } = await openPage(browser, program, {
      init: () => { try { localStorage.setItem('sendOnly', '1'); } catch { /* ignored */ } },
    });
    await page.waitForSelector('#dash:not([hidden])');
    const origin = program.origin;

    // An address that is not the program's: an Arabic page with the way back.
    const missing = await page.goto(origin + '/no-such-page');
    assert.equal(missing.status(), 404);
    assert.equal(await page.textContent('h1'), 'هذه الصفحة غير موجودة');
    assert.equal(await page.getAttribute('html', 'dir'), 'rtl');
    await screenshots(page, 'not-found');
    await page.click('a[href="/"]');
    await page.waitForSelector('#dash:not([hidden])');

    // The program restarts on the same data (and port): the tab's session is the old run's.
    await program.stop();
    program = await startProgram({ home: program.home });
    assert.equal(program.origin, origin, 'the port is kept from run to run');
    const refused = await page.reload();
    assert.equal(refused.status(), 403);
    assert.equal(await page.textContent('h1'), 'افتح Velkor واتساب من جديد');
    assert.match(await page.textContent('main'), /افتح Velkor واتساب من قائمة البرامج أو من أيقونته/);
    assert.doesNotMatch(await page.content(), /forbidden/);
    await screenshots(page, 'refused-after-restart');
    // A bookmark of any of its addresses meets the same page; API calls keep their answer.
    assert.equal((await page.goto(origin + '/orders.csv')).status(), 403);
    assert.equal(await page.textContent('h1'), 'افتح Velkor واتساب من جديد');
    const api = await page.request.get(origin + '/api/status');
    assert.equal(api.status(), 403);
    assert.equal(await api.text(), 'forbidden\n');

    // The owner opens the program again: the running copy hands out its first-load address,
    // which the browser (here, the same tab) opens onto a working page.
    const again = await program.openAgain();
    assert.match(again, /\?t=[0-9a-f]{64}$/);
    await page.goto(again);
    await page.waitForSelector('#dash:not([hidden])');
    assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');
    const status = await page.request.get(origin + '/api/status');
    assert.equal(status.status(), 200);
    await context.close();
  });
});
