// The conversations card against the real program, linked to the WhatsApp stand-in: its
// customers write, its phone writes as the owner, its Gemini answers as the test tells it, and
// the test reads what the customers' phones received. What the stand-in's customers cannot send
// (a photo's thumbnail, an order, a failed reply) is answered by request interception, at the end.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fulfillJSON, launchBrowser, openPage, screenshots, startProgram, startSim } from './harness.mjs';

const KEY = 'AIza-ui-conversations';
const AMINE = '213661234567';
const SARA = '213771234567';
const KARIM = '213550445566';
const NADIA = '213698778899';
const YACINE = '213662556677';
const NAMES = { [AMINE]: 'أمين', [SARA]: 'سارة', [KARIM]: 'كريم', [NADIA]: 'نادية', [YACINE]: 'ياسين' };
// Other chats: with those of Amine, Sara, Karim and Yacine, one more than a page of 30. The
// first of them is the oldest chat.
const OTHERS = Array.from({ length: 27 }, (_, i) => '2135500001' + String(i).padStart(2, '0'));
const DEFAULT_REPLY = 'شكرًا على رسالتك، سنرد عليك قريبًا.';
const POLL_MS = 4000;
// A poll comes 4 s after the last one ended; its two requests take a moment more.
const ONE_POLL_MS = POLL_MS + 2500;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, what, timeoutMs = 40000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}
function answer(reply, action = 'answer', reason = '', order = {}) {
  return { reply, action, reason, order };
}
// The hour and minute as the page writes them (Algerian Arabic, Latin digits).
const clock = (t) => new Intl.DateTimeFormat('ar-DZ-u-nu-latn', { timeStyle: 'short', timeZone: 'Africa/Algiers' }).format(t);

