// Loads the built pages in headless chromium with a stand-in for the
// desktop program's bridge, under the same Content-Security-Policy the
// program's scheme sends, and checks that calls go out and events come in.
//
// Environment: PALVENOR_FRONTEND_DIST (the built pages), PALVENOR_NODE_MODULES
// (where playwright-core is installed), PALVENOR_SCHEME_HEADER (the C++
// header that holds the policy), CHROMIUM (the browser; /usr/bin/chromium).
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";

const dist = process.env.PALVENOR_FRONTEND_DIST;
const require = createRequire(path.join(process.env.PALVENOR_NODE_MODULES, "/"));
const { chromium } = require("playwright-core");

// The policy, read from the scheme's own definition (one source of truth).
const header = await readFile(process.env.PALVENOR_SCHEME_HEADER, "utf8");
const csp = [...header.match(/kContentSecurityPolicy =([^;]*(?:;[^;]*)*?);\n/)[1].matchAll(/"([^"]*)"/g)]
  .map((m) => m[1])
  .join("");
assert.match(csp, /script-src 'self'/);

const origin = "http://palvenor.test";
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
let failed = false;
try {
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));

  // Serve the built pages the way the scheme does: extensionless paths are
  // the shell, everything else a file of the build or 404.
  await page.route(`${origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    let p = decodeURIComponent(url.pathname);
    if (!path.basename(p).includes(".")) p = "/index.html";
    const headers = { "Content-Security-Policy": csp, "X-Content-Type-Options": "nosniff" };
    try {
      const body = await readFile(path.join(dist, path.normalize(p)));
      await route.fulfill({ status: 200, body, headers: { ...headers, "Content-Type": types[path.extname(p)] } });
    } catch {
      await route.fulfill({ status: 404, body: "not found", headers });
    }
  });

  // The stand-in bridge: answers like the program's, records every call.
  await page.addInitScript(() => {
    const answers = {
      GetAgentState: {
        Authenticated: true,
        AppState: { agent: "Running", tunnel: "Running", internet: "Online", sync: "Waiting" },
        Peers: [{ Name: '<img src=x onerror="window.__owned=1">bee', IP: "100.64.0.2" }],
      },
      GetVersionInfo: { Version: "1.3.3", Build: "261217.2100" },
      LoadLog: [],
      OnVisibilityChange: null,
      ClearLogBuffer: null,
    };
    window.__calls = [];
    window.webkit = {
      messageHandlers: {
        pv: {
          postMessage: async (text) => {
            const { method, args } = JSON.parse(text);
            window.__calls.push({ method, args });
            if (!(method in answers)) throw new Error(`bridge: unknown method "${method}"`);
            return JSON.stringify(answers[method]);
          },
        },
      },
    };
  });

  await page.goto(`${origin}/status?back=settings`);
  await page.waitForFunction(() => document.querySelector("#agent")?.textContent === "Running");
  const calls = await page.evaluate(() => window.__calls);
  assert.ok(calls.some((c) => c.method === "OnVisibilityChange" && c.args[0] === true), "visibility reported");
  assert.equal(await page.textContent("#auth"), "yes");

  // Outside texts are text, never markup.
  assert.match(await page.textContent("#peers"), /<img src=x onerror="window.__owned=1">bee/);
  assert.equal(await page.locator("#peers img").count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);

  // Events from the program.
  await page.evaluate(() => window.__pvEmit("authStateChanged", false));
  await page.waitForFunction(() => document.querySelector("#auth")?.textContent === "no");
  const before = await page.evaluate(() => window.__calls.filter((c) => c.method === "GetAgentState").length);
  await page.evaluate(() => window.__pvEmit("dataUpdated", null));
  await page.waitForFunction(
    (n) => window.__calls.filter((c) => c.method === "GetAgentState").length === n + 1,
    before,
  );
  await page.evaluate(() => window.__pvEmit("daemon:vdev_changed", null));
  await page.waitForFunction(() => /vdev_changed/.test(document.querySelector("#events")?.textContent ?? ""));

  // The log view takes "logupdate" as lines of text.
  await page.click("text=Logs");
  await page.waitForSelector("#log");
  await page.evaluate(() => window.__pvEmit("logupdate", ["09:00:00.000Z [I] ui - <b>one</b>", "two \u2028 ü"]));
  await page.waitForFunction(() => (document.querySelector("#log")?.textContent ?? "").includes("two"));
  assert.equal(await page.textContent("#log"), "09:00:00.000Z [I] ui - <b>one</b>\ntwo \u2028 ü");
  assert.equal(await page.locator("#log b").count(), 0);
  assert.equal(new URL(page.url()).pathname, "/logs");

  // A rejected call reaches the caller.
  const rejected = await page.evaluate(() =>
    window.webkit.messageHandlers.pv.postMessage(JSON.stringify({ method: "Nope", args: [] })).then(
      () => "resolved",
      (e) => e.message,
    ),
  );
  assert.equal(rejected, 'bridge: unknown method "Nope"');

  assert.deepEqual(problems, [], "no script errors and no policy violations");
  console.log("shell test: ok");
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
