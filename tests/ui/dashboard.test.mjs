// The dashboard against the real program, for an owner who skipped the assistant's setup to
// broadcast only. The real program in this build is never linked and has no customers, so the
// states it cannot reach (a QR code, a linked phone, needs, log lines, orders, an update) are
// laid over its real status answer, or answered, by request interception for those endpoints only.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  fulfillJSON, launchBrowser, openPage, patchJSON, recordRequests, screenshots, startProgram,
} from './harness.mjs';

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

// Gaps between consecutive requests, in ms.
function gaps(requests) {
  return requests.slice(1).map((r, i) => r.at - requests[i].at);
}

function order(i, address = '') {
  return {
    at: new Date(Date.UTC(2026, 2, 5, 13, i)).toISOString(), platform: 'whatsapp',
    customer: `زبون ${i}`, phone: `05500000${String(i).padStart(2, '0')}`, address,
    items: `طلب رقم ${i}`, notes: i === 1 ? '<img src=x onerror=alert(1)>' : '',
  };
}

const ORDERS = (url) => url.pathname === '/api/orders';

describe('dashboard', () => {
  let program; let browser; let page; let context;
  let overlay = {};
  let calls;

  before(async () => {
    program = await startProgram();
    browser = await launchBrowser();
    ({ context, page } = await openPage(browser, program, {
      init: () => { window.opened = []; window.openExternal = (url) => window.opened.push(url); },
    }));
    calls = recordRequests(page, '/');
    await patchJSON(page, '**/api/status', (s) => ({ ...s, ...overlay }));
  });
  after(async () => {
    await context?.close();
    await browser?.close();
    await program?.close();
  });

  test('"send only" skips the wizard now and on later loads', async () => {
    await page.waitForSelector('#wizard:not([hidden])');
    await page.click('#wizNext');
    await page.click('#wizNext');
    await page.waitForSelector('#wizSkip:not([hidden])');
    await page.click('#wizSkip');
    await page.waitForSelector('#dash:not([hidden])');
    assert.equal(await page.evaluate(() => localStorage.getItem('sendOnly')), '1');
    await page.reload();
    await page.waitForSelector('#dash:not([hidden])');
    assert.equal(await page.isVisible('#wizard'), false);
    assert.equal(await page.textContent('#asTitle'), 'المساعد متوقف');
    assert.equal(await page.textContent('#toggle'), 'تشغيل المساعد');
    assert.equal(await page.textContent('#needs'), 'لا شيء الآن.');
    assert.equal(await page.textContent('#orders'), 'لا طلبات بعد. تظهر هنا طلبات الزبائن وحجوزاتهم بعد تأكيدها.');
    assert.equal(await page.isVisible('#pager'), false);
  });

  test('a refused switch-on shows its error beside the button', async () => {
    await page.click('#toggle');
    await page.waitForFunction(() => document.querySelector('#toggleErr').textContent !== '');
    assert.equal(await page.textContent('#toggleErr'),
      'اربط واتساب أولًا: اضغط «اربط واتساب» وامسح الرمز بهاتفك، ثم أعد المحاولة.');
    assert.equal(await page.textContent('#toggle'), 'تشغيل المساعد');
  });

  test('status is polled every 4 s, and every 1.5 s while a QR code waits', async () => {
    const statusCalls = () => calls.filter((c) => c.path === '/api/status');
    let from = statusCalls().length;
    await page.waitForTimeout(8600);
    const slow = gaps(statusCalls().slice(from));
    assert.ok(slow.length >= 1, 'polls continue');
    for (const g of slow) assert.ok(g >= 3900 && g <= 4900, `slow gap ${g}`);

    overlay = { whatsapp: { state: 'qr', qr: PNG, problem: '' } };
    await page.waitForSelector('#waDash img.qr', { timeout: 6000 });
    from = statusCalls().length;
    await page.waitForTimeout(4700);
    const fast = gaps(statusCalls().slice(from));
    assert.ok(fast.length >= 2, `fast polls: ${fast}`);
    for (const g of fast) assert.ok(g >= 1400 && g <= 2300, `fast gap ${g}`);
    const qr = await page.$eval('#waDash img.qr', (img) => {
      const s = getComputedStyle(img);
      return [img.getAttribute('src'), s.width, s.height, s.imageRendering].join(' ');
    });
    assert.equal(qr, `${PNG} 280px 280px pixelated`);
  });

  test('the WhatsApp box by state, and the two-press unlink', async () => {
    const waText = () => page.textContent('#waDash');
    overlay = { whatsapp: { state: 'connecting', problem: '' } };
    await page.waitForFunction(() => document.querySelector('#waDash').textContent.includes('جارٍ الاتصال بواتساب...'));
    // A refused login of a linked device: the reason is the warning, with nothing to press.
    const banned = 'أوقفت واتساب حسابك مؤقتًا: أرسلت الرسالة نفسها إلى عدد كبير من الناس. ينتهي الإيقاف في 2026-03-06 14:00. أوقف الإرسال الجماعي، ولن يتصل البرنامج قبل أن تعيد تشغيله.';
    overlay = { whatsapp: { state: 'connecting', problem: banned } };
    await page.waitForSelector('#waDash .warnline');
    assert.equal(await page.textContent('#waDash .warnline'), banned);
    assert.equal(await page.$('#waDash button'), null);
    assert.equal(await page.textContent('#waDash').then((t) => t.includes('جارٍ الاتصال')), false);
    await screenshots(page, 'wa-refused');
    overlay = { whatsapp: { state: 'unlinked', problem: 'فُصل الهاتف. اربطه من جديد.' } };
    await page.waitForFunction(() => document.querySelector('#waDash .warnline')?.textContent === 'فُصل الهاتف. اربطه من جديد.');
    assert.equal(await page.textContent('#waDash .warnline'), 'فُصل الهاتف. اربطه من جديد.');
    assert.equal(await page.textContent('#waDash button'), 'اربط واتساب');

    // A failed link says in Arabic what happened; the internet is named only for a network failure.
    const LINK = (url) => url.pathname === '/api/whatsapp/link';
    const linkCases = [
      [{ status: 502, error: 'تعذّر بدء الربط: dial tcp 157.240.0.53:443: i/o timeout. تحقق من الإنترنت وأعد المحاولة.' },
        'تعذّر بدء ربط واتساب: لم يصل البرنامج إلى خوادم واتساب. تحقق من الإنترنت ثم أعد المحاولة.'],
      [{ status: 502, error: 'تعذّر بدء الربط: linking WhatsApp is not available in this build. تحقق من الإنترنت وأعد المحاولة.' },
        'تعذّر بدء ربط واتساب. أعد المحاولة بعد قليل، وإذا تكرر هذا فأغلق البرنامج وافتحه من جديد.'],
      [{ status: 500, body: 'internal error' }, 'لم تنجح العملية. أعد المحاولة، وإذا تكرر هذا فأغلق البرنامج وافتحه من جديد.'],
      [{ abort: true }, 'لم يصل الطلب إلى البرنامج: يبدو أنه مغلق. افتح Velkor واتساب من جديد ثم أعد المحاولة.'],
    ];
    for (const [answer, shown] of linkCases) {
      await page.route(LINK, (route) => {
        if (answer.abort) return route.abort('connectionrefused');
        if (answer.body) return route.fulfill({ status: answer.status, contentType: 'text/plain', body: answer.body });
        return fulfillJSON(route, { error: answer.error }, answer.status);
      });
      await page.click('#waDash button');
      await page.waitForFunction((t) => document.querySelector('#waDash .err').textContent === t, shown);
      assert.equal(await page.textContent('#waDash button'), 'اربط واتساب');
      await page.unroute(LINK);
    }
    await screenshots(page, 'link-failed');

    // The assistant's "not connected" line stands only where the WhatsApp box does not already
    // tell: not beside a linked phone, nor while a linked phone reconnects after a restart.
    const NOT_LINKED = 'واتساب غير متصل الآن. تحقق من الربط في الأعلى، والرسائل الجديدة ستُجاب بعد عودة الاتصال.';
    const noticeCases = [
      [{ state: 'connected', phone: '+213550123456', name: 'أمين', problem: '' }, false],
      [{ state: 'starting', phone: '+213550123456', name: 'أمين', problem: '' }, false],
      [{ state: 'connecting', phone: '+213550123456', name: 'أمين', problem: '' }, false],
      [{ state: 'unlinked', problem: '' }, true],
    ];
    for (const [whatsapp, shown] of noticeCases) {
      overlay = { status: NOT_LINKED, whatsapp };
      await page.waitForTimeout(4500); // one status poll
      assert.equal(await page.isVisible('#statusNotice'), shown, whatsapp.state);
    }

    overlay = { whatsapp: { state: 'connected', phone: '213550123456', name: '<i>Amine</i>', problem: '' } };
    await page.waitForSelector('#waDash .linked');
    assert.equal(await page.textContent('#waDash .linked'), 'واتساب مربوط ✓ 213550123456 (<i>Amine</i>)');
    assert.equal(await page.textContent('#waDash .err'), '', 'the failed link is over once linked');
    assert.equal(await page.$$eval('#waDash i', (n) => n.length), 0);
    assert.ok(!(await waText()).includes('تأكيد'));

    await page.click('#waDash button.danger');
    assert.equal(await page.textContent('#waDash button.danger'), 'تأكيد إلغاء الربط');
    assert.equal(await page.isVisible('#waDash .warnline'), true);
    assert.equal(calls.filter((c) => c.path === '/api/whatsapp/unlink').length, 0);
    // A poll in between keeps the confirmation.
    await page.waitForTimeout(4500);
    assert.equal(await page.textContent('#waDash button.danger'), 'تأكيد إلغاء الربط');
    await page.click('#waDash button.danger');
    await page.waitForFunction(() => document.querySelector('#waDash button.danger')?.textContent === 'إلغاء الربط');
    assert.equal(calls.filter((c) => c.path === '/api/whatsapp/unlink' && c.method === 'POST').length, 1);
  });

  test('needs, with and without an https link, and the log newest first', async () => {
    overlay = {
      ...overlay,
      sent: 3,
      needs: [
        { conversationId: 'c1', name: 'سارة', platform: 'whatsapp', reason: 'تريد تخفيضًا', url: 'https://wa.me/213550000001', at: '2026-03-05T10:00:00Z' },
        { conversationId: 'c2', name: '<script>x</script>', platform: 'whatsapp', reason: 'شكوى', url: 'http://wa.me/213550000002', at: '2026-03-05T11:00:00Z' },
        { conversationId: 'c3', name: 'كريم', platform: 'whatsapp', reason: 'سؤال', url: 'javascript:alert(1)', at: '2026-03-05T12:00:00Z' },
      ],
      logs: [
        { at: '2026-03-05T09:00:00Z', level: 'info', text: 'ردّ على سارة' },
        { at: '2026-03-05T09:05:00Z', level: 'warn', text: 'تعذّر الإرسال إلى كريم' },
      ],
    };
    await page.waitForFunction(() => document.querySelectorAll('#needs li').length === 3);
    const needs = await page.$$eval('#needs li', (lis) => lis.map((li) => ({
      who: li.querySelector('.who').textContent,
      link: li.querySelector('a')?.getAttribute('href') || null,
      button: li.querySelector('button').textContent,
    })));
    assert.deepEqual(needs.map((n) => [n.who.split(' · ').slice(0, 2).join(' · '), n.link, n.button]), [
      ['سارة · واتساب', 'https://wa.me/213550000001', 'أعد المساعد لهذه المحادثة'],
      ['<script>x</script> · واتساب', null, 'أعد المساعد لهذه المحادثة'],
      ['كريم · واتساب', null, 'أعد المساعد لهذه المحادثة'],
    ]);
    assert.equal(await page.textContent('#needs li:first-child a'), 'فتح المحادثة');

    // The assistant card counts the conversations waiting, and its link scrolls to them.
    assert.equal(await page.textContent('#needsLink'), '3 محادثات تحتاج ردّك ←');
    // So does the tab's title, for an owner working in another tab.
    assert.equal(await page.title(), '(3) Velkor واتساب');
    await page.setViewportSize({ width: 480, height: 900 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.click('#needsLink');
    await page.waitForFunction(() => Math.abs(document.querySelector('#needsCard').getBoundingClientRect().top) < 2);
    await page.setViewportSize({ width: 1280, height: 800 });
    const counted = await page.evaluate(() => [1, 2, 3, 10, 11, 100].map(conversationsText));
    assert.deepEqual(counted, [
      'محادثة واحدة تحتاج ردّك', 'محادثتان تحتاجان ردّك', '3 محادثات تحتاج ردّك',
      '10 محادثات تحتاج ردّك', '11 محادثة تحتاج ردّك', '100 محادثة تحتاج ردّك',
    ]);
    await screenshots(page, 'needs-count');

    // The window's openExternal takes outside links instead of a new window.
    await page.click('#needs li:first-child a');
    assert.deepEqual(await page.evaluate(() => window.opened), ['https://wa.me/213550000001']);
    assert.equal(context.pages().length, 1);

    await page.click('#needs li:nth-child(2) button');
    await page.waitForTimeout(300);
    const resume = calls.filter((c) => c.path === '/api/resume');
    assert.deepEqual(resume.map((c) => c.body), [{ conversationId: 'c2' }]);

    assert.equal(await page.textContent('#logTitle'), 'النشاط · 3 ردود');
    const log = await page.$$eval('#log li', (lis) => lis.map((li) => [li.className, li.lastChild.textContent]));
    assert.deepEqual(log, [['warn', 'تعذّر الإرسال إلى كريم'], ['', 'ردّ على سارة']]);
    // Algerian Arabic dates with Latin digits.
    const shown = (await page.textContent('#log li .t')).replace(/[\u200e\u200f]/g, '');
    assert.match(shown, /\d{1,4}\/\d{1,2}\/\d{1,4}/);
    assert.doesNotMatch(shown, /[٠-٩]/);
  });

  test('orders: fetched when the count changes, pages, stale answers dropped, failures retried', async () => {
    const all = Array.from({ length: 21 }, (_, i) => order(i + 1, i === 0 ? 'وهران' : ''));
    let failNext = false;
    let holdPage1 = null;
    await page.route(ORDERS, async (route) => {
      const n = Number(new URL(route.request().url()).searchParams.get('page')) || 1;
      if (failNext) { failNext = false; return fulfillJSON(route, { error: 'boom' }, 500); }
      if (n === 1 && holdPage1) await holdPage1;
      const newest = all.slice().reverse();
      const pages = Math.max(1, Math.ceil(all.length / 20));
      const p = Math.min(Math.max(n, 1), pages);
      await fulfillJSON(route, { orders: newest.slice((p - 1) * 20, p * 20), page: p, pages, total: all.length, hasAddress: true });
    });
    const orderCalls = () => calls.filter((c) => c.path.startsWith('/api/orders'));

    failNext = true;
    overlay = { ...overlay, orderCount: 21 };
    // The failed fetch is forgotten; the next poll fetches again and shows page 1.
    await page.waitForSelector('#orders table', { timeout: 10000 });
    assert.ok(orderCalls().length >= 2);
    const seen = orderCalls().length;
    await page.waitForTimeout(4500);
    assert.equal(orderCalls().length, seen, 'an unchanged count fetches nothing');

    const head = await page.$$eval('#orders th', (th) => th.map((t) => t.textContent));
    assert.deepEqual(head, ['التاريخ', 'القناة', 'الزبون', 'الهاتف', 'العنوان', 'المطلوب', 'ملاحظات']);
    assert.equal(await page.$$eval('#orders tbody tr', (r) => r.length), 20);
    assert.equal(await page.textContent('#orders tbody tr:first-child td:nth-child(3)'), 'زبون 21');
    assert.equal(await page.textContent('#pageInfo'), 'صفحة 1 من 2');
    assert.equal(await page.isDisabled('#pagePrev'), true);
    assert.equal(await page.isDisabled('#pageNext'), false);

    // A narrow window shows one card per order, and nothing scrolls sideways.
    await page.setViewportSize({ width: 480, height: 900 });
    assert.equal(await page.isVisible('#orders table'), false);
    const cards = await page.$$eval('#orders .order-cards li', (lis) => lis.filter((li) => li.offsetParent).map((li) => li.textContent));
    assert.equal(cards.length, 20);
    assert.match(cards[0], /زبون 21 0550000021المطلوب: طلب رقم 21$/);
    assert.deepEqual(await page.evaluate(() => [document.documentElement.scrollWidth, document.querySelector('#ordersCard').scrollWidth <= document.querySelector('#ordersCard').clientWidth]), [480, true]);
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.equal(await page.isVisible('#orders .order-cards'), false);

    await page.click('#pageNext');
    await page.waitForFunction(() => document.querySelector('#pageInfo').textContent === 'صفحة 2 من 2');
    await screenshots(page, 'orders-cards');
    assert.equal(await page.textContent('#orders tbody tr:first-child td:nth-child(3)'), 'زبون 1');
    assert.equal(await page.textContent('#orders tbody tr:first-child td:nth-child(7)'), '<img src=x onerror=alert(1)>');
    assert.equal(await page.$$eval('#orders img', (i) => i.length), 0);
    assert.equal(await page.isDisabled('#pageNext'), true);

    // An older answer that arrives late does not replace the newer page.
    let release;
    holdPage1 = new Promise((r) => { release = r; });
    await page.click('#pagePrev');
    all.push(order(22));
    overlay = { ...overlay, orderCount: 22 };
    await page.waitForTimeout(4500);
    assert.equal(await page.textContent('#pageInfo'), 'صفحة 2 من 2');
    holdPage1 = null;
    release();
    await page.waitForTimeout(500);
    assert.equal(await page.textContent('#pageInfo'), 'صفحة 2 من 2');
    assert.equal(await page.textContent('#orders tbody tr:first-child td:nth-child(3)'), 'زبون 2');

    // Without any address the column goes.
    await page.unrouteAll({ behavior: 'wait' });
    await patchJSON(page, '**/api/status', (s) => ({ ...s, ...overlay }));
    await page.route(ORDERS, (route) => fulfillJSON(route,
      { orders: [order(1)], page: 1, pages: 1, total: 1, hasAddress: false }));
    overlay = { ...overlay, orderCount: 1 };
    await page.waitForFunction(() => document.querySelectorAll('#orders th').length === 6, null, { timeout: 6000 });
    assert.equal(await page.isVisible('#pager'), false);
    await page.unroute(ORDERS);
    await screenshots(page, 'dashboard');
  });

  test('settings: the update section and its errors', async () => {
    await page.click('#openSettings');
    await page.waitForSelector('#settings:not([hidden])');
    // A send-only owner who opens the settings can leave them again.
    assert.equal(await page.isVisible('#setCancel'), true);
    assert.equal(await page.getAttribute('#setKey', 'placeholder'), 'AIza...');
    assert.equal(await page.textContent('#updLine'), 'نسختك الحالية: 1.2.0');
    assert.equal(await page.isVisible('#updNow'), false);

    // Key errors show beside the key field: none given, and a key that cannot be tried because
    // Gemini is out of reach (this program's Gemini address is a closed port).
    await page.click('#setSave');
    await page.waitForFunction(() => document.querySelector('#setKeyErr').textContent === 'أدخل مفتاح Gemini');
    assert.equal(await page.textContent('#setErr'), '');
    await page.fill('#setKey', 'AIzaSomeKey');
    await page.fill('#setName', 'محل');
    await page.click('#setSave');
    await page.waitForFunction(() => document.querySelector('#setKeyErr').textContent === 'تعذّر الاتصال بـ Gemini. تحقق من الإنترنت وأعد المحاولة.',
      null, { timeout: 20000 });
    await page.fill('#setKey', '');

    // A failed update check: the program's own Arabic text, an English detail, a missing route,
    // and a program that does not answer.
    const updateCases = [
      [502, { error: 'تعذّر التحقق من وجود تحديث. تحقق من الإنترنت وأعد المحاولة.' }, 'تعذّر التحقق من وجود تحديث. تحقق من الإنترنت وأعد المحاولة.'],
      [502, { error: 'Get "https://velkor.app/update.json": dial tcp: lookup velkor.app: no such host' },
        'تعذّر التحقق من وجود تحديث: لم يصل البرنامج إلى موقعنا. تحقق من الإنترنت ثم أعد المحاولة.'],
      [502, { error: 'update manifest: bad signature' }, 'تعذّر التحقق من وجود تحديث الآن. أعد المحاولة لاحقًا.'],
      [404, { error: 'not found' }, 'تعذّر التحقق من وجود تحديث الآن. أعد المحاولة لاحقًا.'],
      [0, null, 'لم يصل الطلب إلى البرنامج: يبدو أنه مغلق. افتح Velkor واتساب من جديد ثم أعد المحاولة.'],
    ];
    for (const [status, body, shown] of updateCases) {
      await page.route('**/api/check-update', (route) => (status ? fulfillJSON(route, body, status) : route.abort('connectionrefused')));
      await page.click('#updCheck');
      await page.waitForFunction((t) => document.querySelector('#updErr').textContent === t, shown);
      await page.unroute('**/api/check-update');
    }
    await screenshots(page, 'settings-errors');

    await page.route('**/api/check-update', (route) => fulfillJSON(route, { update: null }));
    await page.click('#updCheck');
    await page.waitForFunction(() => document.querySelector('#updLine').textContent === 'لديك أحدث نسخة: 1.2.0');

    overlay = { ...overlay, update: { version: '1.3.0', notes: 'ردود أسرع', url: '', sha256: '', size: 1 } };
    await page.waitForFunction(() => !document.querySelector('#updNow').hidden);
    assert.equal(await page.textContent('#updLine'), 'نسخة جديدة متوفرة: 1.3.0. ردود أسرع احفظ تعديلاتك قبل التحديث.');
    assert.equal(await page.isVisible('#updCheck'), false);
    await page.route('**/api/update', (route) => fulfillJSON(route, { ok: true }));
    await page.click('#updNow');
    await page.waitForFunction(() => document.querySelector('#updNow').textContent === 'جارٍ إعادة التشغيل...');
    assert.equal(await page.isDisabled('#updNow'), true);
    overlay = { ...overlay, update: null };
    // The name was changed and not saved: leaving asks first, and "stay" keeps the edits.
    assert.equal(await page.inputValue('#setName'), 'محل');
    await page.click('#setCancel');
    await page.waitForSelector('#setLeave:not([hidden])');
    assert.equal(await page.textContent('#setLeave p'), 'لم تحفظ تعديلاتك في الإعدادات: هل تخرج دون حفظها؟');
    await screenshots(page, 'settings-leave-question');
    await page.click('#setLeaveStay');
    assert.equal(await page.isVisible('#settings'), true);
    assert.equal(await page.inputValue('#setName'), 'محل');
    await page.click('#setCancel');
    await page.click('#setLeaveGo');
    await page.waitForSelector('#dash:not([hidden])');
    // Opened again, they show what is saved, and leaving unchanged asks nothing.
    await page.click('#openSettings');
    assert.equal(await page.inputValue('#setName'), '');
    await page.click('#setCancel');
    await page.waitForSelector('#dash:not([hidden])');
  });

  test('a program that cannot be reached: nothing it said is shown as true, its buttons wait', async () => {
    // A running campaign, a linked phone and a working assistant, as the program last said.
    const campaignView = {
      active: true, running: true, done: false, status: '', nextAt: new Date(Date.now() + 60000).toISOString(),
      total: 10, next: 4, sent: 4, failed: 0, skipped: 0, text: 'سلام', hasImage: false, speed: 'normal',
      recent: [{ phone: '213550000004', name: 'أمين', result: 'sent', note: '', at: '2026-03-05T10:08:00Z' }],
      sentToday: 4, dailyCap: 200, safeCap: 50, hours: '9:00–21:00', optOuts: 0,
    };
    const CAMPAIGN = (url) => url.pathname === '/api/campaign';
    await page.route(CAMPAIGN, (route) => fulfillJSON(route, campaignView));
    overlay = { ...overlay, enabled: true, needs: [], whatsapp: { state: 'connected', phone: '213550123456', name: 'أمين', problem: '' } };
    await page.waitForSelector('#campProgress:not([hidden])');
    await page.waitForFunction(() => document.querySelector('#asTitle').textContent === 'المساعد يعمل');

    const NOT_RUNNING = 'البرنامج غير مشغّل. افتح Velkor واتساب من جديد.';
    const shown = () => page.evaluate(() => {
      const q = (s) => document.querySelector(s);
      const enabled = [...document.querySelectorAll('#dash button')]
        .filter((b) => b.offsetParent && !b.disabled).map((b) => b.textContent);
      return {
        title: q('#asTitle').textContent, dotOn: q('#dot').classList.contains('on'),
        wa: q('#waDash').textContent, next: q('#nextLine').textContent,
        campaignGrey: q('#campProgress').classList.contains('unknown'),
        notice: q('#statusNotice').hidden ? '' : q('#statusNotice').textContent, enabled,
        needs: q('#needs').textContent,
      };
    });
    const up = await shown();
    assert.equal(up.dotOn, true);
    assert.match(up.wa, /^واتساب مربوط ✓/);
    assert.match(up.next, /^الرسالة التالية بعد/);
    assert.equal(up.needs, 'لا شيء الآن.');
    assert.deepEqual(up.enabled, ['إيقاف', 'الإعدادات', 'إلغاء الربط', 'إيقاف', 'أرسل']);

    const expectDown = async () => {
      await page.waitForFunction((t) => document.querySelector('#statusNotice').textContent === t, NOT_RUNNING, { timeout: 6000 });
      await page.waitForFunction(() => document.querySelector('#campProgress').classList.contains('unknown'), null, { timeout: 4000 });
      const down = await shown();
      assert.deepEqual(down, {
        title: 'حالة المساعد غير معروفة', dotOn: false,
        wa: 'حالة واتساب غير معروفة والبرنامج مغلق.', next: 'حالة الإرسال غير معروفة الآن: البرنامج لا يجيب.',
        campaignGrey: true, notice: NOT_RUNNING,
        // An empty list is not news while the program cannot say what waits.
        needs: 'لا يمكن معرفة ما يحتاج ردّك الآن: البرنامج لا يجيب.',
        // Only what works without the program stays usable.
        enabled: ['الإعدادات'],
      });
      // Nothing on the dashboard is painted green.
      const green = await page.$$eval('#dash *', (nodes) => nodes.filter((n) => n.offsetParent && /rgb\(13, 122, 95\)|rgb\(33, 176, 125\)/
        .test(getComputedStyle(n).color + getComputedStyle(n).backgroundColor) && n.tagName !== 'A').map((n) => n.outerHTML.slice(0, 60)));
      assert.deepEqual(green, []);
    };

    // The page stops reaching the program, then reaches it again: the state comes back by itself.
    const refuse = (route) => route.abort('connectionrefused');
    await page.route('**/api/**', refuse);
    await expectDown();
    await screenshots(page, 'program-unreachable');
    await page.unroute('**/api/**', refuse);
    await page.waitForFunction(() => document.querySelector('#asTitle').textContent === 'المساعد يعمل', null, { timeout: 6000 });
    await page.waitForFunction(() => !document.querySelector('#campProgress').classList.contains('unknown'), null, { timeout: 4000 });
    assert.deepEqual(await shown(), { ...up, next: (await shown()).next });
    assert.equal(await page.isVisible('#statusNotice'), false);

    // The program itself stops.
    await page.waitForFunction(() => document.querySelector('#statusNotice').hidden);
    await program.stop();
    const stopped = Date.now();
    await page.waitForFunction(() => !document.querySelector('#statusNotice').hidden, null, { timeout: 6000 });
    assert.ok(Date.now() - stopped <= 4500, `${Date.now() - stopped} ms`);
    await expectDown();
    // The page keeps working: settings still open and close, and their save waits for the program.
    await page.click('#openSettings');
    assert.equal(await page.textContent('#offline'), NOT_RUNNING);
    assert.equal(await page.isDisabled('#setSave'), true);
    await page.click('#setCancel');
    assert.equal(await page.isVisible('#dash'), true);

    // Opened again on the same data, the program's state is shown as it is.
    await page.unroute(CAMPAIGN);
    overlay = {};
    program = await startProgram({ home: program.home });
    await page.goto(program.address);
    // The new port is a new origin for the browser's storage: the "send only" choice is made again.
    await page.evaluate(() => localStorage.setItem('sendOnly', '1'));
    await page.reload();
    await page.waitForSelector('#dash:not([hidden])');
    await page.waitForFunction(() => document.querySelector('#asTitle').textContent === 'المساعد متوقف', null, { timeout: 6000 });
    assert.equal(await page.isVisible('#statusNotice'), false);
    assert.equal(await page.isDisabled('#toggle'), false);
    await page.waitForSelector('#campForm:not([hidden])');
    assert.equal(await page.isVisible('#campProgress'), false);
  });

  test('the test chat gives each reply its own direction; both order downloads are offered', async () => {
    const replies = ['Bonjour ! Le set coûte 8500 DA, livraison 400 DA.', 'أهلا! الطقم بـ 8500 دج.'];
    await page.route('**/api/test-chat', (route) => fulfillJSON(route, { reply: replies.shift(), action: 'answer', reason: '', order: {} }));
    for (const text of ['Bonjour, prix ?', 'بكم؟']) {
      await page.fill('#chatInput', text);
      await page.click('#chatSend');
      await page.waitForFunction(() => !document.querySelector('#chatSend').disabled && !document.querySelector('.bubble.typing'));
    }
    const dirs = await page.$$eval('#bubbles .bubble.bot .btext', (ts) => ts.map((t) => [t.textContent, getComputedStyle(t).direction]));
    assert.deepEqual(dirs, [['Bonjour ! Le set coûte 8500 DA, livraison 400 DA.', 'ltr'], ['أهلا! الطقم بـ 8500 دج.', 'rtl']]);
    await page.unroute('**/api/test-chat');

    const links = await page.$$eval('#ordersCard .csvlinks a', (as) => as.map((a) => [a.getAttribute('href'), a.textContent]));
    assert.deepEqual(links, [
      ['/orders.csv', 'تنزيل الطلبات (ملف CSV يفتح في Excel)'],
      ['/orders.csv?sep=semicolon', 'نسخة لبرنامج Excel بالإعدادات الفرنسية'],
    ]);
    await screenshots(page, 'chat-directions');
  });
});
