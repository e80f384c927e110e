// The first run against the real program: the window's first load, the page and its fonts, the
// wizard from linking to switching on, and the test chat with teaching. Gemini is velkor-sim.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  launchBrowser, openPage, patchJSON, recordRequests, screenshots, startSim, startProgram,
} from './harness.mjs';

const KEY = 'AIzaTestKey-good';
const answer = (fields) => ({
  kind: 'answer',
  answer: {
    reply: '', action: 'answer', reason: '',
    order: { customer: '', phone: '', address: '', items: '', notes: '' },
    ...fields,
  },
});

describe('first run', () => {
  let gemini; let program; let browser;

  before(async () => {
    gemini = await startSim({
      key: KEY,
      models: ['models/gemini-3.6-flash'],
      // Picking a model sends one probe: two key checks and the setup come first.
      replies: [
        answer({ reply: 'probe' }), answer({ reply: 'probe' }), answer({ reply: 'probe' }),
        answer({ reply: 'أهلا! طقم القدور بـ 8500 دج.' }),
        { kind: 'error', status: 400, message: 'the stand-in refuses this one' },
        answer({ reply: 'سأحوّلك إلى صاحب المحل.', action: 'handoff', reason: 'شكوى' }),
        answer({ reply: 'تم تسجيل طلبك.', action: 'order', order: { customer: 'أمين', phone: '0550123456', address: 'وهران', items: 'طقم قدور ×1', notes: '' } }),
        answer({ reply: 'probe' }), // the settings saved at the end
      ],
    });
    program = await startProgram({ geminiBase: gemini.base });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await program?.close();
    await gemini?.close(); // closing twice is harmless
  });

  test('the first load turns the token into a session cookie; without it the page is refused', async () => {
    const { context, page } = await openPage(browser, program);
    assert.equal(page.url(), program.origin + '/');
    const [cookie] = await context.cookies();
    assert.equal(cookie.name, 'velkor_session');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(await page.title(), 'Velkor واتساب');
    assert.equal(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir].join()), 'ar,rtl');
    await context.close();

    const stranger = await browser.newContext();
    const other = await stranger.newPage();
    const refused = await other.goto(program.origin + '/');
    assert.equal(refused.status(), 403);
    const wrong = await other.goto(program.origin + '/?t=' + '0'.repeat(64));
    assert.equal(wrong.status(), 403);
    await stranger.close();
  });

  test('the page and its six fonts are served embedded, with their types; first-load transfer', async (t) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const loaded = [];
    page.on('response', async (res) => {
      const url = new URL(res.url());
      if (url.origin !== program.origin || url.pathname.startsWith('/api/')) return;
      // What went over the wire: headers and the body as sent (compressed when it was).
      const sizes = await res.request().sizes().catch(() => null);
      const wire = sizes ? sizes.responseHeadersSize + sizes.responseBodySize : 0;
      loaded.push({ path: url.pathname, status: res.status(), type: res.headers()['content-type'], bytes: wire });
    });
    await page.goto(program.address);
    await page.waitForSelector('#wizard:not([hidden])');
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(300);

    const byPath = Object.fromEntries(loaded.map((r) => [r.path, r]));
    assert.equal(byPath['/'].type, 'text/html; charset=utf-8');
    assert.equal(byPath['/fonts/fonts.css'].type, 'text/css; charset=utf-8');
    const fonts = loaded.filter((r) => r.path.endsWith('.woff2'));
    for (const f of fonts) {
      assert.equal(f.status, 200, f.path);
      assert.equal(f.type, 'font/woff2', f.path);
    }
    // The page shows Arabic and Latin text at all three weights.
    assert.deepEqual(fonts.map((f) => f.path).sort(), [
      '/fonts/plex-arabic-400.woff2', '/fonts/plex-arabic-600.woff2', '/fonts/plex-arabic-700.woff2',
      '/fonts/plex-latin-400.woff2', '/fonts/plex-latin-600.woff2', '/fonts/plex-latin-700.woff2',
    ]);
    assert.equal(await page.evaluate(() => document.fonts.check('16px "IBM Plex Sans Arabic"', 'واتساب')), true);
    const total = loaded.reduce((n, r) => n + r.bytes, 0);
    t.diagnostic(`first load: ${loaded.length} answers, ${total} bytes on the wire: ` +
      loaded.map((r) => `${r.path} ${r.bytes}`).join(', '));

    const missing = await page.request.get(program.origin + '/fonts/nothing.woff2');
    assert.equal(missing.status(), 404);
    await context.close();
  });

  test('the wizard: linking, the key, the business, trying it, and the ready signal', async () => {
    const { context, page } = await openPage(browser, program, {
      init: () => { window.readyCalls = 0; window.appReady = () => { window.readyCalls++; }; },
    });
    const calls = recordRequests(page, '/api/');
    await page.waitForSelector('#wizard:not([hidden])');
    await page.waitForFunction(() => window.readyCalls === 1);

    const stepper = () => page.$$eval('#stepper li', (lis) => lis.map((li) => `${li.className}:${li.textContent}`));
    assert.deepEqual(await stepper(), ['current:1ربط واتساب', ':2الذكاء الاصطناعي', ':3نشاطك', ':4التجربة']);
    assert.equal(await page.isVisible('#wizBack'), false);
    assert.equal(await page.isVisible('#wizSkip'), false);
    await screenshots(page, 'wizard-link');

    // This build cannot link: the error shows under the button, which comes back.
    await page.click('#waWiz button');
    await page.waitForFunction(() => document.querySelector('#waWiz .err').textContent !== '');
    // Its English detail is not shown, nor is the internet blamed for it.
    assert.equal(await page.textContent('#waWiz .err'),
      'تعذّر بدء ربط واتساب. أعد المحاولة بعد قليل، وإذا تكرر هذا فأغلق البرنامج وافتحه من جديد.');
    assert.equal(await page.textContent('#waWiz button'), 'اربط واتساب');

    // Not linked: the first "next" only warns, the second moves on.
    await page.click('#wizNext');
    await page.waitForSelector('#wizWarn:not([hidden])');
    assert.equal(await page.textContent('#wizWarn'),
      'لم تربط واتساب بعد. لن يعمل المساعد قبل ذلك. اضغط «التالي» مرة أخرى إذا أردت ربطه لاحقًا.');
    await page.click('#wizNext');
    await page.waitForSelector('[data-step="2"]:not([hidden])');
    // Linking was left for later: its step is passed without a check mark.
    assert.deepEqual(await stepper(), ['later:–ربط واتساب', 'current:2الذكاء الاصطناعي', ':3نشاطك', ':4التجربة']);
    const focused = () => page.evaluate(() => document.activeElement.id);
    assert.equal(await focused(), 'wizKey');
    assert.equal(await page.isVisible('#wizBack'), true);
    assert.equal(await page.isVisible('#wizSkip'), true);
    assert.equal(await page.getAttribute('#wizKey', 'type'), 'password');
    assert.equal(await page.getAttribute('#wizKey', 'placeholder'), 'AIza...');

    // Key errors keep the step; while the check runs the button waits.
    const cases = [
      ['', 'الصق المفتاح أولًا'],
      ['AIza-wrong', 'المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini.'],
    ];
    for (const [key, error] of cases) {
      await page.fill('#wizKey', key);
      await page.click('#wizNext');
      await page.waitForFunction((e) => document.querySelector('#wizErr').textContent === e, error);
      assert.equal(await page.isVisible('[data-step="2"]'), true);
    }
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/check-key', async (route) => { await held; await route.continue(); });
    // Enter in the key field submits it.
    await page.fill('#wizKey', KEY);
    await page.press('#wizKey', 'Enter');
    await page.waitForFunction(() => document.querySelector('#wizNext').disabled);
    assert.equal(await page.textContent('#wizNext'), 'جارٍ التحقق...');
    release();
    await page.waitForSelector('[data-step="3"]:not([hidden])');
    await page.unroute('**/api/check-key');
    assert.equal(await page.textContent('#wizNext'), 'احفظ وتابع');
    assert.equal(await focused(), 'wizName');
    assert.notEqual(await page.inputValue('#wizName'), '', 'the worked example is filled in');
    await screenshots(page, 'wizard-business');

    // "Back" returns to the key, which is still there.
    await page.click('#wizBack');
    assert.equal(await page.inputValue('#wizKey'), KEY);
    await page.click('#wizNext');
    await page.waitForSelector('[data-step="3"]:not([hidden])');

    const before = calls.length;
    await page.fill('#wizName', '   ');
    await page.click('#wizNext');
    await page.waitForFunction(() => document.querySelector('#wizErr').textContent === 'اكتب اسم نشاطك.');
    assert.equal(calls.filter((c) => c.path === '/api/setup').length, 0);
    // Nor does an empty business information: the assistant would know no product or price.
    await page.fill('#wizName', 'محل الاختبار');
    await page.fill('#wizCatalog', ' \n ');
    await page.click('#wizNext');
    await page.waitForFunction(() => document.querySelector('#wizErr').textContent.startsWith('اكتب معلومات نشاطك'));
    assert.equal(await page.textContent('#wizErr'),
      'اكتب معلومات نشاطك: ما تبيعه وأسعاره، والتوصيل والدفع. بدونها لا يعرف المساعد بماذا يجيب.');
    assert.equal(calls.filter((c) => c.path === '/api/setup').length, 0);
    await screenshots(page, 'wizard-empty-catalog');
    assert.ok(calls.slice(before).every((c) => c.path === '/api/status'));

    // The worked example is marked, and saving it unchanged asks first: while the name or the
    // business information is still the example's, nothing is saved without the owner's word.
    const exampleName = await page.$eval('#wizName', (i) => i.defaultValue);
    const exampleCatalog = await page.$eval('#wizCatalog', (t) => t.defaultValue);
    const marked = () => page.$$eval('.is-example', (n) => n.map((x) => x.id));
    const tags = () => page.$$eval('[data-example-for]', (n) => n.filter((x) => !x.hidden).map((x) => x.textContent));
    const QUESTION = 'ما زال هنا نص المثال لا معلومات محلك: هل هذه حقًا منتجات محلك وأسعاره؟';
    const exampleCases = [
      // [name, business information, fields still marked as the example]
      [exampleName, exampleCatalog, ['wizName', 'wizCatalog']],
      ['محل الاختبار', exampleCatalog, ['wizCatalog']],
      [exampleName, 'قدور بـ 9000 دج', ['wizName']],
      ['  ' + exampleName + '\n', exampleCatalog + '  ', ['wizName', 'wizCatalog']],
    ];
    for (const [name, catalog, left] of exampleCases) {
      await page.fill('#wizName', name);
      await page.fill('#wizCatalog', catalog);
      assert.deepEqual(await marked(), left, name);
      assert.equal((await tags()).length, left.length, name);
      await page.click('#wizNext');
      await page.waitForSelector('#wizExample:not([hidden])');
      assert.equal(await page.textContent('#wizExample p'), QUESTION);
      assert.equal(calls.filter((c) => c.path === '/api/setup').length, 0, name);
      assert.equal(await page.isVisible('[data-step="3"]'), true);
      if (name === exampleName && catalog === exampleCatalog) await screenshots(page, 'wizard-example-question');
      // "No" goes back to the first field that still holds the example.
      await page.click('#wizExampleNo');
      assert.equal(await page.isVisible('#wizExample'), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), left[0]);
    }
    await page.fill('#wizName', 'محل الاختبار');
    await page.fill('#wizCatalog', 'قدور بـ 9000 دج');
    assert.deepEqual(await marked(), []);
    assert.deepEqual(await tags(), []);
    // An edit after the question withdraws it; "yes" saves the example as it is.
    await page.fill('#wizCatalog', exampleCatalog);
    await page.click('#wizNext');
    await page.waitForSelector('#wizExample:not([hidden])');
    await page.fill('#wizCatalog', exampleCatalog + ' ');
    assert.equal(await page.isVisible('#wizExample'), false);
    await page.click('#wizNext');
    await page.waitForSelector('#wizExample:not([hidden])');
    await page.click('#wizExampleYes');
    await page.waitForSelector('[data-step="4"]:not([hidden])');
    assert.equal(await focused(), 'chatInput');
    const setup = calls.find((c) => c.path === '/api/setup');
    assert.equal(setup.body.geminiKey, KEY);
    assert.equal(setup.body.store.name, 'محل الاختبار');
    assert.equal(setup.body.store.catalog, exampleCatalog.trim());
    assert.equal(setup.body.store.lessons, '');
    assert.equal(await page.inputValue('#wizKey'), '', 'the key field is cleared once saved');
    assert.equal(await page.isVisible('#wizSkip'), false);
    assert.equal(await page.isVisible('#wizLater'), true);
    assert.equal(await page.textContent('#wizNext'), 'تشغيل المساعد');
    // The try-out's hint names no product of the example shop.
    assert.doesNotMatch(await page.textContent('[data-step="4"] .hint'), /القدور/);
    // A way back to the texts, although they are saved: the wizard stays and saves them again.
    await page.click('#wizBack');
    await page.waitForSelector('[data-step="3"]:not([hidden])');
    await page.waitForTimeout(4500);
    assert.equal(await page.isVisible('[data-step="3"]'), true, 'configured, the wizard still shows step 3');
    await page.click('#wizNext');
    await page.waitForSelector('[data-step="4"]:not([hidden])');
    // Configured now, yet the wizard stays on its last step across status polls.
    await page.waitForTimeout(4500);
    assert.equal(await page.isVisible('[data-step="4"]'), true);
    assert.equal(await page.$eval('#chat', (c) => c.parentElement.id), 'wizChatSlot');

    // The test chat in the wizard: a reply, a failure, a handoff, an order.
    const chat = async (text) => {
      await page.fill('#chatInput', text);
      await page.click('#chatSend');
      await page.waitForFunction(() => !document.querySelector('#chatSend').disabled && !document.querySelector('.bubble.typing'));
    };
    await chat('بكم طقم القدور؟');
    await chat('<b>وهران</b>؟');
    await chat('عندي شكوى');
    await chat('نحب نطلب');
    const bubbles = await page.$$eval('#bubbles .bubble', (bs) => bs.map((b) => ({
      cls: b.className, text: b.firstChild.textContent, tag: b.querySelector('.tag')?.textContent || '',
    })));
    assert.deepEqual(bubbles.map((b) => [b.cls, b.text, b.tag]), [
      ['bubble me', 'بكم طقم القدور؟', ''],
      ['bubble bot', 'أهلا! طقم القدور بـ 8500 دج.', ''],
      ['bubble me', '<b>وهران</b>؟', ''],
      ['bubble bot error', bubbles[3].text, 'خطأ'],
      ['bubble me', 'عندي شكوى', ''],
      ['bubble bot', 'سأحوّلك إلى صاحب المحل.', 'في الواقع: تُحوَّل المحادثة إليك'],
      ['bubble me', 'نحب نطلب', ''],
      ['bubble bot', 'تم تسجيل طلبك.', 'في الواقع: يُسجَّل الطلب: طقم قدور ×1'],
    ]);
    // The stand-in's English refusal becomes an Arabic sentence.
    assert.equal(bubbles[3].text, 'رفض Gemini هذا الطلب. أعد المحاولة، وإذا تكرر فاكتب الرسالة بصيغة أخرى.');
    assert.equal(await page.$$eval('#bubbles b', (b) => b.length), 0, 'a customer text is never markup');
    // The failed turn left the history: later calls carry only what was answered.
    const histories = calls.filter((c) => c.path === '/api/test-chat').map((c) => c.body.history);
    assert.deepEqual(histories[2], [
      { customer: true, text: 'بكم طقم القدور؟' },
      { customer: false, text: 'أهلا! طقم القدور بـ 8500 دج.' },
      { customer: true, text: 'عندي شكوى' },
    ]);

    // Teaching under the first reply: an opened note can be put away unsent; an empty field only
    // refocuses; a correction is saved.
    const teach = page.locator('#bubbles .bubble.bot').first().locator('.teach');
    await teach.getByText('علّمه الرد الصحيح').click();
    await teach.locator('textarea').fill('مسودة');
    await teach.getByText('إلغاء').click();
    assert.equal(await teach.locator('textarea').isVisible(), false);
    await teach.getByText('علّمه الرد الصحيح').click();
    assert.equal(await teach.locator('textarea').inputValue(), '', 'a cancelled note is not kept');
    await teach.getByText('احفظ').click();
    assert.equal(await teach.locator('textarea').evaluate((t) => t === document.activeElement), true);
    assert.equal(calls.filter((c) => c.path === '/api/teach').length, 0);
    await teach.locator('textarea').fill('  طقم القدور بـ 8500 دج والتوصيل لوهران 400 دج.  ');
    await teach.getByText('احفظ').click();
    await teach.getByText('✓ حُفظ. سيتبعه المساعد من الآن.').waitFor();
    assert.deepEqual(calls.find((c) => c.path === '/api/teach').body,
      { question: 'بكم طقم القدور؟', correction: 'طقم القدور بـ 8500 دج والتوصيل لوهران 400 دج.' });
    await screenshots(page, 'wizard-try');

    // Switching on needs a linked WhatsApp: the error shows and the wizard stays; "later" ends it.
    await page.click('#wizNext');
    await page.waitForFunction(() => document.querySelector('#wizErr').textContent !== '');
    assert.equal(await page.textContent('#wizErr'),
      'اربط واتساب أولًا: اضغط «اربط واتساب» وامسح الرمز بهاتفك، ثم أعد المحاولة.');
    // The step offers linking right there instead of a dead end.
    await page.waitForSelector('#wizLinkSlot:not([hidden]) #waWiz button');
    assert.equal(await page.textContent('#wizLinkSlot #waWiz button'), 'اربط واتساب');
    await screenshots(page, 'wizard-switch-on-needs-link');
    await page.click('#wizLater');
    await page.waitForSelector('#dash:not([hidden])');
    assert.equal(await page.evaluate(() => window.readyCalls), 1, 'ready is signalled once');
    assert.equal(await page.$eval('#chat', (c) => c.parentElement.id), 'dashChatSlot');
    assert.equal(await page.$$eval('#bubbles .bubble', (b) => b.length), 8, 'the chat moves with its history');

    // Configured: a new load goes straight to the dashboard, with the lesson in the settings.
    await page.reload();
    await page.waitForSelector('#dash:not([hidden])');
    assert.equal(await page.isVisible('#wizard'), false);
    await page.click('#openSettings');
    await page.waitForSelector('#settings:not([hidden])');
    assert.equal(await page.inputValue('#setLessons') !== '', true);
    assert.equal(await page.inputValue('#setName'), 'محل الاختبار');
    assert.equal(await page.inputValue('#setKey'), '');
    assert.equal(await page.getAttribute('#setKey', 'placeholder'), 'المفتاح محفوظ. اتركه فارغًا لتبقي عليه');
    assert.equal(await page.isVisible('#setCancel'), true);
    // A wrong key gets the wizard's sentence, beside the key field.
    await page.fill('#setKey', 'AIza-wrong');
    await page.click('#setSave');
    await page.waitForFunction(() => document.querySelector('#setKeyErr').textContent !== '');
    assert.equal(await page.textContent('#setKeyErr'), 'المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini.');
    assert.equal(await page.textContent('#setErr'), '');
    await screenshots(page, 'settings-wrong-key');
    await page.fill('#setKey', '');
    await page.fill('#setName', '');
    await page.click('#setSave');
    await page.waitForFunction(() => document.querySelector('#setErr').textContent === 'أدخل اسم نشاطك');
    assert.equal(await page.textContent('#setKeyErr'), '', 'an old error line goes when the next try starts');

    // Saving says so while it runs, and confirms on the dashboard; the error line is gone.
    await page.fill('#setName', 'محل الاختبار الجديد');
    let releaseSetup;
    const heldSetup = new Promise((r) => { releaseSetup = r; });
    await page.route('**/api/setup', async (route) => { await heldSetup; await route.continue(); });
    await page.click('#setSave');
    await page.waitForFunction(() => document.querySelector('#setSave').disabled);
    assert.equal(await page.textContent('#setSave'), 'جارٍ الحفظ…');
    assert.equal(await page.textContent('#setErr'), '');
    releaseSetup();
    await page.waitForSelector('#dash:not([hidden])', { timeout: 20000 });
    await page.unroute('**/api/setup');
    assert.equal(await page.textContent('#savedMsg'), '✓ حُفظت الإعدادات.');
    await screenshots(page, 'settings-saved');
    await page.click('#openSettings');
    assert.equal(await page.inputValue('#setName'), 'محل الاختبار الجديد');
    await page.click('#setCancel');
    await page.waitForSelector('#dash:not([hidden])');
    await context.close();
  });
  test('a linked phone earns the first step its check mark', async () => {
    const { context, page } = await openPage(browser, program);
    await patchJSON(page, '**/api/status', (st) => ({
      ...st, configured: false, whatsapp: { state: 'connected', phone: '213550123456', name: 'أمين', problem: '' },
    }));
    await page.reload();
    await page.waitForSelector('#wizard:not([hidden]) #waWiz .linked');
    await page.click('#wizNext');
    await page.waitForSelector('[data-step="2"]:not([hidden])');
    assert.equal(await page.isVisible('#wizWarn'), false);
    const first = await page.$eval('#stepper li:first-child', (li) => `${li.className}:${li.textContent}`);
    assert.equal(first, 'done:✓ربط واتساب');
    await context.close();
  });

  // Runs last: it stops the Gemini stand-in.
  test('settings save a changed price with Gemini gone; a sentence naming the data folder stays whole', async () => {
    const { context, page } = await openPage(browser, program);
    await page.waitForSelector('#dash:not([hidden])');
    await gemini.close();
    await page.click('#openSettings');
    await page.waitForSelector('#settings:not([hidden])');
    await page.fill('#setCatalog', 'قدور بـ 9500 دج');
    await page.click('#setSave');
    await page.waitForSelector('#dash:not([hidden])', { timeout: 10000 });
    assert.equal(await page.textContent('#savedMsg'), '✓ حُفظت الإعدادات.');
    const st = await (await page.request.get(program.origin + '/api/status')).json();
    assert.equal(st.store.catalog, 'قدور بـ 9500 دج');

    // A sentence of the program that names the data folder is shown as it is, under the form,
    // whatever the folder's path is made of.
    const notSaved = (dir) => `لم يُحفظ التغيير: تعذّرت الكتابة في مجلد البيانات (${dir}). تأكد أن القرص غير ممتلئ وأن المجلد يسمح بالكتابة، ثم أعد المحاولة.`;
    for (const dir of [st.dataDir, 'C:\\Users\\Amine\\AppData\\Roaming\\VelkorWhatsApp', '/home/amine/My Files/VelkorWhatsApp']) {
      await page.click('#openSettings');
      await page.route('**/api/setup', (route) => route.fulfill({
        status: 500, contentType: 'application/json', body: JSON.stringify({ error: notSaved(dir) }),
      }));
      await page.fill('#setCatalog', 'قدور بـ 9900 دج');
      await page.click('#setSave');
      await page.waitForFunction(() => document.querySelector('#setErr').textContent !== '');
      assert.equal(await page.textContent('#setErr'), notSaved(dir), dir);
      assert.equal(await page.textContent('#setKeyErr'), '', 'nothing beside the untouched key field');
      await page.unroute('**/api/setup');
      await page.click('#setCancel');
      await page.click('#setLeaveGo');
    }
    await context.close();
  });
});