describe('conversations', () => {
  let sim; let program; let browser; let context; let page;

  const post = async (path, data) => {
    const res = await page.request.post(program.origin + path, { data, headers: { Origin: program.origin } });
    return { status: res.status(), body: await res.json().catch(() => null) };
  };
  const get = async (path) => (await page.request.get(program.origin + path)).json();
  const chatOf = async (phone) => (await get('/api/chats?q=' + phone)).chats.find((c) => c.phone === '+' + phone);
  // The customer writes; resolves once the assistant's reply reached the customer's phone.
  const exchange = async (phone, text, reply) => {
    const had = (await sim.received(phone)).length;
    if (reply) await sim.answer(answer(reply));
    await sim.say(phone, text, NAMES[phone] || '');
    await until(async () => (await sim.received(phone)).length > had, `the reply to ${phone}`);
  };
  const openChat = async (phone) => {
    const c = await until(() => chatOf(phone), `the chat of ${phone}`);
    await page.click(`#chatList button.item[data-id="${c.id}"]`);
    await page.waitForSelector('#chatHead .badge');
    return c;
  };
  const bubbles = () => page.$$eval('#chatMsgs .bubble', (bs) => bs.map((b) => ({
    cls: b.className.replace('bubble ', ''), text: b.querySelector('.btext')?.textContent || '',
    why: b.querySelector('.why')?.textContent || '', dir: b.querySelector('.btext')?.getAttribute('dir') || '',
  })));
  const badge = () => page.textContent('#chatHead .badge');

  before(async () => {
    sim = await startSim({
      key: KEY, models: ['models/gemini-3.6-flash'],
      default: { kind: 'answer', answer: answer(DEFAULT_REPLY) },
    });
    program = await startProgram({ geminiBase: sim.base, service: sim.service });
    browser = await launchBrowser();
    ({ context, page } = await openPage(browser, program, { viewport: { width: 1366, height: 768 } }));
    await page.waitForSelector('#wizard:not([hidden])');
    assert.equal((await post('/api/whatsapp/link', {})).status, 200);
    const qr = await until(async () => {
      const wa = (await get('/api/status')).whatsapp;
      return wa.state === 'qr' && wa.qr;
    }, 'a linking code');
    await sim.scan(qr);
    await until(async () => (await get('/api/status')).whatsapp.state === 'connected', 'the linked phone');
    const setup = await post('/api/setup', { geminiKey: KEY, store: { name: 'متجر الأمل', catalog: 'أحذية: 4500 دج' } });
    assert.equal(setup.status, 200, JSON.stringify(setup.body));
    assert.equal((await post('/api/toggle', { enabled: true })).status, 200);
    // Messages carry whole seconds: the customers write after the second the assistant came on.
    await sleep(1100);
    await sim.say(OTHERS[0], 'سؤال رقم 0', 'زبون 0');
    await sleep(1100);
    await Promise.all(OTHERS.slice(1).map((p, i) => sim.say(p, `سؤال رقم ${i + 1}`, `زبون ${i + 1}`)));
    await Promise.all(OTHERS.map((p) => until(async () => (await sim.received(p)).length > 0, `the reply to ${p}`)));
    await page.reload();
    await page.waitForSelector('#dash:not([hidden])');
  });
  after(async () => {
    await context?.close();
    await browser?.close();
    await program?.close();
    await sim?.close();
  });

  test('a customer\'s message and the assistant\'s reply show in the list and the chat within one poll', async () => {
    const reply = 'Bonjour Amine, oui nous livrons à Oran.';
    await exchange(AMINE, 'توصلون إلى وهران؟', reply);
    await page.waitForFunction((r) => [...document.querySelectorAll('#chatList .item .last')].some((l) => l.textContent.includes(r)),
      reply, { timeout: ONE_POLL_MS });
    // Newest activity first: Amine's chat is at the top, his name and number beside each other.
    const first = await page.$eval('#chatList li:first-child .item', (b) => ({
      name: b.querySelector('.name').textContent, num: b.querySelector('.num').textContent,
      by: b.querySelector('.last .by').textContent, last: b.querySelector('.last .txt').textContent,
      badge: b.querySelector('.badge').textContent,
    }));
    assert.deepEqual(first, { name: 'أمين', num: '+' + AMINE, by: 'المساعد:', last: reply, badge: 'المساعد يرد هنا' });
    await openChat(AMINE);
    assert.deepEqual((await bubbles()).map((b) => [b.cls, b.text, b.dir]),
      [['cust', 'توصلون إلى وهران؟', 'auto'], ['assistant', reply, 'auto']]);
    // The Latin reply reads left to right inside the right-to-left page.
    assert.equal(await page.$eval('#chatMsgs .bubble.assistant .btext', (e) => getComputedStyle(e).direction), 'ltr');
    assert.equal(await page.textContent('#chatMsgs .bubble.assistant .meta b'), 'المساعد');
  });

  test('the owner writing from the phone shows the chat paused until 12 hours later', async () => {
    await exchange(SARA, 'بكم التوصيل؟', 'التوصيل 400 دج.');
    const before = Date.now();
    await sim.ownerSays(SARA, 'أهلا سارة، سأتصل بك.');
    const c = await until(async () => {
      const s = await chatOf(SARA);
      return s && s.state === 'paused' && s;
    }, 'Sara\'s chat paused');
    const until12 = Date.parse(c.until);
    assert.ok(until12 >= Math.floor(before / 1000) * 1000 + 12 * 3600e3 - 1000 && until12 <= Date.now() + 12 * 3600e3, c.until);
    await openChat(SARA);
    await page.waitForFunction(() => document.querySelector('#chatHead .badge').textContent.startsWith('المساعد ساكت هنا حتى'));
    assert.ok((await badge()).endsWith(clock(until12)), await badge());
    const last = (await bubbles()).at(-1);
    assert.deepEqual([last.cls, last.text], ['owner', 'أهلا سارة، سأتصل بك.']);
    assert.equal(await page.textContent('#chatMsgs .bubble.owner .meta b'), 'أنت');
  });

  test('a handoff shows its reason in the chat and its need first on the dashboard, new until looked at', async () => {
    const reason = 'وصله مقاس خاطئ ويطلب صاحب المحل';
    await page.evaluate(() => window.scrollTo(0, 0));
    const had = (await sim.received(KARIM)).length;
    await sim.answer(answer('نعتذر يا كريم، سيتصل بك صاحب المحل.', 'handoff', reason));
    await sim.say(KARIM, 'وصلني مقاس خاطئ، نحب نهدر مع صاحب المحل', NAMES[KARIM]);
    await until(async () => (await sim.received(KARIM)).length > had, 'the handoff reply');
    await page.waitForSelector('#needsTop:not([hidden])', { timeout: ONE_POLL_MS });
    // Above every other card, with its count and the mark of a need not seen before.
    assert.equal(await page.$eval('#dash > .card:not([hidden])', (c) => c.id), 'needsTop');
    assert.equal(await page.textContent('#needsTopCount'), '1');
    assert.equal(await page.textContent('#needsTopList li .reason'), reason);
    assert.equal(await page.textContent('#needsTopList li .new-tag'), 'جديد');
    await screenshots(page, 'conversations-need');
    // Looked at: on the next visit it is no longer new.
    await page.reload();
    await page.waitForSelector('#needsTop:not([hidden])');
    assert.equal(await page.$('#needsTopList li .new-tag'), null);
    // The dashboard's needs card offers «تمّ» beside the resume button.
    assert.deepEqual(await page.$$eval('#needs li button', (bs) => bs.map((b) => b.textContent)),
      ['أعد المساعد لهذه المحادثة', 'تمّ']);

    await page.click('#needsTopList li button:has-text("اعرض المحادثة")');
    await page.waitForFunction(() => document.querySelector('#chatHead .badge')?.textContent.startsWith('حُوّلت إليك'));
    assert.equal(await badge(), 'حُوّلت إليك: ' + reason);
    const handoff = (await bubbles()).at(-1);
    assert.deepEqual([handoff.cls, handoff.why], ['assistant', 'سبب المساعد: ' + reason]);

    // Done: the need goes and the assistant stays quiet here.
    await page.click('#chatCtl button:has-text("تمّ")');
    await page.waitForFunction(() => document.querySelector('#chatHead .badge').textContent.startsWith('المساعد ساكت هنا حتى'));
    await page.waitForSelector('#needsTop', { state: 'hidden', timeout: ONE_POLL_MS });
    assert.equal((await get('/api/status')).needs.length, 0);
  });

  test('pausing and resuming from the page decide whether the next message is answered', async () => {
    await openChat(AMINE);
    assert.equal(await badge(), 'المساعد يرد هنا');
    await page.click('#chatCtl button:has-text("أسكته حتى أعيده")');
    await page.waitForFunction(() => document.querySelector('#chatHead .badge').textContent === 'المساعد ساكت هنا حتى تعيده');
    const had = (await sim.received(AMINE)).length;
    await sim.say(AMINE, 'هل وصلتكم رسالتي؟', NAMES[AMINE]);
    // Past the assistant's wait for more of the same burst, and its answer's time.
    await sleep(14000);
    assert.equal((await sim.received(AMINE)).length, had, 'a paused chat got an answer');

    // Resuming asks once; the assistant then answers what the customer wrote meanwhile.
    await page.click('#chatCtl button:has-text("أعد المساعد لهذه المحادثة")');
    assert.equal(await page.textContent('#chatCtl .confirmline'), 'سيرد المساعد من جديد على هذا الزبون، بدءًا بما كتبه ولم يُرَدّ عليه.');
    assert.equal(await badge(), 'المساعد ساكت هنا حتى تعيده');
    await sim.answer(answer('نعم، نحن هنا.'));
    await page.click('#chatCtl button:has-text("نعم، أعد المساعد")');
    await page.waitForFunction(() => document.querySelector('#chatHead .badge').textContent === 'المساعد يرد هنا');
    await until(async () => (await sim.received(AMINE)).length > had, 'the answer after the resume');
    assert.equal((await sim.received(AMINE)).at(-1), 'نعم، نحن هنا.');
  });

  test('a reply typed in the page reaches the customer and the assistant keeps quiet there', async () => {
    await exchange(YACINE, 'عندكم مقاس 44؟', 'نعم، متوفر.');
    await openChat(YACINE);
    // Nothing to send: said at once, no request.
    await page.click('#replySend');
    assert.equal(await page.textContent('#replyErr'), 'اكتب الرسالة أولًا.');
    const text = 'أهلا ياسين، أنا صاحب المحل: المقاس 44 عندي بالأسود فقط.';
    await page.fill('#replyText', text);
    await page.click('#replySend');
    await page.waitForFunction(() => document.querySelector('#replyOk').textContent !== '' || document.querySelector('#replyErr').textContent !== '');
    assert.equal(await page.textContent('#replyErr'), '');
    assert.equal(await page.inputValue('#replyText'), '');
    await until(async () => (await sim.received(YACINE)).includes(text), 'the owner\'s reply at the customer');
    await page.waitForFunction(() => document.querySelector('#chatHead .badge').textContent.startsWith('المساعد ساكت هنا حتى'));
    await page.waitForFunction((t) => [...document.querySelectorAll('#chatMsgs .bubble.owner .btext')].some((b) => b.textContent === t), text,
      { timeout: ONE_POLL_MS });
    await screenshots(page, 'conversations-chat');
  });

  test('search finds a chat by a part of its number, as the owner writes it', async () => {
    const cases = [
      ['0661 23', ['أمين']],
      ['+213 771', ['سارة']],
      ['كريم', ['كريم']],
      ['0770 00', []],
    ];
    for (const [q, names] of cases) {
      const answered = page.waitForResponse((r) => {
        const url = new URL(r.url());
        return url.pathname === '/api/chats' && url.searchParams.get('q') === q;
      });
      await page.fill('#chatSearch', q);
      await answered;
      await page.waitForTimeout(50);
      assert.deepEqual(await page.$$eval('#chatList .item .name', (ns) => ns.map((n) => n.textContent)), names, q);
    }
    await page.fill('#chatSearch', '');
    await page.waitForFunction(() => document.querySelectorAll('#chatList .item').length === 30);
  });

  test('a list longer than a page pages', async () => {
    assert.equal(await page.textContent('#chatsPageInfo'), 'صفحة 1 من 2');
    assert.equal(await page.isDisabled('#chatsPrev'), true);
    await page.click('#chatsNext');
    await page.waitForFunction(() => document.querySelector('#chatsPageInfo').textContent === 'صفحة 2 من 2');
    // The oldest chat, last on the first page's order, is the one left for the second.
    assert.deepEqual(await page.$$eval('#chatList .item .name', (ns) => ns.map((n) => n.textContent)), ['زبون 0']);
    assert.equal(await page.isDisabled('#chatsNext'), true);
    await page.click('#chatsPrev');
    await page.waitForFunction(() => document.querySelectorAll('#chatList .item').length === 30);
  });

  test('a refresh keeps the owner\'s place in the list, the open chat and what is being typed', async () => {
    await openChat(SARA);
    await page.fill('#replyText', 'مسودة لم تُرسل');
    const list = await page.$('#chatList');
    await list.evaluate((ul) => { ul.scrollTop = 120; });
    const top = await list.evaluate((ul) => ul.scrollTop);
    assert.ok(top > 0, 'the list scrolls');
    const windowY = await page.evaluate(() => window.scrollY);
    // A new message reorders the list under the owner's eyes.
    await exchange(OTHERS[5], 'سؤال آخر', '');
    await page.waitForFunction(() => document.querySelector('#chatList li:first-child .last').textContent.includes('شكرًا على رسالتك'),
      null, { timeout: ONE_POLL_MS });
    await page.waitForFunction((p) => document.querySelector('#chatList li:first-child .num')?.textContent === '+' + p, OTHERS[5]);
    assert.equal(await list.evaluate((ul) => ul.scrollTop), top);
    assert.equal(await page.evaluate(() => window.scrollY), windowY);
    assert.equal(await page.inputValue('#replyText'), 'مسودة لم تُرسل');
    assert.match(await page.textContent('#chatHead .name'), /سارة/);
    await page.fill('#replyText', '');
  });

  test('every window size fits without sideways scrolling; a narrow one shows the list or the chat', async () => {
    for (const [width, height] of [[1366, 768], [1280, 800], [480, 900]]) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(150);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(wide, 0, `${width} × ${height}: ${wide} px sideways`);
    }
    // 480 wide: the open chat stands alone, with a way back to the list.
    assert.equal(await page.isVisible('#chatList'), false);
    await page.click('#chatView .back');
    assert.equal(await page.isVisible('#chatList'), true);
    assert.equal(await page.isVisible('#chatView'), false);
    await screenshots(page, 'conversations-list');
    await page.setViewportSize({ width: 1366, height: 768 });
  });

  // Runs last: the stop request may leave an unused answer with Gemini.
  test('a customer who asks to stop shows as such', async () => {
    await sim.answer(answer('حسنًا، لن نراسلك بعد الآن.'));
    await sim.say(NADIA, 'توقف', NAMES[NADIA]);
    const c = await until(async () => {
      const s = await chatOf(NADIA);
      return s && s.state === 'optedOut' && s;
    }, 'Nadia\'s stop request');
    await page.waitForFunction((id) => document.querySelector(`#chatList button.item[data-id="${CSS.escape(id)}"] .badge`)?.textContent
      === 'طلب الزبون التوقف عن مراسلته', c.id, { timeout: ONE_POLL_MS });
  });
});

