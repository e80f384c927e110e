// The broadcast card against the real program. A campaign needs a linked WhatsApp, which this
// build never has, so the campaign view, start, stop, resume, clear and the customers list are
// answered by request interception. The numbers check goes to the real program when it serves
// it; the cases that need particular counts (duplicates, opt-outs, thousands of numbers) are
// answered by interception too.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fulfillJSON, launchBrowser, openPage, recordRequests, screenshots, startProgram } from './harness.mjs';

const IDLE = { active: false, sentToday: 12, dailyCap: 200, safeCap: 50, hours: '9:00–21:00', optOuts: 3 };
// Route predicates, kept so that unroute finds the same function.
const CAMPAIGN = {};
for (const p of ['', '/check', '/start', '/stop', '/resume', '/clear', '/customers', '/test', '/settings']) {
  CAMPAIGN[p || '/'] = (url) => url.pathname === '/api/campaign' + p;
}

function running(fields) {
  return {
    ...IDLE, active: true, running: true, done: false, status: '', nextAt: '0001-01-01T00:00:00Z',
    total: 40, next: 10, sent: 8, failed: 1, skipped: 1, text: 'سلام {الاسم}', hasImage: false,
    speed: 'normal', sentToday: 20,
    recent: [
      { phone: '213550000010', name: '<b>ليلى</b>', result: 'failed', note: 'انتهت المهلة', at: '2026-03-05T10:10:00Z' },
      { phone: '213550000009', result: 'skipped', note: 'ليس على واتساب', at: '2026-03-05T10:09:00Z' },
      { phone: '213550000008', name: 'أمين', result: 'sent', note: 'لا يظهر', at: '2026-03-05T10:08:00Z' },
    ],
    ...fields,
  };
}

function numbers(n, from = 1) {
  return Array.from({ length: n }, (_, i) => '0550' + String(from + i).padStart(6, '0')).join('\n');
}

