// The status page alone in headless chromium: the page is compiled with
// Vite from a small entry (tests/status/) that mounts it with a store the
// test controls, served under the program's Content-Security-Policy, with
// a stand-in bridge that answers from a table and records every call, and
// the page's clock under the test's control.
//
// Environment: as tests/shell.test.mjs, plus PALVENOR_FRONTEND_WORK (the
// front end's npm tree, where the test builds).
import assert from "node:assert/strict";
import { cp, mkdir, readFile, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { bridgeTableScript } from "./ts_module.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const nm = process.env.PALVENOR_NODE_MODULES;
const work = path.join(process.env.PALVENOR_FRONTEND_WORK, "status-test");
const require = createRequire(path.join(nm, "/"));
const { chromium } = require("playwright-core");

// ---- build the page with its test entry ----
await rm(work, { recursive: true, force: true });
await mkdir(path.join(work, "tests"), { recursive: true });
await cp(path.join(here, "..", "src"), path.join(work, "src"), { recursive: true });
await cp(path.join(here, "status", "entry.svelte.js"), path.join(work, "tests", "entry.svelte.js"));
await cp(path.join(here, "status", "index.html"), path.join(work, "index.html"));
const { build } = await import(pathToFileURL(path.join(nm, "vite/dist/node/index.js")).href);
// The program's own Vite configuration (its copy beside the installed
// packages, with the icon set), from the front end's npm tree.
process.chdir(process.env.PALVENOR_FRONTEND_WORK);
await build({
  root: work,
  configFile: path.join(process.env.PALVENOR_FRONTEND_WORK, "vite.config.ts"),
  logLevel: "warn",
  build: { outDir: path.join(work, "dist"), emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
});
const dist = path.join(work, "dist");

const header = await readFile(process.env.PALVENOR_SCHEME_HEADER, "utf8");
const csp = [...header.match(/kContentSecurityPolicy =([^;]*(?:;[^;]*)*?);\n/)[1].matchAll(/"([^"]*)"/g)]
  .map((m) => m[1])
  .join("");
const origin = "http://palvenor.test";
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

const T0 = Date.parse("2026-12-18T09:00:00Z");

function initial() {
  return {
    Authenticated: true,
    AppState: { agent: "Running", tunnel: "Running", internet: "Online" },
    Config: {
      Authenticated: true,
      Wireguard: {
        PrivateDNS: "desk.acct.palvenor.net",
        SecureIP: "100.64.0.1",
        Self: { Description: "My Desk", NodeType: "Client" },
      },
    },
    Peers: [
      { NodeID: "a", Name: "alpha", PrivateDNS: "alpha.acct.palvenor.net", SecureIP: "100.64.0.2", NodeType: "Client" },
      { NodeID: "b", Name: "beta", Description: "Lab", PrivateDNS: "beta.acct.palvenor.net", SecureIP: "100.64.0.3",
        NodeType: "Kestrova", VirtualDevices: [{ Name: "cam", Description: "Door camera" }] },
      { NodeID: "c", Name: "gamma", PrivateDNS: "gamma.acct.palvenor.net", SecureIP: "100.64.0.4", NodeType: "Client" },
    ],
  };
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
let failed = false;

async function openPage(answers, store = initial()) {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  await page.route(`${origin}/**`, async (route) => {
    let p = decodeURIComponent(new URL(route.request().url()).pathname);
    if (!path.basename(p).includes(".")) p = "/index.html";
    const headers = { "Content-Security-Policy": csp };
    try {
      const body = await readFile(path.join(dist, path.normalize(p)));
      await route.fulfill({ status: 200, body, headers: { ...headers, "Content-Type": types[path.extname(p)] } });
    } catch {
      await route.fulfill({ status: 404, body: "", headers });
    }
  });
  // Calls that do not fit the typed method table fail the test.
  await page.exposeFunction("__badCall", (why) => problems.push("bridge call does not fit the table: " + why));
  await page.addInitScript({ content: await bridgeTableScript() });
  // The clock stands still at T0 until the test moves it.
  await page.clock.install({ time: T0 - 60000 });
  await page.clock.pauseAt(T0);
  await page.addInitScript(
    ([answers, store]) => {
      window.__initial = store;
      window.__answers = answers;
      window.__calls = [];
      window.__pending = {};
      window.__settle = (method, value) => {
        for (const p of window.__pending[method] ?? []) p.resolve(JSON.stringify(value));
        window.__pending[method] = [];
      };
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
              if (a === undefined) throw new Error(`bridge: unknown method "${method}"`);
              if (a && a.reject) throw new Error(a.reject);
              if (a && a.defer) {
                // Answered later by the test through window.__settle.
                return new Promise((resolve, reject) => {
                  (window.__pending[method] ??= []).push({ resolve, reject });
                });
              }
              return JSON.stringify(a);
            },
          },
        },
      };
    },
    [answers, store],
  );
  await page.goto(`${origin}/status`);
  await page.waitForSelector("#this-device");
  return { page, problems };
}