describe('one chat, as the program describes it', () => {
  let program; let browser; let context; let page;
  const summary = {
    id: 'c1', name: '<img src=x onerror="window.hacked=1">', phone: '+213661000001',
    last: { by: 'assistant', text: 'تم تسجيل طلبك', at: '2026-03-05T10:03:00Z', attachment: '' },
    state: 'failed', until: '', reason: 'انقطع الاتصال بواتساب', at: '2026-03-05T10:03:00Z',
  };
  const THUMB = 'data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQEw8QEBD/yQALCAABAAEBAREA/8wABgAQEAX/2gAIAQEAAD8A0s8g/9k=';
  const messages = [
    { id: 'm1', by: 'customer', text: 'هذا هو', at: '2026-03-05T10:00:00Z', reason: '', order: null,
      attachments: [{ kind: 'image', mimeType: 'image/jpeg', seconds: 0, thumbnail: THUMB }] },
    { id: 'm2', by: 'customer', text: '', at: '2026-03-05T10:01:00Z', reason: '', order: null,
      attachments: [{ kind: 'audio', mimeType: 'audio/ogg', seconds: 74, thumbnail: '' }] },
    { id: 'm3', by: 'customer', text: '', at: '2026-03-05T10:01:30Z', reason: '', order: null,
      attachments: [{ kind: 'image', mimeType: 'image/jpeg', seconds: 0, thumbnail: 'https://example.com/x.jpg' }] },
    { id: 'm4', by: 'assistant', text: 'تم تسجيل طلبك', at: '2026-03-05T10:03:00Z', reason: 'أكّد الزبون العنوان والمقاس',
      order: { customer: 'أمين', phone: '0661000001', address: 'وهران', items: 'حذاء 42', notes: '' }, attachments: [] },
    { id: 'm5', by: 'campaign', text: 'تخفيضات', at: '2026-03-05T10:04:00Z', reason: '', order: null, attachments: [] },
  ];

  before(async () => {
    program = await startProgram();
    browser = await launchBrowser();
    ({ context, page } = await openPage(browser, program, {
      init: () => { try { localStorage.setItem('sendOnly', '1'); } catch { /* ignored */ } },
    }));
    await page.route((u) => u.pathname === '/api/chats', (r) => fulfillJSON(r, { chats: [summary], page: 1, pages: 1, total: 1, needs: 0 }));
    await page.route((u) => u.pathname === '/api/chats/one', (r) => (new URL(r.request().url()).searchParams.get('id') === 'c1'
      ? fulfillJSON(r, { chat: summary, messages })
      : fulfillJSON(r, { error: 'لا توجد هذه المحادثة.' }, 404)));
    await page.route((u) => u.pathname === '/api/chats/reply', (r) => fulfillJSON(r,
      { error: 'واتساب غير مربوط: اربطه أولًا ثم أعد الإرسال.' }, 409));
    await page.reload();
    await page.waitForSelector('#chatList .item');
  });
  after(async () => {
    await context?.close();
    await browser?.close();
    await program?.close();
  });

  test('attachments as what they are, the order and the reason beside the reply, names as text', async () => {
    assert.equal(await page.textContent('#chatList .item .name'), summary.name);
    assert.equal(await page.textContent('#chatList .item .badge'), 'لم يُرسل آخر رد: انقطع الاتصال بواتساب');
    await page.click('#chatList .item');
    await page.waitForSelector('#chatMsgs .bubble');
    const shown = await page.$$eval('#chatMsgs .bubble', (bs) => bs.map((b) => ({
      img: b.querySelector('img')?.getAttribute('src') || '',
      att: b.querySelector('.att')?.textContent || '',
      why: b.querySelector('.why')?.textContent || '',
      order: b.querySelector('.order')?.textContent || '',
    })));
    assert.deepEqual(shown.map((b) => [b.img, b.att]), [
      [THUMB, ''],
      ['', 'رسالة صوتية · 1:14'],
      ['', 'صورة'], // a thumbnail that is not the message's own bytes is never fetched
      ['', ''],
      ['', ''],
    ]);
    assert.equal(shown[3].why, 'سبب المساعد: أكّد الزبون العنوان والمقاس');
    assert.equal(shown[3].order, 'الطلب المسجّلالزبون: أمينالهاتف: 0661000001العنوان: وهرانالمطلوب: حذاء 42');
    assert.equal(await page.textContent('#chatMsgs .bubble.campaign .meta b'), 'رسالة جماعية');
    assert.equal(await page.evaluate(() => window.hacked), undefined);
    // A failed reply leaves the assistant answering: the owner may still quiet it.
    assert.deepEqual(await page.$$eval('#chatCtl button', (bs) => bs.map((b) => b.textContent)),
      ['أسكت المساعد هنا 12 ساعة', 'أسكته حتى أعيده']);
  });

  test('a refused reply says why and keeps the text', async () => {
    await page.fill('#replyText', 'سأتصل بك');
    await page.click('#replySend');
    await page.waitForFunction(() => document.querySelector('#replyErr').textContent !== '');
    assert.equal(await page.textContent('#replyErr'), 'واتساب غير مربوط: اربطه أولًا ثم أعد الإرسال.');
    assert.equal(await page.inputValue('#replyText'), 'سأتصل بك');
    // Over the limit: refused in the page.
    await page.fill('#replyText', 'ب'.repeat(4097));
    await page.click('#replySend');
    assert.equal(await page.textContent('#replyErr'), 'الرسالة طويلة: 4096 حرف على الأكثر.');
  });
});