describe('broadcast', () => {
  let program; let browser; let context; let page; let calls;
  let view = IDLE;
  let checkAnswer = null; // when set, the numbers check answers this

  before(async () => {
    program = await startProgram();
    browser = await launchBrowser();
    ({ context, page } = await openPage(browser, program, {
      init: () => { try { localStorage.setItem('sendOnly', '1'); } catch { /* ignored */ } },
    }));
    calls = recordRequests(page, '/api/campaign');
    await page.route(CAMPAIGN['/'], (route) => fulfillJSON(route, view));
    const probe = await page.request.post(program.origin + '/api/campaign/check', {
      data: { numbers: '0550000001' }, headers: { Origin: program.origin },
    });
    const realCheck = probe.status() === 200;
    await page.route(CAMPAIGN['/check'], async (route) => {
      if (checkAnswer) return fulfillJSON(route, checkAnswer);
      if (realCheck) return route.continue();
      // Until the program serves the check: distinct valid numbers, one per line.
      const lines = route.request().postDataJSON().numbers.split('\n').filter((l) => l.trim());
      return fulfillJSON(route, { count: lines.length, invalid: [], duplicates: 0, stopped: 0, tooMany: lines.length > 1000 });
    });
    await page.reload();
    await page.waitForSelector('#campForm:not([hidden])');
  });
  after(async () => {
    await context?.close();
    await browser?.close();
    await program?.close();
  });

  const checkCalls = () => calls.filter((c) => c.path === '/api/campaign/check');
  // Waits for a condition on what this side recorded, five seconds at most.
  const until = async (pred, what) => {
    for (const end = Date.now() + 5000; !pred(); await page.waitForTimeout(50)) {
      if (Date.now() > end) assert.fail(what + ' never came');
    }
  };
  const warnings = () => page.$$eval('#warnings p', (ps) => ps.map((p) => p.textContent));

  test('the guide opens by itself the first time; the limits line', async () => {
    assert.equal(await page.$eval('#guide', (d) => d.open), true);
    assert.equal(await page.$$eval('#guide li', (l) => l.length), 8);
    assert.equal(await page.textContent('#limits'),
      'أُرسلت اليوم 12 رسالة. الحد اليومي 200 بالسرعة العادية و50 بالآمنة، والإرسال من 9:00–21:00 فقط · 3 زبائن طلبوا التوقف ولن يُراسلوا.');
    view = { ...IDLE, optOuts: 0 };
    await page.waitForFunction(() => !document.querySelector('#limits').textContent.includes('التوقف'));
    assert.equal(await page.textContent('#limits'),
      'أُرسلت اليوم 12 رسالة. الحد اليومي 200 بالسرعة العادية و50 بالآمنة، والإرسال من 9:00–21:00 فقط.');
    // Closed by the owner, it stays closed.
    await page.click('#guide summary');
    await page.waitForTimeout(2300);
    assert.equal(await page.$eval('#guide', (d) => d.open), false);
    assert.equal(await page.$eval('#footer', (f) => f.checked), true);
    assert.deepEqual(await page.$$eval('#speed option', (o) => o.map((x) => x.value)), ['normal', 'safe']);
    assert.equal(await page.inputValue('#speed'), 'normal');
  });

  test('numbers are checked once, 400 ms after the last change; an empty box asks nothing', async () => {
    const before = checkCalls().length;
    await page.click('#numbers');
    await page.evaluate(() => {
      document.querySelector('#numbers').addEventListener('input', () => { window.lastInputAt = Date.now(); });
    });
    const typed = Date.now();
    await page.keyboard.type('0550000001\n0550000002', { delay: 60 });
    const lastKey = await page.evaluate(() => window.lastInputAt);
    await page.waitForFunction(() => document.querySelector('#checkLine').textContent !== '');
    const made = checkCalls().slice(before);
    assert.equal(made.length, 1, 'one check for a burst of typing');
    assert.ok(made[0].at - lastKey >= 395, `checked ${made[0].at - lastKey} ms after the last key`);
    assert.ok(lastKey - typed > 400, 'the typing itself took longer than the wait');
    assert.deepEqual(made[0].body, {
      numbers: '0550000001\n0550000002', text: '', footer: true, image: '',
      leaveOut: { needs: true, recent: true, paused: false },
    });
    assert.equal(await page.textContent('#checkLine'), 'رقمان صالحان');

    await page.fill('#numbers', '');
    await page.waitForTimeout(700);
    assert.equal(await page.textContent('#checkLine'), '');
    assert.equal(checkCalls().length, before + 1);

    const cases = [
      [{ count: 3, invalid: [], duplicates: 1, stopped: 0, tooMany: false }, '3 أرقام صالحة · رقم مكرر'],
      [{ count: 5, invalid: ['abc', '12'], duplicates: 0, stopped: 2, tooMany: false }, '5 أرقام صالحة · زبونان طلبا التوقف · سطران غير مفهومين'],
      [{ count: 0, invalid: ['a', 'b', 'c', '<i>d</i>'], duplicates: 2, stopped: 1, tooMany: false }, 'لا رقم صالح · رقمان مكرران · زبون طلب التوقف · 4 أسطر غير مفهومة'],
    ];
    for (const [answer, line] of cases) {
      checkAnswer = answer;
      await page.fill('#numbers', 'x' + line.length);
      await page.waitForFunction((l) => document.querySelector('#checkLine').textContent === l, line);
    }
    // Counted nouns agree with their numbers.
    const nouns = await page.evaluate(() => [0, 1, 2, 3, 10, 11, 20, 99, 100, 101, 102, 103, 111, 1000]
      .map((n) => [validText(n), numbersText(n)]));
    assert.deepEqual(nouns, [
      ['لا رقم صالح', 'لا رقم'], ['رقم واحد صالح', 'رقم واحد'], ['رقمان صالحان', 'رقمان'],
      ['3 أرقام صالحة', '3 أرقام'], ['10 أرقام صالحة', '10 أرقام'], ['11 رقمًا صالحًا', '11 رقمًا'],
      ['20 رقمًا صالحًا', '20 رقمًا'], ['99 رقمًا صالحًا', '99 رقمًا'], ['100 رقم صالح', '100 رقم'],
      ['101 رقم صالح', '101 رقم'], ['102 رقم صالح', '102 رقم'], ['103 أرقام صالحة', '103 أرقام'],
      ['111 رقمًا صالحًا', '111 رقمًا'], ['1000 رقم صالح', '1000 رقم'],
    ]);
    // Every counted text of the page takes the form of Arabic's plural category for its number.
    const forms = await page.evaluate(() => [0, 1, 2, 3, 10, 11, 100, 101].map((n) => ({
      n, dup: duplicatesText(n), sent: sentTodayText(n), secs: secondsText(n), replies: repliesText(n),
      days: daysText(n), optOuts: optOutsText(n),
    })));
    assert.deepEqual(forms, [
      { n: 0, dup: '', sent: 'لم تُرسل أي رسالة اليوم', secs: '0 ثانية', replies: 'لا ردود بعد', days: '0 يوم', optOuts: '0 زبون طلبوا التوقف ولن يُراسلوا' },
      { n: 1, dup: 'رقم مكرر', sent: 'أُرسلت اليوم رسالة واحدة', secs: 'ثانية واحدة', replies: 'رد واحد', days: 'يوم واحد', optOuts: 'زبون واحد طلب التوقف ولن يُراسل' },
      { n: 2, dup: 'رقمان مكرران', sent: 'أُرسلت اليوم رسالتان', secs: 'ثانيتين', replies: 'ردّان', days: 'يومين', optOuts: 'زبونان طلبا التوقف ولن يُراسلا' },
      { n: 3, dup: '3 أرقام مكررة', sent: 'أُرسلت اليوم 3 رسائل', secs: '3 ثوانٍ', replies: '3 ردود', days: '3 أيام', optOuts: '3 زبائن طلبوا التوقف ولن يُراسلوا' },
      { n: 10, dup: '10 أرقام مكررة', sent: 'أُرسلت اليوم 10 رسائل', secs: '10 ثوانٍ', replies: '10 ردود', days: '10 أيام', optOuts: '10 زبائن طلبوا التوقف ولن يُراسلوا' },
      { n: 11, dup: '11 رقمًا مكررًا', sent: 'أُرسلت اليوم 11 رسالة', secs: '11 ثانية', replies: '11 ردًّا', days: '11 يومًا', optOuts: '11 زبونًا طلبوا التوقف ولن يُراسلوا' },
      { n: 100, dup: '100 رقم مكرر', sent: 'أُرسلت اليوم 100 رسالة', secs: '100 ثانية', replies: '100 رد', days: '100 يوم', optOuts: '100 زبون طلبوا التوقف ولن يُراسلوا' },
      { n: 101, dup: '101 رقم مكرر', sent: 'أُرسلت اليوم 101 رسالة', secs: '101 ثانية', replies: '101 رد', days: '101 يوم', optOuts: '101 زبون طلبوا التوقف ولن يُراسلوا' },
    ]);
    // A failed check shows its error on the check line.
    checkAnswer = null;
    const refuse = (route) => fulfillJSON(route, { error: 'طلب غير صالح' }, 400);
    await page.route(CAMPAIGN['/check'], refuse);
    await page.fill('#numbers', 'y');
    await page.waitForFunction(() => document.querySelector('#checkLine').textContent === 'طلب غير صالح');
    await page.unroute(CAMPAIGN['/check'], refuse);
  });

  test('every rejected line is listed with its number, and the box can be cleaned', async () => {
    const badLines = () => page.$$eval('#badLines li', (lis) => lis.map((li) => li.textContent));
    // An 11-digit number with a leading 0 is a typo; Arabic-Indic and Persian digits are digits.
    const box = ['0550000001, أمين', 'abc', '+213 550 000 001', '', '  12, x  ', '0550000002', 'ligne 7',
      '05500000012', '٠٥٥٠٠٠٠٠٠٣', '۰۵۵۰۰۰۰۰۰۴، سارة'].join('\n');
    // The program's own check gives the line numbers of the rejected and the repeated lines.
    await page.fill('#numbers', box);
    await page.waitForFunction(() => document.querySelector('#checkLine').textContent.includes('غير مفهوم'));
    assert.equal(await page.textContent('#checkLine'), '4 أرقام صالحة · رقم مكرر · 4 أسطر غير مفهومة');
    assert.deepEqual(await badLines(),
      ['السطر 2: abc', 'السطر 5: 12, x', 'السطر 7: ligne 7', 'السطر 8: 05500000012']);
    await screenshots(page, 'numbers-rejected-lines');
    // Removing takes the rejected lines and the repeated number, and checks again.
    await page.click('#cleanNumbers');
    await page.waitForFunction(() => document.querySelector('#checkLine').textContent === '4 أرقام صالحة');
    assert.equal(await page.inputValue('#numbers'), '0550000001, أمين\n\n0550000002\n٠٥٥٠٠٠٠٠٠٣\n۰۵۵۰۰۰۰۰۰۴، سارة');
    assert.equal(await page.isVisible('#badBox'), false);

    // More than three are all listed, with a count whose noun agrees.
    const many = Array.from({ length: 12 }, (_, i) => 'bad' + (i + 1));
    await page.fill('#numbers', ['0550000003', ...many].join('\n'));
    await page.waitForFunction(() => document.querySelectorAll('#badLines li').length === 12);
    assert.equal(await page.textContent('#checkLine'), 'رقم واحد صالح · 12 سطرًا غير مفهوم');
    assert.deepEqual(await badLines(), many.map((m, i) => `السطر ${i + 2}: ${m}`));

    // Line numbers the program gives are used as given.
    checkAnswer = { count: 1, invalid: ['zz'], invalidLines: [3], duplicates: 0, stopped: 0, tooMany: false };
    await page.fill('#numbers', 'zz\n0550000001\nzz');
    await page.waitForFunction(() => document.querySelector('#badLines').textContent === 'السطر 3: zz');
    await page.click('#cleanNumbers');
    checkAnswer = null;
    await page.waitForFunction(() => document.querySelector('#numbers').value === 'zz\n0550000001');
    await page.fill('#numbers', '');
    await page.waitForFunction(() => document.querySelector('#badBox').hidden);
  });

  test('warnings follow the text, the footer box, the speed and the numbers', async () => {
    // The count comes from the check answer; each case sets it.
    const cases = [
      // [valid numbers, speed, footer, text, expected warning fragments]
      [5, 'normal', true, 'عرض اليوم فقط', []],
      [5, 'normal', true, 'زوروا http://shop.example', ['رابط']],
      [5, 'normal', true, 'زوروا HTTPS://shop.example', ['رابط']],
      [5, 'normal', true, 'زوروا www.shop', ['رابط']],
      [5, 'normal', true, 'الرابط bit.ly/x1', ['رابط']],
      [5, 'normal', true, 'متجرنا shop.COM', ['رابط']],
      [5, 'normal', true, 'متجرنا shop.dz!', ['رابط']],
      [5, 'normal', true, 'a.company and .dzair', []],
      [21, 'normal', true, 'سلام، عرض اليوم', ['{الاسم}']],
      [20, 'normal', true, 'سلام، عرض اليوم', []],
      [21, 'normal', true, 'سلام {الاسم}، عرض اليوم', []],
      [21, 'normal', true, '', []],
      [5, 'normal', false, 'سلام {الاسم}', ['سطر التوقف']],
      [200, 'normal', true, 'سلام {الاسم}', []],
      [250, 'normal', true, 'سلام {الاسم}', ['250 رقمًا أكثر من الحد اليومي (200)', 'يومين']],
      [250, 'safe', true, 'سلام {الاسم}', ['250 رقمًا أكثر من الحد اليومي (50)', '5 أيام']],
      [500, 'safe', true, 'سلام {الاسم}', ['10 أيام']],
      [2100, 'normal', true, 'سلام {الاسم}', ['11 يومًا']],
      [5, 'normal', true, '{الاسم} ' + 'ا'.repeat(692), []],
      [5, 'normal', true, '{الاسم} ' + 'ا'.repeat(693), ['701 حرف']],
    ];
    for (const [count, speed, footer, text, expected] of cases) {
      checkAnswer = { count, invalid: [], duplicates: 0, stopped: 0, tooMany: count > 1000 };
      await page.selectOption('#speed', speed);
      await page.setChecked('#footer', footer);
      await page.fill('#message', text);
      await page.fill('#numbers', `${count} ${speed}`);
      await page.waitForFunction((c) => document.querySelector('#checkLine').textContent === validText(c), count);
      const shown = await warnings();
      const label = `${count} ${speed} footer=${footer} "${text.slice(0, 30)}"`;
      // Every fragment is found, and every warning shown is one that was expected.
      const hit = new Set(expected.map((e) => shown.findIndex((w) => w.includes(e))));
      assert.ok(!hit.has(-1), `${label}: wants ${expected} in ${shown}`);
      assert.equal(shown.length, hit.size, `${label}: ${shown}`);
      for (const w of shown) assert.ok(w.startsWith('⚠️ '), w);
    }
    checkAnswer = null;
    await page.fill('#message', '');
    await page.fill('#numbers', '');
    await page.selectOption('#speed', 'normal');
    await page.setChecked('#footer', true);
  });

  test('an image over 5 MiB is refused without a request; a small one is previewed', async () => {
    const before = calls.length;
    let anyRequest = 0;
    const count = (req) => { if (!new URL(req.url()).pathname.match(/^\/api\/(status|campaign|chats)$/)) anyRequest++; };
    page.on('request', count);
    await page.setInputFiles('#image', { name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(6 * 1024 * 1024, 1) });
    await page.waitForFunction(() => document.querySelector('#imageErr').textContent !== '');
    assert.equal(await page.textContent('#imageErr'), 'الصورة أكبر من 5 ميغابايت.');
    assert.equal(await page.$eval('#image', (i) => i.files.length), 0, 'the picker is cleared');
    assert.equal(await page.isVisible('#preview'), false);
    await page.waitForTimeout(300);
    page.off('request', count);
    assert.equal(anyRequest, 0);
    assert.equal(calls.slice(before).filter((c) => c.method === 'POST').length, 0);

    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');
    await page.setInputFiles('#image', { name: 'small.png', mimeType: 'image/png', buffer: png });
    await page.waitForSelector('#preview:not([hidden])');
    assert.equal(await page.textContent('#imageErr'), '');
    assert.equal(await page.$eval('#preview', (i) => getComputedStyle(i).height), '64px');
    assert.equal(await page.getAttribute('#preview', 'src'), 'data:image/png;base64,' + png.toString('base64'));
    // The file name reads left to right inside the Arabic line.
    assert.equal(await page.$eval('#imageName bdi', (b) => [b.dir, b.textContent].join(' ')), 'ltr small.png');
  });

  test('the preview, who is left out and why, the boxes that put them back, and the test send', async () => {
    const leftOut = [
      { phone: '213550000001', name: 'كريم', reason: 'need', note: 'ينتظر ردّك على طلب مفتوح' },
      { phone: '213550000002', name: '', reason: 'recent', note: 'وصلته رسالة جماعية قبل أيام' },
    ];
    checkAnswer = {
      count: 1, invalid: [], duplicates: 0, stopped: 0, tooMany: false, gapDays: 7,
      needs: [{ phone: '213550000001', name: 'كريم' }], recent: [{ phone: '213550000002', name: '' }],
      paused: [{ phone: '213550000001', name: 'كريم' }], leftOut,
      preview: { phone: '213550000003', name: '<i>سارة</i>', text: 'سلام <i>سارة</i>\n\nللتوقف عن استلام رسائلنا أرسل: توقف', hasImage: true },
    };
    await page.fill('#message', 'سلام {الاسم}');
    await page.fill('#numbers', '0550000001, كريم\n0550000002\n0550000003, سارة');
    await page.waitForSelector('#msgPreview:not([hidden])');
    assert.equal(await page.textContent('#checkLine'), 'رقم واحد صالح · رقمان مستبعدان');
    assert.deepEqual(await page.$$eval('#leftOutList li', (lis) => lis.map((li) => li.textContent)),
      ['كريم +213550000001: ينتظر ردّك على طلب مفتوح', '+213550000002: وصلته رسالة جماعية قبل أيام']);
    assert.equal(await page.textContent('#needsCountLine'), '(رقم واحد في القائمة)');
    assert.equal(await page.textContent('#pausedCountLine'), '(رقم واحد في القائمة)');
    // The program's text as it is, never read as markup; the image as it goes out.
    assert.equal(await page.textContent('#previewTitle'), 'هكذا تصل الرسالة إلى <i>سارة</i>:');
    assert.equal(await page.textContent('#previewText'), checkAnswer.preview.text);
    assert.equal(await page.$$eval('#msgPreview i', (i) => i.length), 0);
    assert.equal(await page.getAttribute('#previewImage', 'src'), await page.getAttribute('#preview', 'src'));
    assert.equal(await page.isVisible('#previewImage'), true);
    await screenshots(page, 'broadcast-preview-left-out');

    // Each box changes what the next check and the start leave out.
    const before = checkCalls().length;
    await page.setChecked('#includeNeeds', true);
    await page.setChecked('#leavePaused', true);
    await until(() => checkCalls().length >= before + 2, 'a check after each box');
    assert.deepEqual(checkCalls().slice(before).map((c) => c.body.leaveOut), [
      { needs: false, recent: true, paused: false }, { needs: false, recent: true, paused: true }]);
    assert.ok(checkCalls().at(-1).body.image.startsWith('data:image/png;base64,'), 'the check sees the image');

    // The test send: the same message fields, its answer under the buttons.
    let testAnswer = [{ ok: true, to: '+213555000111' }];
    await page.route(CAMPAIGN['/test'], (route) => fulfillJSON(route, ...testAnswer));
    await page.click('#testSend');
    await page.waitForFunction(() => document.querySelector('#testMsg').textContent !== '');
    assert.equal(await page.textContent('#testMsg'), 'أُرسلت التجربة إلى هاتفك (+213555000111). افتح محادثتك مع نفسك في واتساب لتراها.');
    const body = calls.filter((c) => c.path === '/api/campaign/test').at(-1).body;
    assert.deepEqual({ ...body, image: body.image.slice(0, 22) }, {
      numbers: '0550000001, كريم\n0550000002\n0550000003, سارة', text: 'سلام {الاسم}', footer: true,
      image: 'data:image/png;base64,', leaveOut: { needs: false, recent: true, paused: true },
    });
    testAnswer = [{ error: 'اربط واتساب أولًا من أعلى الصفحة.' }, 400];
    await page.click('#testSend');
    await page.waitForFunction(() => document.querySelector('#testMsg').classList.contains('err'));
    assert.equal(await page.textContent('#testMsg'), 'اربط واتساب أولًا من أعلى الصفحة.');
    assert.equal(await page.isDisabled('#testSend'), false);
    await page.unroute(CAMPAIGN['/test']);

    // No recipient kept: no preview.
    checkAnswer = { ...checkAnswer, count: 0, preview: null };
    await page.fill('#numbers', '0550000001');
    await page.waitForSelector('#msgPreview', { state: 'hidden' });
    checkAnswer = null;
    await page.setChecked('#includeNeeds', false);
    await page.setChecked('#leavePaused', false);
    await page.fill('#numbers', '');
    await page.fill('#message', '');
    await page.waitForSelector('#leftOutList', { state: 'hidden' });
  });

  test("today's ceiling of a new link and the campaign settings", async () => {
    view = { ...IDLE, dailyCap: 50, safeCap: 50, todayCap: 50, ownerCap: 200, ramp: true, gapDays: 7 };
    await page.waitForFunction(() => document.querySelector('#limits').textContent.includes('رُبط حديثًا'));
    assert.equal(await page.textContent('#limits'),
      'أُرسلت اليوم 12 رسالة. الحد اليومي 50 بالسرعة العادية و50 بالآمنة، والإرسال من 9:00–21:00 فقط · حد اليوم 50 لأن رقمك رُبط حديثًا، ويرتفع مع الأيام حتى 200 · 3 زبائن طلبوا التوقف ولن يُراسلوا.');
    assert.equal(await page.$eval('#ramp', (r) => r.checked), true);
    await page.route(CAMPAIGN['/settings'], (route) => {
      const asked = route.request().postDataJSON();
      view = { ...view, ...(asked.ramp === false ? { ramp: false, dailyCap: 200, todayCap: 200 } : {}),
        ...(asked.gapDays ? { gapDays: asked.gapDays } : {}) };
      return fulfillJSON(route, view);
    });
    await page.setChecked('#ramp', false);
    await page.waitForFunction(() => !document.querySelector('#limits').textContent.includes('رُبط حديثًا'));
    await page.fill('#gapDays', '3');
    await page.locator('#gapDays').blur();
    const settings = () => calls.filter((c) => c.path === '/api/campaign/settings').map((c) => c.body);
    await until(() => settings().length === 2, 'the days saved');
    assert.deepEqual(settings(), [{ ramp: false }, { gapDays: 3 }]);
    await page.fill('#gapDays', '0');
    await page.locator('#gapDays').blur();
    assert.equal(await page.textContent('#optionsErr'), 'عدد الأيام يجب أن يكون بين 1 و365.');
    assert.equal(settings().length, 2, 'a bad number is not sent');
    await page.unroute(CAMPAIGN['/settings']);
    view = IDLE;
    await page.fill('#gapDays', '7');
    await page.waitForFunction(() => !document.querySelector('#limits').textContent.includes('رُبط حديثًا'));
  });

  test('start: errors under the form, the answer shown at once, the guide seen', async () => {
    let release;
    let hold = new Promise((r) => { release = r; });
    let startAnswer = [{ error: 'اربط واتساب أولًا من أعلى الصفحة.' }, 400];
    // The campaign view changes when the start is answered, not before: a poll that came between
    // an earlier change and the click would hide the form and the button the test clicks.
    await page.route(CAMPAIGN['/start'], async (route) => {
      await hold;
      if (startAnswer.length === 1) view = startAnswer[0];
      await fulfillJSON(route, ...startAnswer);
    });
    await page.fill('#numbers', '  0550000001, أمين\n0550000002');
    await page.fill('#message', ' سلام {الاسم} ');
    await page.selectOption('#speed', 'safe');
    await page.click('#start');
    await page.waitForFunction(() => document.querySelector('#start').disabled);
    release();
    await page.waitForFunction(() => document.querySelector('#startErr').textContent !== '');
    assert.equal(await page.textContent('#startErr'), 'اربط واتساب أولًا من أعلى الصفحة.');
    assert.equal(await page.isDisabled('#start'), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('guideSeen')), '1');

    hold = Promise.resolve();
    startAnswer = [running({ nextAt: new Date(Date.now() - 5000).toISOString() })];
    await page.click('#start');
    await page.waitForSelector('#campProgress:not([hidden])');
    const body = calls.filter((c) => c.path === '/api/campaign/start').at(-1).body;
    assert.deepEqual({ ...body, image: body.image.slice(0, 22) }, {
      numbers: '  0550000001, أمين\n0550000002', text: ' سلام {الاسم} ', image: 'data:image/png;base64,',
      footer: true, speed: 'safe', leaveOut: { needs: true, recent: true, paused: false },
    });
    assert.equal(await page.isVisible('#campForm'), false);
    await page.unroute(CAMPAIGN['/start']);
  });

  test('the progress view by state', async () => {
    const text = (id) => page.textContent(id);
    const buttons = () => page.$$eval('#campProgress .actions button', (bs) => bs.filter((b) => !b.hidden).map((b) => b.textContent));
    const cases = [
      ['running, next step overdue', { nextAt: -60 }, /^يُرسل الآن\.\.\.$/, ['إيقاف']],
      ['running, nothing planned', {}, /^يُرسل الآن\.\.\.$/, ['إيقاف']],
      ['running, 30 s to wait', { nextAt: 30.5 }, /^الرسالة التالية بعد (2[6-9]|30) ثانية$/, ['إيقاف']],
      ['running, next day', { nextAt: 3 * 3600 }, /^الرسالة التالية \d/, ['إيقاف']],
      ['stopped', { running: false, status: 'متوقف. اضغط «تابع الإرسال» للمواصلة من حيث توقفت.' }, /^$/, ['تابع الإرسال', 'رسالة جديدة']],
      ['done', { running: false, done: true, next: 40 }, /^انتهى ✓$/, ['رسالة جديدة']],
      // The closing status repeats the check mark's news: it is not shown again as a warning.
      ['done, with its status', { running: false, done: true, next: 40, status: 'انتهى الإرسال.' }, /^انتهى ✓$/, ['رسالة جديدة']],
    ];
    for (const [label, fields, next, wanted] of cases) {
      // nextAt is given in seconds from now.
      const at = typeof fields.nextAt === 'number' ? { nextAt: new Date(Date.now() + fields.nextAt * 1000).toISOString() } : {};
      view = running({ ...fields, ...at });
      await page.waitForTimeout(2500); // one campaign poll
      assert.match(await text('#nextLine'), next, label);
      assert.deepEqual(await buttons(), wanted, label);
      assert.equal(await page.isVisible('#campNotice'), !!view.status && !view.done, label);
      // The text that goes (or went) out stays in sight, in every state.
      assert.equal(await page.isVisible('#campText'), true, label);
      assert.equal(await text('#campText'), 'سلام {الاسم}', label);
      if (label === 'running, nothing planned') await screenshots(page, 'broadcast-progress');
      if (label === 'done, with its status') await screenshots(page, 'broadcast-finished');
    }
    assert.equal(await text('#campNotice'), '');

    view = running({ nextAt: new Date(Date.now() - 1000).toISOString() });
    await page.waitForTimeout(2500);
    assert.equal(await text('#counts'), 'أُرسلت 8 · تُخطّيت 1 · فشلت 1 · من 40');
    assert.equal(await page.$eval('#barFill', (b) => b.style.width), '25%');
    const recent = await page.$$eval('#recent li', (lis) => lis.map((li) => {
      const result = li.querySelector('[class^="r-"]');
      return [li.querySelector('bdi[dir=ltr]').textContent, li.textContent.slice(li.querySelector('.t').textContent.length), result.className, getComputedStyle(result).color];
    }));
    assert.deepEqual(recent.map((r) => r.slice(0, 3)), [
      ['+213550000010', '+213550000010 (<b>ليلى</b>) فشلت — انتهت المهلة', 'r-failed'],
      ['+213550000009', '+213550000009 تُخطّيت — ليس على واتساب', 'r-skipped'],
      ['+213550000008', '+213550000008 (أمين) أُرسلت', 'r-sent'],
    ]);
    assert.deepEqual(recent.map((r) => r[3]), ['rgb(179, 38, 30)', 'rgb(123, 133, 128)', 'rgb(13, 122, 95)']);
    assert.equal(await page.$$eval('#recent b', (b) => b.length), 0);
  });

  test('stop, resume with its error, and a new message after a finished campaign', async () => {
    const posted = (p) => calls.filter((c) => c.path === '/api/campaign' + p && c.method === 'POST').length;
    await page.route(CAMPAIGN['/stop'], (route) => {
      view = running({ running: false, status: 'متوقف. اضغط «تابع الإرسال» للمواصلة من حيث توقفت.' });
      return fulfillJSON(route, { ok: true });
    });
    await page.route(CAMPAIGN['/resume'], (route) => fulfillJSON(route, { error: 'لا يوجد إرسال متوقف.' }, 409));
    await page.route(CAMPAIGN['/clear'], (route) => { view = IDLE; return fulfillJSON(route, { ok: true }); });

    view = running({ nextAt: new Date(Date.now() + 20000).toISOString() });
    await page.waitForFunction(() => !document.querySelector('#campStop').hidden);
    await page.click('#campStop');
    await page.waitForFunction(() => !document.querySelector('#campResume').hidden);
    assert.equal(posted('/stop'), 1);
    await page.click('#campResume');
    await page.waitForFunction(() => document.querySelector('#campNotice').textContent === 'لا يوجد إرسال متوقف.');
    assert.equal(await page.isVisible('#campNotice'), true);

    view = running({ running: false, done: true, next: 40 });
    await page.waitForFunction(() => document.querySelector('#nextLine').textContent === 'انتهى ✓');
    await page.click('#campClear');
    await page.waitForSelector('#campForm:not([hidden])');
    assert.equal(posted('/clear'), 1);
    // A fresh form; the guide no longer opens by itself once a campaign was started.
    assert.equal(await page.inputValue('#numbers'), '');
    assert.equal(await page.inputValue('#message'), '');
    assert.equal(await page.isVisible('#preview'), false);
    await page.reload();
    await page.waitForSelector('#campForm:not([hidden])');
    assert.equal(await page.$eval('#guide', (d) => d.open), false);
  });

  test('"add order customers" appends the lines and checks them at once', async () => {
    let lines = null;
    await page.route(CAMPAIGN['/customers'], (route) => fulfillJSON(route, { lines }));
    await page.click('#addCustomers');
    await page.waitForFunction(() => document.querySelector('#custMsg').textContent !== '');
    assert.equal(await page.textContent('#custMsg'), 'لا توجد طلبات بأرقام بعد.');

    lines = ['0550000011, سارة', '0550000012, كريم'];
    await page.fill('#numbers', '0550000010');
    await page.waitForTimeout(600);
    const before = checkCalls().length;
    await page.click('#addCustomers');
    await page.waitForFunction(() => document.querySelector('#checkLine').textContent === '3 أرقام صالحة');
    assert.equal(await page.inputValue('#numbers'), '0550000010\n0550000011, سارة\n0550000012, كريم');
    assert.equal(await page.textContent('#custMsg'), '');
    // At once: well before the 400 ms a typed change waits.
    const asked = calls.filter((c) => c.path === '/api/campaign/customers').at(-1);
    const checked = checkCalls().slice(before)[0];
    assert.ok(checked.at - asked.at < 300, `${checked.at - asked.at} ms`);
  });
  test('the draft survives a restart of the program and is forgotten once a campaign starts from it', async () => {
    await page.fill('#numbers', '0550000021, سارة\n0550000022');
    await page.fill('#message', 'سلام {الاسم}، وصلت سلعة جديدة');
    await page.selectOption('#speed', 'safe');
    await page.setChecked('#footer', false);
    await page.waitForFunction(() => localStorage.getItem('broadcastDraft') !== null);
    // The program restarts on the same port, so the page keeps its storage (and the owner's
    // "send only" choice with it).
    const before = program.origin;
    await program.stop();
    program = await startProgram({ home: program.home });
    assert.equal(program.origin, before);
    await page.goto(program.address);
    await page.waitForSelector('#campForm:not([hidden])');
    assert.deepEqual(await page.evaluate(() => ['numbers', 'message', 'speed'].map((id) => document.getElementById(id).value)
      .concat(document.getElementById('footer').checked)),
    ['0550000021, سارة\n0550000022', 'سلام {الاسم}، وصلت سلعة جديدة', 'safe', false]);
    // The restored numbers are checked, and the warnings follow the restored options.
    await page.waitForFunction(() => document.querySelector('#checkLine').textContent !== '');
    assert.ok((await warnings()).some((w) => w.includes('سطر التوقف')));
    await screenshots(page, 'broadcast-draft-restored');

    await page.route(CAMPAIGN['/start'], (route) => { view = running({}); return fulfillJSON(route, view); });
    await page.click('#start');
    await page.waitForSelector('#campProgress:not([hidden])');
    assert.equal(await page.evaluate(() => localStorage.getItem('broadcastDraft')), null);
    await page.unroute(CAMPAIGN['/start']);
    view = IDLE;
    await page.reload();
    await page.waitForSelector('#campForm:not([hidden])');
    assert.equal(await page.inputValue('#numbers'), '');
    assert.equal(await page.inputValue('#message'), '');
  });
});
