// Shared pieces of the browser tests: the real program started headless with a private home,
// the Gemini stand-in (velkor-sim), and Debian's Chromium driven by playwright-core.
//
// Environment: VELKOR_PROGRAM (the program), VELKOR_SIM (velkor-sim), VELKOR_UI_SHOTS (folder for
// screenshots; optional). ctest sets them (tests/CMakeLists.txt).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.VELKOR_CHROMIUM || '/usr/bin/chromium';
// Without the background-networking switches Chromium keeps calling home, which a closed test
// network answers with a flood of failures.
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set; run the browser tests through ctest`);
  return v;
}

function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
    setTimeout(() => { if (child.exitCode === null) child.kill('SIGKILL'); }, 5000).unref();
  });
}

// The first line of `child`'s standard output starting with each of `prefixes`, without the
// prefix: { prefix: rest }.
function waitForLines(child, prefixes, what, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const found = {};
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${what}: no start lines in ${timeoutMs} ms`)), timeoutMs);
    lines.on('line', (line) => {
      for (const p of prefixes) if (!(p in found) && line.startsWith(p)) found[p] = line.slice(p.length);
      if (prefixes.every((p) => p in found)) { clearTimeout(timer); resolve(found); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${what} exited with ${code}`)); });
  });
}

// The stand-ins (velkor-sim): Gemini with a script (see sim/gemini_sim.h, applyScript), and the
// WhatsApp service with the owner's phone. `base` is Gemini's address, `service` the settings
// file that points the program at the WhatsApp stand-in (VELKOR_SERVICE), and scan() has the
// phone scan a linking code (its text, or its image as the page shows it).
export async function startSim(script = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'velkor-ui-sim-'));
  const file = path.join(dir, 'script.json');
  const service = path.join(dir, 'service.json');
  writeFileSync(file, JSON.stringify(script));
  const child = spawn(required('VELKOR_SIM'),
    ['--gemini-port', '0', '--gemini-script', file, '--wa-port', '0', '--service-file', service],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = await waitForLines(child, ['gemini ', 'control '], 'velkor-sim');
  const control = lines['control '];
  return {
    base: lines['gemini '],
    service,
    async scan(code, phone = '213555000111') {
      const res = await fetch(`${control}/phone/scan?phone=${phone}`, { method: 'POST', body: code });
      if (!res.ok) throw new Error(`scan: ${res.status} ${await res.text()}`);
    },
    // A customer (made on first use, with `name`) writes `text` to the linked program.
    async say(phone, text, name = '') {
      await controlPost(`/contact/send?phone=${phone}&name=${encodeURIComponent(name)}`, text);
    },
    // The owner writes `text` from the phone in the customer's chat.
    async ownerSays(phone, text) { await controlPost(`/phone/send?to=${phone}`, text); },
    // The texts the program sent to the customer, oldest first.
    async received(phone) {
      const res = await fetch(`${control}/contact/received?phone=${phone}`);
      if (!res.ok) throw new Error(`received: ${res.status} ${await res.text()}`);
      return (await res.json()).texts;
    },
    // Gemini answers its next call with `reply` (the assistant's JSON answer).
    async answer(reply) {
      await controlPost('/gemini/push', JSON.stringify({ kind: 'answer', answer: reply }));
    },
    async close() { await stop(child); rmSync(dir, { recursive: true, force: true }); },
  };
  async function controlPost(target, body) {
    const res = await fetch(control + target, { method: 'POST', body });
    if (!res.ok) throw new Error(`${target}: ${res.status} ${await res.text()}`);
  }
}


// The real program, headless, in a fresh home, or in the `home` of an earlier one that has stopped
// (its saved data is read again; the port and the first-load token are new). `address` is the
// first-load address with "?t=".
export async function startProgram({ geminiBase, service, home: reuse } = {}) {
  const home = reuse || mkdtempSync(path.join(tmpdir(), 'velkor-ui-home-'));
  if (!reuse) mkdirSync(path.join(home, 'runtime'), { mode: 0o700 });
  const env = {
    HOME: home,
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    VELKOR_HEADLESS: '1',
    // Nothing may leave the machine: the update server is a closed local port.
    VELKOR_HOME_BASE: 'http://127.0.0.1:9',
    VELKOR_GEMINI_BASE: geminiBase || 'http://127.0.0.1:9/v1beta',
    PATH: '/usr/bin:/bin',
    TZ: 'Africa/Algiers',
  };
  if (service) env.VELKOR_SERVICE = service;
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
  const child = spawn(required('VELKOR_PROGRAM'), [], { cwd: home, env, stdio: ['ignore', 'pipe', 'inherit'] });
  const prefix = 'Velkor WhatsApp is running at ';
  // Every address the program announces: at its start, and again when a second start asks it
  // to show itself.
  const announced = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    if (!line.startsWith(prefix)) return;
    announced.push(line.slice(prefix.length));
    for (const w of waiters.splice(0)) w();
  });
  const announcement = (n, what, timeoutMs = 30000) => new Promise((resolve, reject) => {
    const check = () => {
      if (announced.length > n) { clearTimeout(timer); resolve(announced[n]); return true; }
      return false;
    };
    const timer = setTimeout(() => reject(new Error(`${what}: no address in ${timeoutMs} ms`)), timeoutMs);
    if (!check()) waiters.push(function again() { if (!check()) waiters.push(again); });
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const first = announcement(0, 'velkor-whatsapp');
  first.catch(() => {}); // an early exit is reported below
  const address = await Promise.race([
    first,
    exited.then((code) => { throw new Error(`velkor-whatsapp exited with ${code}`); }),
  ]);
  const origin = new URL(address).origin;
  return {
    address,
    origin,
    home,
    // Starts the program a second time on the same home, as the owner does from its icon, and
    // resolves with the address the running copy announces in answer.
    async openAgain() {
      const seen = announced.length;
      const second = spawn(required('VELKOR_PROGRAM'), [], { cwd: home, env, stdio: ['ignore', 'ignore', 'inherit'] });
      const code = await new Promise((resolve) => second.once('exit', resolve));
      if (code !== 0) throw new Error(`the second start exited with ${code}`);
      return announcement(seen, 'the running copy');
    },
    stop: () => stop(child),
    async close() { await stop(child); rmSync(home, { recursive: true, force: true }); },
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// A fresh browser context (own cookies and storage) whose page has done the window's first load.
// `init` runs in the page before its own script, e.g. to stand in for the window's functions.
export async function openPage(browser, program, { viewport = { width: 1280, height: 800 }, init } = {}) {
  const context = await browser.newContext({ viewport, locale: 'ar-DZ', timezoneId: 'Africa/Algiers' });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  await page.goto(program.address);
  return { context, page };
}

// Serves the real answer of a GET endpoint with `change` applied to its JSON.
export async function patchJSON(page, pattern, change) {
  await page.route(pattern, async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    let res;
    try {
      res = await route.fetch();
    } catch {
      return route.abort('connectionrefused'); // the program is gone; the page sees it so
    }
    const body = await res.json();
    await route.fulfill({ response: res, json: change(body) });
  });
}

export function fulfillJSON(route, value, status = 200) {
  return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(value) + '\n' });
}

// Writes a screenshot at each window size the owner may use: a laptop's 1366 × 768 and
// 1280 × 800, and a narrow window.
export async function screenshots(page, name) {
  const dir = process.env.VELKOR_UI_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  const original = page.viewportSize();
  for (const [w, h] of [[1366, 768], [1280, 800], [480, 900]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(dir, `${name}-${w}x${h}.png`), fullPage: true });
  }
  await page.setViewportSize(original);
}

// Records the requests a page makes to a path (method, path with query, time, JSON body).
export function recordRequests(page, pathPrefix) {
  const seen = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (!(url.pathname + url.search).startsWith(pathPrefix)) return;
    let body = null;
    try { body = req.postDataJSON(); } catch { body = req.postData(); }
    seen.push({ method: req.method(), path: url.pathname + url.search, at: Date.now(), body });
  });
  return seen;
}
