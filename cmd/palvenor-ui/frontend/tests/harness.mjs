// Shared by the browser tests: one headless chromium, the built pages
// served the way the program's scheme serves them (same policy), and a
// stand-in for the program's bridge that answers from a table, records
// every call and checks each against the typed method table the pages are
// written against (src/bridgeMethods.ts): a call with a wrong name, number
// of arguments, argument kind or object key fails the test.
//
// Environment: PALVENOR_FRONTEND_DIST (the built pages), PALVENOR_NODE_MODULES
// (where playwright-core is installed), PALVENOR_SCHEME_HEADER (the C++
// header that holds the policy), CHROMIUM (the browser; /usr/bin/chromium).
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { bridgeTableScript } from "./ts_module.mjs";

const dist = process.env.PALVENOR_FRONTEND_DIST;
const require = createRequire(path.join(process.env.PALVENOR_NODE_MODULES, "/"));
const { chromium } = require("playwright-core");

export const origin = "http://palvenor.test";
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

// The policy, read from the scheme's own definition (one source of truth).
async function policy() {
  const header = await readFile(process.env.PALVENOR_SCHEME_HEADER, "utf8");
  const csp = [...header.match(/kContentSecurityPolicy =([^;]*(?:;[^;]*)*?);\n/)[1].matchAll(/"([^"]*)"/g)]
    .map((m) => m[1])
    .join("");
  assert.match(csp, /script-src 'self'/);
  return csp;
}

// The program's real answers, recorded by its handlers (the C++ test
// ui_page_payloads_test writes them to PALVENOR_PAGE_ANSWERS): each is
// {value} or {error}, as the stand-in takes them.
export async function realAnswers() {
  const file = process.env.PALVENOR_PAGE_ANSWERS;
  if (!file) throw new Error("PALVENOR_PAGE_ANSWERS is not set (run through ctest)");
  return JSON.parse(await readFile(file, "utf8"));
}

// A running agent with one logged-in user, two peers and a configuration.
export function baseAnswers() {
  const config = {
    NodeID: "n-self",
    NodeName: "desk",
    AccountID: "acct1",
    Username: "ann@example.com",
    ConfigServer: "",
    PortalServer: "https://app.palvenor.net",
    Version: "1.3.3",
    Build: "261217.2100",
    AutoStart: true,
    Alerts: { Enabled: true, Webhooks: [{ URL: "https://hooks.example.com/a", Types: "Client", APIKey: "sekret-key-9876" }] },
    Wireguard: {
      SecureIP: "100.64.0.1",
      LocalEndpoint: "192.168.1.5:51820",
      Self: { AccessControl: true, ACL: [], NetworkGateway: false, LocalIP: "192.168.1.5", Gateway: "192.168.1.1" },
      Peers: [
        { NodeID: "n-a", Name: "alpha", Description: "", NetworkGateway: true },
        { NodeID: "n-b", Name: "<img src=x onerror=alert(1)>", Description: "lab", NetworkGateway: true },
        { NodeID: "n-self", Name: "desk" },
      ],
    },
  };
  return {
    CheckAuthentication: { value: true },
    GetAgentState: {
      value: {
        Authenticated: true,
        AuthToken: "tok",
        AppState: { agent: "Running", tunnel: "Running", internet: "Online", sync: "Waiting" },
        Peers: [{ Name: "<img src=x onerror=alert(1)>", IP: "100.64.0.2" }],
        Config: config,
        Servers: [],
      },
    },
    GetVersionInfo: { value: { Version: "1.3.3", Build: "261217.2100" } },
    OnVisibilityChange: { value: null },
    LoadLog: { value: [] },
    LogSource: { value: "/var/log/palvenor.log" },
    GetLogLevel: { value: "info" },
    SetLogLevel: { value: "" },
    ClearLogBuffer: { value: null },
    GoAction: { value: "" },
    Quit: { value: null },
    GetPeersStateMap: { value: { "n-a": { ConnectMethod: 1 }, "n-b": { ConnectMethod: 3 } } },
    GetRoutes: { value: { Routes: { enabled: false, routes: [] } } },
    GetLocalVDevs: { value: [] },
    GetAlerts: { value: { Alerts: [], RecentCount: 0 } },
    GetServiceApps: { value: [] },
    ScanNetwork: { value: { Success: true, Devices: [], Count: 0, Subnet: "192.168.1.0/24" } },
  };
}

