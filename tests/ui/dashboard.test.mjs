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
    overlay = { whatsapp: { state: 'unlinked', problem: 'فُصل الهاتف. اربطه من جديد.' } };
    await page.waitForSelector('#waDash .warnline');
    assert.equal(await page.textContent('#waDash .warnline'), 'فُصل الهاتف. اربطه من جديد.');
    assert.equal(await page.textContent('#waDash button'), 'اربط واتساب');

    overlay = { whatsapp: { state: 'connected', phone: '213550123456', name: '<i>Amine</i>', problem: '' } };
    await page.waitForSelector('#waDash .linked');
    assert.equal(await page.textContent('#waDash .linked'), 'واتساب مربوط ✓ 213550123456 (<i>Amine</i>)');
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

    // The window's openExternal takes outside links instead of a new window.
    await page.click('#needs li:first-child a');
    assert.deepEqual(await page.evaluate(() => window.opened), ['https://wa.me/213550000001']);
    assert.equal(context.pages().length, 1);

    await page.click('#needs li:nth-child(2) button');
    await page.waitForTimeout(300);
    const resume = calls.filter((c) => c.path === '/api/resume');
    assert.deepEqual(resume.map((c) => c.body), [{ conversationId: 'c2' }]);

    assert.equal(await page.textContent('#logTitle'), 'النشاط · 3 رد');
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

    await page.click('#pageNext');
    await page.waitForFunction(() => document.querySelector('#pageInfo').textContent === 'صفحة 2 من 2');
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

    await page.click('#setSave');
    await page.waitForFunction(() => document.querySelector('#setErr').textContent === 'أدخل مفتاح Gemini');

    await page.route('**/api/check-update', (route) => fulfillJSON(route,
      { error: 'تعذّر التحقق من وجود تحديث. تحقق من الإنترنت وأعد المحاولة.' }, 502));
    await page.click('#updCheck');
    await page.waitForFunction(() => document.querySelector('#updErr').textContent !== '');
    assert.equal(await page.textContent('#updErr'), 'تعذّر التحقق من وجود تحديث. تحقق من الإنترنت وأعد المحاولة.');
    await page.unroute('**/api/check-update');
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
    await page.click('#setCancel');
    await page.waitForSelector('#dash:not([hidden])');
  });

  test('the not-running notice appears within one poll after the program stops', async () => {
    await page.waitForFunction(() => document.querySelector('#statusNotice').hidden);
    await program.stop();
    const stopped = Date.now();
    await page.waitForFunction(() => !document.querySelector('#statusNotice').hidden, null, { timeout: 6000 });
    assert.ok(Date.now() - stopped <= 4500, `${Date.now() - stopped} ms`);
    assert.equal(await page.textContent('#statusNotice'), 'البرنامج غير مشغّل. افتح Velkor واتساب من جديد.');
    // The page keeps working: settings still open and close.
    await page.click('#openSettings');
    assert.equal(await page.textContent('#offline'), 'البرنامج غير مشغّل. افتح Velkor واتساب من جديد.');
    await page.click('#setCancel');
    assert.equal(await page.isVisible('#dash'), true);
  });
});
