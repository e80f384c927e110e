// The page meets the content security policy the program sends with it: every font, style,
// script and image it uses while the owner goes through the wizard and the dashboard is allowed,
// and the browser reports no violation.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, startProgram } from './harness.mjs';

describe('content security policy', () => {
  let program; let browser; let page; let context;
  const violations = [];

  before(async () => {
    program = await startProgram();
    browser = await launchBrowser();
    ({ context, page } = await openPage(browser, program, {
      init: () => {
        window.cspViolations = [];
        document.addEventListener('securitypolicyviolation', (e) => {
          window.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
        });
      },
    }));
    page.on('console', (m) => {
      if (m.text().includes('Content Security Policy')) violations.push(m.text());
    });
  });
  after(async () => {
    await context?.close();
    await browser?.close();
    await program?.close();
  });

  test('the page is served with the policy and runs under it', async () => {
    const res = await page.request.get(program.origin + '/');
    assert.match(res.headers()['content-security-policy'], /default-src 'self'/);
    await page.waitForSelector('#wizard:not([hidden])');
    // Fonts are loaded and the script ran (the wizard is a script's work).
    await page.evaluate(() => document.fonts.ready);
    assert.ok(await page.evaluate(() => document.fonts.check('16px "IBM Plex Sans Arabic"', 'مرحبا')));
    await page.click('#wizNext');
    await page.waitForTimeout(300);
    const seen = await page.evaluate(() => window.cspViolations);
    assert.deepEqual(seen, []);
    assert.deepEqual(violations, []);
  });

  test('the policy is in force: an image from another origin is refused', async () => {
    await page.evaluate(() => {
      const img = new Image();
      img.src = 'http://203.0.113.1/x.png';
      document.body.append(img);
    });
    await page.waitForFunction(() => window.cspViolations.length > 0);
    const seen = await page.evaluate(() => window.cspViolations);
    assert.match(seen[0], /^img-src http:\/\/203\.0\.113\.1/);
  });
});