function baseAnswers() {
  return {
    VDevPublishHoldMs: 5000,
    RDPAvailable: false,
    VNCAvailable: true,
    GetServicePorts: { Defs: { 22: { Name: "SSH" } } },
    GetPeersStateMap: {
      a: { ConnectMethod: 1, IsAlive: false },
      b: { ConnectMethod: 3, IsAlive: true },
    },
    GetAlerts: { RecentCount: 150 },
    GetLocalVDevs: [],
  };
}

const count = (page, method) => page.evaluate((m) => window.__calls.filter((c) => c.method === m).length, method);

try {
  // Summary: "Not Logged In" against "Paused", and the alert badge.
  {
    const store = initial();
    store.AppState = { agent: "Running", tunnel: "Stopped", internet: "Online" };
    store.Config.Authenticated = false;
    const { page, problems } = await openPage(baseAnswers(), store);
    await page.waitForFunction(() => document.querySelector("#summary")?.textContent === "Not Logged In");
    await page.evaluate(() => (window.__store.Config.Authenticated = true));
    await page.waitForFunction(() => document.querySelector("#summary")?.textContent === "Paused");
    assert.equal(await page.textContent("#inactive"), "Tunnels are currently inactive.");
    await page.waitForFunction(() => document.querySelector("#alert-badge")?.textContent === "99+");
    assert.equal(await page.evaluate(() => document.title), "Palvenor Status");
    assert.deepEqual(problems, []);
    await page.close();
  }

  // Rows, filters on the raw connect method, search, timers and events.
  {
    const { page, problems } = await openPage(baseAnswers());
    await page.waitForSelector("tr.peer-row[data-node=b].relayed");
    // alpha's record says direct but not alive: shown offline, listed under "Direct".
    assert.equal(await page.getAttribute("tr[data-node=a] td.reach", "title"), "offline");
    assert.equal(await page.getAttribute("tr[data-node=b] td.reach", "title"), "relayed (unverified)");
    assert.equal(await page.textContent("tr[data-node=b] td.dns"), "beta");
    assert.equal(await page.textContent("#self-dns"), "desk");
    await page.click("#status-filter");
    await page.click("#status-menu >> text=Direct");
    assert.deepEqual(await page.$$eval("tr.peer-row", (r) => r.map((x) => x.dataset.node)), ["a"]);
    await page.click("#status-filter");
    await page.click("#status-menu >> text=Offline");
    // gamma has no record and alpha's raw method is 1: nothing is "offline".
    await page.waitForSelector("#no-devices");
    await page.click("#status-filter");
    await page.click("#status-menu >> text=All");
    await page.fill("#search", "ab");
    await page.waitForFunction(() => document.querySelectorAll("tr.peer-row").length === 1);
    await page.fill("#search", "zz");
    assert.equal(await page.textContent("#no-devices h4"), 'No devices found matching "zz"');
    await page.fill("#search", "");
    // Node types differ, so the type filter shows.
    await page.click("#type-filter");
    await page.click("#type-menu >> text=Kestrova");
    assert.deepEqual(await page.$$eval("tr.peer-row", (r) => r.map((x) => x.dataset.node)), ["b"]);
    // The virtual devices of a peer open and close with its badge.
    await page.click("tr[data-node=b] .badge");
    await page.waitForSelector("tr.vdev-row >> text=Door camera");
    await page.click("tr.vdev-row >> text=Door camera");
    await page.waitForFunction(() => window.__opened.length === 1);
    const opened = await page.evaluate(() => window.__opened[0]);
    assert.equal(opened.host, "cam.beta.acct.palvenor.net");
    assert.equal(opened.checkIP, "100.64.0.3");
    assert.equal(opened.reach, "remote");
    assert.equal(opened.vnc, true);
    // Timers: the peer states every 2 s, the alerts every 10 s.
    const states0 = await count(page, "GetPeersStateMap");
    const alerts0 = await count(page, "GetAlerts");
    await page.clock.runFor(10000);
    assert.ok((await count(page, "GetPeersStateMap")) >= states0 + 4);
    assert.equal(await count(page, "GetAlerts"), alerts0 + 1);
    // Events from the program.
    const vdevs0 = await count(page, "GetLocalVDevs");
    await page.evaluate(() => window.__pvEmit("daemon:vdev_changed", null));
    await page.waitForFunction((n) => window.__calls.filter((c) => c.method === "GetLocalVDevs").length === n + 1, vdevs0);
    assert.deepEqual(problems, []);
    await page.close();
  }

  // A local virtual device made 3 s ago is held grey; 2 s later it is not.
  {
    const answers = baseAnswers();
    answers.GetLocalVDevs = [{ Name: "nas", Description: "Attic NAS", SecureIP: "100.64.0.9", CreatedAt: new Date(T0 - 3000).toISOString() }];
    const { page, problems } = await openPage(answers);
    await page.waitForSelector("#self-badge");
    assert.equal(await page.textContent("#self-badge"), "+1");
    await page.click("#self-badge");
    await page.waitForSelector("tr.local-vdev");
    assert.ok(await page.$eval("tr.local-vdev td:nth-child(2)", (td) => td.classList.contains("grey")));
    await page.click("tr.local-vdev >> text=Attic NAS");
    await page.waitForFunction(() => window.__opened.length === 1);
    assert.equal((await page.evaluate(() => window.__opened[0])).reach, "offline");
    await page.clock.runFor(2000);
    await page.waitForFunction(() => !document.querySelector("tr.local-vdev td:nth-child(2)").classList.contains("grey"));
    assert.deepEqual(problems, []);
    await page.close();
  }
  // ---- the device sheet ----
  const sheetStore = () => {
    const st = initial();
    st.Peers = [
      { NodeID: "a", Name: "alpha", PrivateDNS: "alpha.acct.palvenor.net", SecureIP: "100.64.0.2", NodeType: "Client",
        PreviewPorts: "80, 5900,9999,x,0" },
      { NodeID: "b", Name: "beta", PrivateDNS: "beta.acct.palvenor.net", SecureIP: "100.64.0.3", NodeType: "Client",
        PreviewPorts: "80,554" },
      { NodeID: "c", Name: "gamma", PrivateDNS: "gamma.acct.palvenor.net", SecureIP: "100.64.0.4", NodeType: "Client",
        PreviewPorts: "22" },
    ];
    return st;
  };
  const sheetAnswers = (extra) => ({
    ...baseAnswers(),
    VNCAvailable: false,
    GetServicePorts: { Defs: [{ Port: 80, Proto: "http", Label: "Web" }, { Port: 5900, Proto: "vnc", Label: "VNC" },
                              { Port: 554, Proto: "rtsp", Label: "Camera" },
                              { Port: 22, Proto: "ssh", Label: "SSH" }] },
    GetPeersStateMap: { a: { ConnectMethod: 1, IsAlive: true }, b: { ConnectMethod: 3, IsAlive: true },
                        c: { ConnectMethod: 2, IsAlive: true } },
    CheckPeerAlive: { defer: true },
    OpenPorts: [80],
    LaunchService: null,
    ChooseApp: "TigerVNC",
    GetHostPrefs: {},
    SetHostPrefs: null,
    ...extra,
  });
  const tip = (page, port) => page.getAttribute(`.tile[data-port="${port}"]`, "title");
  const enabled = (page, port) => page.$eval(`.tile[data-port="${port}"]`, (b) => !b.disabled);

  // A relayed peer: "Unverified" and checking until the reach answer, then
  // "Not reachable" everywhere.
  {
    const { page, problems } = await openPage(sheetAnswers({ OpenPorts: [80, 554] }), sheetStore());
    await page.waitForSelector("tr.peer-row[data-node=b].relayed");
    await page.click("tr[data-node=b] td.name");
    await page.waitForSelector("#sheet");
    assert.equal((await page.textContent("#reach-badge")).trim(), "Unverified");
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "CheckPeerAlive" && c.args[0] === "100.64.0.3"));
    assert.equal(await tip(page, 80), "Checking reachability...");
    await page.evaluate(() => window.__settle("CheckPeerAlive", false));
    await page.waitForFunction(() => document.querySelector('.tile[data-port="80"]').title === "Not reachable");
    assert.equal(await tip(page, 554), "Not reachable");
    assert.equal(await enabled(page, 80), false);
    assert.equal((await page.textContent("#reach-badge")).trim(), "Unverified");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#sheet", { state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  }

  // A direct peer: a port that does not answer, an unknown port, the 4 s
  // launch hold, and the VNC prompt then launch.
  {
    const { page, problems } = await openPage(sheetAnswers(), sheetStore());
    await page.waitForSelector("tr.peer-row[data-node=a].direct");
    await page.click("tr[data-node=a] td.name");
    await page.waitForSelector("#sheet");
    assert.equal((await page.textContent("#reach-badge")).trim(), "Remote");
    const open = await page.evaluate(() => window.__calls.find((c) => c.method === "OpenPorts").args);
    assert.deepEqual(open, ["alpha.acct.palvenor.net", [80, 5900]]);
    await page.waitForFunction(() => document.querySelector('.tile[data-port="5900"]').title === "Not answering from this computer");
    assert.equal(await tip(page, 9999), "9999 · unknown service. Add it under Service Ports in the portal.");
    assert.equal(await enabled(page, 9999), false);
    assert.equal((await page.textContent('.tile[data-port="9999"]')).trim(), "9999");
    assert.equal(await tip(page, 80), "80 · http · Web");
    await page.click('.tile[data-port="80"]');
    await page.waitForFunction(() => document.querySelector('.tile[data-port="80"]').disabled);
    const launched = await page.evaluate(() => window.__calls.filter((c) => c.method === "LaunchService").map((c) => c.args));
    assert.deepEqual(launched, [["alpha.acct.palvenor.net", 80, "http"]]);
    assert.ok(await page.$('.tile[data-port="80"] .spin'));
    await page.clock.runFor(3900);
    assert.equal(await enabled(page, 80), false);
    await page.clock.runFor(200);
    await page.waitForFunction(() => !document.querySelector('.tile[data-port="80"]').disabled);
    await page.close();

    // Now with port 5900 answering: the muted VNC tile asks for an app first.
    const second = await openPage(sheetAnswers({ OpenPorts: [80, 5900] }), sheetStore());
    const p2 = second.page;
    await p2.waitForSelector("tr.peer-row[data-node=a].direct");
    await p2.click("tr[data-node=a] td.name");
    await p2.waitForFunction(() => document.querySelector('.tile[data-port="5900"]')?.title === "No app associated · Choose...");
    assert.ok(await p2.$eval('.tile[data-port="5900"]', (b) => b.classList.contains("muted")));
    await p2.click('.tile[data-port="5900"]');
    await p2.waitForSelector("#app-prompt");
    assert.equal(await p2.textContent("#app-prompt h4"), "Choose an app for VNC");
    assert.match(await p2.textContent("#app-prompt p"), /^Nothing on this computer opens vnc:\/\/ links\. Install a VNC viewer/);
    await p2.click("#choose-app");
    await p2.waitForSelector("#app-prompt", { state: "detached" });
    await p2.waitForFunction(() => window.__calls.some((c) => c.method === "LaunchService" && c.args[1] === 5900));
    const chose = await p2.evaluate(() => window.__calls.filter((c) => c.method === "ChooseApp").map((c) => c.args));
    assert.deepEqual(chose, [["vnc"]]);
    assert.deepEqual(problems.concat(second.problems), []);
    await p2.close();
  }

  // The camera dialog: the stored path opens in manual entry; "did not
  // answer" keeps the password, "rejected the login" forgets it.
  {
    const answers = sheetAnswers({
      OpenPorts: [80, 554],
      RTSPAvailable: true,
      GetHostPrefs: { CameraUser: "admin", StreamPort: 8554, StreamPath: "/live" },
      CameraPassword: "s3cret",
      RTSPCheck: { reject: "the camera did not answer RTSP on port 8554" },
      ForgetCameraPassword: null,
    });
    const { page, problems } = await openPage(answers, sheetStore());
    await page.waitForSelector("tr.peer-row[data-node=b].relayed");
    await page.click("tr[data-node=b] td.name");
    await page.evaluate(() => window.__settle("CheckPeerAlive", true));
    await page.waitForFunction(() => !document.querySelector('.tile[data-port="554"]').disabled);
    assert.equal((await page.textContent("#reach-badge")).trim(), "Remote");
    await page.click('.tile[data-port="554"]');
    await page.waitForSelector("#camera-dialog");
    assert.equal(await page.inputValue("#camera-path"), "/live");
    assert.equal(await page.inputValue("#camera-password"), "s3cret");
    await page.waitForFunction(() => document.activeElement?.id === "camera-password");
    assert.equal((await page.textContent("#camera-action")).trim(), "Open");
    assert.equal(await page.textContent("#camera-url"), "rtsp://admin:****@beta.acct.palvenor.net:8554/live");
    await page.click("#camera-action");
    await page.waitForSelector("#camera-error");
    assert.equal(await page.textContent("#camera-error"), "the camera did not answer RTSP on port 8554");
    assert.equal(await page.inputValue("#camera-password"), "s3cret");
    assert.equal(await count(page, "ForgetCameraPassword"), 0);
    const check = await page.evaluate(() => window.__calls.find((c) => c.method === "RTSPCheck").args);
    assert.deepEqual(check, ["beta.acct.palvenor.net", 8554, "/live", "admin", "s3cret"]);

    await page.evaluate(() => (window.__answers.RTSPCheck = { reject: "Error: the camera rejected the login" }));
    await page.click("#camera-action");
    await page.waitForFunction(() => document.querySelector("#camera-error")?.textContent === "the camera rejected the login");
    assert.equal(await page.inputValue("#camera-password"), "");
    assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c.method === "ForgetCameraPassword").map((c) => c.args)),
                     [["beta.acct.palvenor.net"]]);
    // Escape closes the dialog first, then the sheet.
    await page.keyboard.press("Escape");
    await page.waitForSelector("#camera-dialog", { state: "detached" });
    assert.ok(await page.$("#sheet"));
    assert.deepEqual(problems, []);
    await page.close();
  }

  // The connect dialog: the stored user and mode, blanks keep the buttons
  // disabled, Enter opens SFTP and the choice is saved.
  {
    const answers = sheetAnswers({
      OpenPorts: [22],
      GetHostPrefs: { SSHUser: "root", SSHMode: "sftp" },
      SFTPAvailable: true,
      LaunchSFTP: null,
    });
    const { page, problems } = await openPage(answers, sheetStore());
    await page.waitForSelector("tr.peer-row[data-node=c].local");
    await page.click("tr[data-node=c] td.name");
    await page.waitForFunction(() => document.querySelector('.tile[data-port="22"]') && !document.querySelector('.tile[data-port="22"]').disabled);
    assert.equal((await page.textContent("#reach-badge")).trim(), "Local");
    await page.click('.tile[data-port="22"]');
    await page.waitForSelector("#connect-dialog");
    assert.equal(await page.inputValue("#connect-user"), "root");
    await page.waitForFunction(() => document.activeElement?.id === "connect-user");
    assert.ok(await page.$eval("#btn-sftp", (b) => b.classList.contains("primary")));
    await page.fill("#connect-user", "   ");
    assert.ok(await page.$eval("#btn-sftp", (b) => b.disabled));
    assert.ok(await page.$eval("#btn-ssh", (b) => b.disabled));
    await page.fill("#connect-user", " ops ");
    await page.press("#connect-user", "Enter");
    await page.waitForSelector("#connect-dialog", { state: "detached" });
    assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c.method === "LaunchSFTP").map((c) => c.args)),
                     [["gamma.acct.palvenor.net", "ops", 22]]);
    const saved = await page.evaluate(() => window.__calls.filter((c) => c.method === "SetHostPrefs").map((c) => c.args));
    assert.deepEqual(saved, [["gamma.acct.palvenor.net", { SSHUser: "ops", SSHMode: "sftp" }]]);
    assert.deepEqual(problems, []);
    await page.close();
  }

  // Keyboard, icons, the filter menu, search by tunnel address and the
  // sheet's words for this device.
  {
    const answers = baseAnswers();
    answers.GetLocalVDevs = [{ Name: "nas", Description: "Attic NAS", SecureIP: "100.64.0.9" }];
    const { page, problems } = await openPage(answers);
    await page.waitForSelector("tr.peer-row[data-node=b]");
    // Kinds and marks are drawn with the shell's icon set, not text glyphs.
    const icon = (sel, name) => page.$eval(sel, (el, n) => el.querySelector("svg.bi-" + n) !== null, name);
    for (const [sel, name] of [
      ["tr[data-node=a] td:first-child", "laptop"],
      ["tr[data-node=b] td:first-child", "hdd-network"],
      ["#this-device .device-icon", "laptop"],
      ["#bell", "bell-fill"],
      ["tr[data-node=b] td.reach", "relay-bounce"],
    ])
      assert.ok(await icon(sel, name), `${sel} draws ${name}`);
    assert.equal(await page.$eval("#bell", (a) => getComputedStyle(a, "::before").content), "none");

    // The status menu shows all seven entries, none hidden by the table's scroll box.
    await page.click("#status-filter");
    const hits = await page.$$eval("#status-menu li button", (bs) =>
      bs.map((b) => {
        const r = b.getBoundingClientRect();
        return b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      }),
    );
    assert.deepEqual(hits, [true, true, true, true, true, true, true]);
    await page.click("#status-menu >> text=All");

    // The tunnel address finds the device.
    await page.fill("#search", "100.64.0.4");
    await page.waitForFunction(() => [...document.querySelectorAll("tr.peer-row")].map((r) => r.dataset.node).join() === "c");
    await page.fill("#search", "");

    // Enter on each clickable cell opens the sheet as a click does.
    const opened = () => page.evaluate(() => window.__opened.length);
    const enter = async (sel, host) => {
      const before = await opened();
      await page.focus(sel);
      await page.keyboard.press("Enter");
      await page.waitForFunction((n) => window.__opened.length === n + 1, before);
      assert.equal((await page.evaluate(() => window.__opened.at(-1))).host, host, sel);
      await page.click("button.close");
    };
    await page.click("#self-badge");
    await page.waitForSelector("tr.self-row");
    await page.click("tr[data-node=b] .badge");
    await page.waitForSelector("tr.vdev-row:not(.local-vdev)");
    for (const [sel, host] of [
      ["tr[data-node=a] td:first-child", "alpha.acct.palvenor.net"],
      ["tr[data-node=a] td.dns", "alpha.acct.palvenor.net"],
      ["tr.self-row td:nth-child(1)", "desk.acct.palvenor.net"],
      ["tr.self-row td:nth-child(2)", "desk.acct.palvenor.net"],
      ["tr.self-row td:nth-child(3)", "desk.acct.palvenor.net"],
      ["tr.local-vdev td:nth-child(3)", "nas.desk.acct.palvenor.net"],
      ["tr.vdev-row:not(.local-vdev) td:nth-child(2)", "cam.beta.acct.palvenor.net"],
      ["tr.vdev-row:not(.local-vdev) td:nth-child(3)", "cam.beta.acct.palvenor.net"],
    ])
      await enter(sel, host);

    // This device's sheet does not call it remote; copying shows the check mark.
    await page.click("#this-device .device-icon");
    await page.waitForSelector("#reach-badge");
    assert.equal((await page.textContent("#reach-badge")).trim(), "This Device");
    await page.click("#copy-name");
    await page.waitForFunction(() => document.querySelector("#copy-name")?.textContent.trim() === "Copied");
    assert.ok(await icon("#copy-name", "check"));
    assert.ok(await icon("#copy-ip", "clipboard"));
    assert.deepEqual(problems, []);
    await page.close();
  }

  console.log("status page test: ok");
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser.close();
  await rm(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
