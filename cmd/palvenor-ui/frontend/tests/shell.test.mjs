// The shell in headless chromium with a stand-in bridge: routes, the error
// page, the back chevron, the menu's logout, the login page and the logs
// page; outside texts stay text and the page's policy is never violated.
import assert from "node:assert/strict";
import { openPage, origin, run } from "./harness.mjs";

const h = await openPage({ clock: true });
const { page } = h;

async function setAgent(patch) {
  await page.evaluate((p) => {
    const a = window.__answers.GetAgentState.value;
    Object.assign(a, p);
  }, patch);
  await h.emit("dataUpdated", null);
}

await run("shell test", h, [
  ["the root goes to /status while logged in; outside texts are text", async () => {
    await page.goto(`${origin}/`);
    await h.untilPath("/status");
    await h.untilText("#peers", /onerror/);
    assert.match(await h.text("#peers"), /<img src=x onerror=alert\(1\)>/);
    assert.equal(await page.locator("#peers img").count(), 0);
    assert.equal(await h.text("#title"), "Palvenor Status");
    const calls = await h.calls();
    assert.ok(calls.some((c) => c.method === "OnVisibilityChange" && c.args[0] === true), "visibility reported");
    assert.ok(calls.some((c) => c.method === "CheckAuthentication"), "login check ran");
  }],
  ["a hidden page is reported to the program, and a visible one again", async () => {
    await h.clearCalls();
    for (const [state, visible] of [["hidden", false], ["visible", true]]) {
      await page.evaluate((st) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => st });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
      await h.until((v) => window.__calls.some((c) => c.method === "OnVisibilityChange" && c.args[0] === v), visible);
    }
    assert.deepEqual((await h.calls("OnVisibilityChange")).map((c) => c.args[0]), [false, true]);
  }],
  ["dataUpdated pulls the agent state again", async () => {
    const before = (await h.calls("GetAgentState")).length;
    await h.emit("dataUpdated", null);
    await h.until((n) => window.__calls.filter((c) => c.method === "GetAgentState").length === n + 1, before);
  }],
  ["the root goes to /login while logged out; a failed check counts as logged out", async () => {
    await h.answer("CheckAuthentication", { value: false });
    await h.nav("/");
    await h.untilPath("/login");
    await h.expectErrors(true);
    await h.answer("CheckAuthentication", { error: "agent down" });
    await h.nav("/settings");
    await h.untilPath("/login");
    await h.expectErrors(false);
    await h.answer("CheckAuthentication", { value: true });
  }],
  ["an unknown route shows the error page", async () => {
    await h.nav("/nowhere");
    await h.untilText("#error-status", /404/);
    assert.match(await h.text("#error-message"), /nowhere/);
  }],
  ["the back chevron follows ?back= and else goes to the root", async () => {
    await h.nav("/gateways?back=settings");
    await h.untilText("#title", /^Network Gateways$/);
    await page.click("#back");
    await h.untilPath("/settings");
    await h.untilText("#title", /^Palvenor Settings$/);
    await h.nav("/logs");
    await h.untilText("#title", /^Palvenor Agent Log$/);
    await page.click("#back");
    await h.untilPath("/status");
    assert.equal(await page.locator("#back").count(), 0, "no chevron on the status page");
  }],
  ["the menu opens pages and the help page in the browser", async () => {
    await page.click("#menu-button");
    await page.click("#menu >> text=About");
    await h.untilPath("/about");
    await h.nav("/status");
    await page.click("#menu-button");
    await page.click("#menu >> text=Help");
    assert.deepEqual(await page.evaluate(() => window.__opened), ["https://palvenor.net/help"]);
    assert.equal(await page.locator("#menu").count(), 0, "choosing an entry closes the menu");
  }],
  ["logout reaches /login even when the call is rejected", async () => {
    await h.answer("GoAction", { error: "The Palvenor agent is not running. Please start the agent to make changes." });
    await h.expectErrors(true);
    await page.click("#menu-button");
    await page.click("#menu >> text=Logout");
    await h.untilPath("/login");
    await h.untilText("#title", /^Palvenor Login$/);
    assert.deepEqual((await h.calls("GoAction")).at(-1).args, ["logout"]);
    await h.expectErrors(false);
    await h.answer("GoAction", { value: "" });
  }],
  ["authStateChanged false goes to /login", async () => {
    await h.nav("/about");
    await h.untilPath("/about");
    await h.emit("authStateChanged", false);
    await h.untilPath("/login");
  }],
  ["login is disabled while the agent is stopped, enabled on the next dataUpdated", async () => {
    await setAgent({ Authenticated: false, AppState: { agent: "Stopped" } });
    await h.untilText("#agent-warning", /The Palvenor agent is not running\. Start the agent to log in\./);
    for (const s of ["#username", "#password", "#eye", "#login"]) assert.ok(await page.isDisabled(s), s);
    await setAgent({ AppState: { agent: "Running" } });
    await h.until(() => !document.querySelector("#login").disabled);
    assert.equal(await page.locator("#agent-warning").count(), 0);
    assert.equal(await h.text("#version"), "· v1.3.3 · b261217.2100");
  }],
  ["the eye button shows the password", async () => {
    assert.equal(await page.getAttribute("#password", "type"), "password");
    assert.equal(await page.getAttribute("#eye", "aria-label"), "Show password");
    await page.click("#eye");
    assert.equal(await page.getAttribute("#password", "type"), "text");
    assert.equal(await page.getAttribute("#eye", "aria-label"), "Hide password");
    assert.equal(await page.locator("#eye svg.bi-eye-slash path").count() > 0, true);
    await page.click("#eye");
  }],
  ["the three login error texts", async () => {
    await page.fill("#username", "ann");
    await page.fill("#password", "pw");
    const table = [
      [{ value: { Authenticated: false, Error: "login failed" } }, "Login failed. Check your credentials and try again."],
      [{ value: { Error: "dial timeout" } }, "Could not connect. Try again later."],
      [{ error: "broken" }, "An unexpected error occurred."],
    ];
    await h.expectErrors(true);
    for (const [reply, want] of table) {
      await h.answer("GoLogin", reply);
      await page.click("#login");
      await h.until((w) => document.querySelector("#login-error")?.textContent?.trim() === w, want, want);
    }
    await h.expectErrors(false);
    assert.deepEqual((await h.calls("GoLogin")).at(-1).args, [{ username: "ann", password: "pw" }]);
  }],
  ["a 600 ms press on the version line opens the server field", async () => {
    await setAgent({ Config: { ...(await page.evaluate(() => window.__answers.GetAgentState.value.Config)), ConfigServer: "https://stg-dev.palvenor.net" } });
    await h.untilText("#server-note", /stg-dev\.palvenor\.net/);
    assert.equal(await page.getAttribute("#server-note", "title"), "Development Server");
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const box = await page.locator("#version").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    // A shorter press does nothing.
    await page.mouse.down();
    await page.clock.runFor(300);
    await page.mouse.up();
    await page.clock.runFor(1000);
    assert.equal(await page.locator("#server").count(), 0);
    await page.mouse.down();
    await page.clock.runFor(599);
    assert.equal(await page.locator("#server").count(), 0);
    await page.clock.runFor(1);
    await page.mouse.up();
    await h.until(() => document.querySelector("#server") !== null);
    assert.equal(await page.inputValue("#server"), "stg-dev");
    await page.clock.resume();
    await h.answer("SetConfigServer", { value: { ConfigServer: "https://dev2.palvenor.net" } });
    await page.fill("#server", "  dev2 ");
    await page.press("#server", "Enter");
    await h.until(() => document.querySelector("#server").value === "dev2");
    assert.deepEqual((await h.calls("SetConfigServer"))[0].args, ["dev2"]);
    await h.untilText("#server-note", /dev2\.palvenor\.net/);
  }],
  ["production servers show no note", async () => {
    for (const server of ["", "https://app.palvenor.net", "https://api7.palvenor.net"]) {
      await page.evaluate((s) => (window.__answers.GetAgentState.value.Config.ConfigServer = s), server);
      await h.emit("dataUpdated", null);
      await h.until(() => document.querySelector("#server-note") === null, null, "no note for " + server);
    }
  }],
  ["a good login goes to /status", async () => {
    await h.answer("GoLogin", { value: { Authenticated: true } });
    await page.click("#login");
    await h.untilPath("/status");
  }],
  ["logs: level from the daemon, level changes, logupdate replaces the text", async () => {
    await h.answer("GetLogLevel", { value: "warning" });
    await h.answer("LoadLog", { value: ["first line", "second line"] });
    await h.nav("/logs");
    await h.untilText("#log", /second line/);
    assert.equal(await h.text("#log"), "first line\nsecond line");
    assert.equal(await h.text("#log-source"), "/var/log/palvenor.log");
    await h.untilText("#level", /warning/);
    await page.click("#level");
    assert.equal(await page.locator("#levels button").count(), 5);
    // The list holds the daemon's own words, so its answer is marked.
    assert.deepEqual(await page.locator("#levels button").allTextContents(), ["error", "warning", "info", "debug", "trace"]);
    assert.equal(await h.text("#levels button.current"), "warning");
    await h.answer("SetLogLevel", { value: "debug" });
    await page.click("#levels >> text=debug");
    await h.untilText("#level", /debug/);
    assert.equal(await page.locator("#levels").count(), 0, "the list closes");
    await page.click("#level");
    assert.equal(await h.text("#levels button.current"), "debug");
    await h.answer("SetLogLevel", { value: "" });
    await page.click("#levels >> text=trace");
    await h.until(() => document.querySelector("#levels") === null);
    assert.match(await h.text("#level"), /debug/, "an empty answer keeps the level");
    assert.deepEqual((await h.calls("SetLogLevel")).map((c) => c.args[0]), ["debug", "trace"]);
    await page.click("#level");
    await page.click("#log");
    assert.equal(await page.locator("#levels").count(), 0, "a click elsewhere closes the list");

    await h.emit("logupdate", ["09:00:00.000Z [I] ui - <b>one</b>", "two \u2028 ü"]);
    await h.untilText("#log", /two/);
    assert.equal(await h.text("#log"), "09:00:00.000Z [I] ui - <b>one</b>\ntwo \u2028 ü");
    assert.equal(await page.locator("#log b").count(), 0);
    await page.click("#clear-log");
    assert.equal(await h.text("#log"), "");
    assert.equal((await h.calls("ClearLogBuffer")).length, 1);
  }],
  ["leaving the logs page drops its logupdate subscription", async () => {
    await h.nav("/status");
    await h.untilPath("/status");
    await h.emit("logupdate", ["late"]);
    assert.equal(await page.locator("#log").count(), 0);
  }],
  ["a rejected call reaches the caller", async () => {
    const rejected = await page.evaluate(() =>
      window.webkit.messageHandlers.pv.postMessage(JSON.stringify({ method: "Nope", args: [] })).then(
        () => "resolved",
        (e) => e.message,
      ),
    );
    assert.equal(rejected, 'bridge: unknown method "Nope"');
    // The stand-in reported the call outside the table; that report was the point here.
    const i = h.problems.indexOf('bridge call does not fit the table: unknown method "Nope"');
    assert.ok(i >= 0, "the stand-in reports a call outside the table");
    h.problems.splice(i, 1);
  }],
]);