// Launches the browser and opens one page; returns helpers around it.
export async function openPage({ clock = false } = {}) {
  const csp = await policy();
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("[expected]")) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("dialog", (d) => {
    problems.push("dialog: " + d.message());
    d.dismiss().catch(() => {});
  });

  // Extensionless paths are the shell, everything else a file of the build.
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

  // Calls that do not fit the method table, reported from the page.
  await page.exposeFunction("__badCall", (why) => problems.push("bridge call does not fit the table: " + why));
  await page.addInitScript({ content: await bridgeTableScript() });

  // The stand-in bridge. window.__answers[method] is {value} or {error}
  // (a rejection with that text), optionally {once: [...]} answers used
  // first, in order; with hold the answer waits for release(method). Console errors the pages write on purpose are marked
  // "[expected]" by the tests through window.__expectErrors.
  await page.addInitScript((answers) => {
    window.__answers = answers;
    window.__calls = [];
    window.__opened = [];
    window.__held = {};
    window.open = (url) => {
      window.__opened.push(String(url));
      return null;
    };
    const origError = console.error.bind(console);
    window.__expectErrors = false;
    console.error = (...a) => (window.__expectErrors ? origError("[expected]", ...a) : origError(...a));
    window.webkit = {
      messageHandlers: {
        pv: {
          postMessage: async (text) => {
            const { method, args } = JSON.parse(text);
            window.__calls.push({ method, args });
            const why = window.__checkCall(method, args);
            if (why) {
              window.__badCall(why);
              throw new Error("bridge: " + why);
            }
            const a = window.__answers[method];
            if (!a) throw new Error(`bridge: unknown method "${method}"`);
            const one = a.once && a.once.length ? a.once.shift() : a;
            if (one.hold) await new Promise((release) => (window.__held[method] = release));
            if ("error" in one) throw new Error(one.error);
            return JSON.stringify(one.value ?? null);
          },
        },
      },
    };
  }, baseAnswers());

  if (clock) await page.clock.install();

  const h = {
    browser,
    page,
    problems,
    // Waits (real time) until fn(arg) is true in the page.
    async until(fn, arg, what = String(fn)) {
      const end = Date.now() + 5000;
      for (;;) {
        if (await page.evaluate(fn, arg)) return;
        if (Date.now() > end) throw new Error("timed out waiting for: " + what);
        await new Promise((r) => setTimeout(r, 15));
      }
    },
    async text(selector) {
      return (await page.textContent(selector)) ?? "";
    },
    async untilText(selector, re) {
      await h.until(
        ([s, src, flags]) => new RegExp(src, flags).test((document.querySelector(s)?.textContent ?? "").trim()),
        [selector, re.source, re.flags],
        `${selector} ~ ${re}`,
      );
    },
    calls(method) {
      return page.evaluate((m) => window.__calls.filter((c) => !m || c.method === m), method);
    },
    clearCalls() {
      return page.evaluate(() => (window.__calls = []));
    },
    answer(method, reply) {
      return page.evaluate(([m, s]) => (window.__answers[m] = s), [method, reply]);
    },
    expectErrors(flag) {
      return page.evaluate((f) => (window.__expectErrors = f), flag);
    },
    release(method) {
      return page.evaluate((m) => {
        const r = window.__held[m];
        delete window.__held[m];
        r?.();
        return r !== undefined;
      }, method);
    },
    emit(name, payload) {
      return page.evaluate(([n, p]) => window.__pvEmit(n, p), [name, payload]);
    },
    // Navigation inside the page (as the back and forward buttons do), so
    // the stand-in's table and the recorded calls stay.
    async nav(to) {
      await page.evaluate((t) => {
        history.pushState(null, "", t);
        dispatchEvent(new PopStateEvent("popstate"));
      }, to);
    },
    path() {
      return new URL(page.url()).pathname;
    },
    async untilPath(p) {
      await h.until((want) => location.pathname === want, p, "path " + p);
    },
  };
  return h;
}

// Runs the named cases in order on one page; reports every failure.
export async function run(name, h, cases) {
  let failed = 0;
  try {
    for (const [title, fn] of cases) {
      const t0 = Date.now();
      try {
        await fn();
        console.log(`ok - ${title} (${Date.now() - t0} ms)`);
      } catch (e) {
        failed++;
        console.error(`FAIL - ${title}\n`, e);
      }
    }
    try {
      assert.deepEqual(h.problems, [], "no script errors and no policy violations");
    } catch (e) {
      failed++;
      console.error(e);
    }
  } finally {
    await h.browser.close();
  }
  console.log(failed ? `${name}: ${failed} failed` : `${name}: ok`);
  process.exit(failed ? 1 : 0);
}
