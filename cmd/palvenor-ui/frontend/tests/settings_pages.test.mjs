// The about, alerts, alert webhooks, settings and default apps pages.
import assert from "node:assert/strict";
import { openPage, origin, realAnswers, run } from "./harness.mjs";

const h = await openPage({ clock: true });
const { page } = h;
const banner = "[data-banner]";

const listURLs = () => page.$$eval("#wh-list tr.wh-row td:nth-child(2)", (tds) => tds.map((t) => t.textContent));

await run("settings pages test", h, [
  ["webhooks: keys are masked in the list; the form uses a password field", async () => {
    await page.goto(`${origin}/alerts-webhook?back=settings`);
    await h.untilText("#title", /^Palvenor Alerts Config$/);
    await h.until(() => document.querySelectorAll("#wh-list tr.wh-row").length === 1);
    assert.equal(await h.text("#wh-list tr.wh-row td.key"), "••••9876");
    assert.doesNotMatch(await h.text("#wh-list"), /sekret/);
    assert.equal(await page.isChecked("#wh-enabled"), true);
    await page.click("#wh-list tr.wh-row td:nth-child(2)");
    assert.equal(await page.getAttribute("#wh-key", "type"), "password");
    assert.equal(await page.inputValue("#wh-key"), "sekret-key-9876");
    assert.equal(await h.text("#wh-submit"), "Save");
    await page.click("#wh-cancel");
    assert.equal(await page.inputValue("#wh-url"), "");
    assert.equal(await h.text("#wh-submit"), "Add");
  }],
  ["webhooks: ftp refused, types required", async () => {
    await page.fill("#wh-types", "Client");
    await page.fill("#wh-url", "ftp://hooks.example.com/x");
    await page.press("#wh-url", "Enter");
    await h.untilText(banner, /^Webhook URL must start with http:\/\/ or https:\/\/$/);
    await page.fill("#wh-types", "  ");
    await page.fill("#wh-url", "https://hooks.example.com/b");
    assert.ok(await page.isDisabled("#wh-submit"));
    await page.press("#wh-url", "Enter");
    await h.untilText(banner, /^Device Type\(s\) is required\. The webhook receives nothing without it$/);
    assert.equal((await h.calls("UpdateAlerts")).length, 0);
  }],
  ["webhooks: a good add saves the whole copy; a failed one restores the list", async () => {
    await h.answer("UpdateAlerts", { value: null });
    await page.fill("#wh-types", " Client, Kevo ");
    await page.fill("#wh-key", " k2 ");
    await page.click("#wh-submit");
    await h.until(() => window.__calls.some((c) => c.method === "UpdateAlerts"));
    assert.deepEqual((await h.calls("UpdateAlerts"))[0].args, [{
      Enabled: true,
      Webhooks: [
        { URL: "https://hooks.example.com/a", Types: "Client", APIKey: "sekret-key-9876" },
        { URL: "https://hooks.example.com/b", Types: "Client, Kevo", APIKey: "k2" },
      ],
    }]);
    await h.until(() => document.querySelector("#wh-url").value === "");
    assert.deepEqual(await listURLs(), ["https://hooks.example.com/a", "https://hooks.example.com/b"]);

    await h.answer("UpdateAlerts", { error: "disk full" });
    await page.fill("#wh-types", "Client");
    await page.fill("#wh-url", "https://hooks.example.com/c");
    await page.click("#wh-submit");
    await h.untilText(banner, /^disk full$/);
    assert.deepEqual(await listURLs(), ["https://hooks.example.com/a", "https://hooks.example.com/b"]);
    assert.equal(await page.inputValue("#wh-url"), "https://hooks.example.com/c", "the form keeps the input");
  }],
  ["webhooks: delete asks first; a failed delete restores the list", async () => {
    await page.locator("#wh-list tr.wh-row button.remove").first().click();
    assert.equal(await h.text(".dialog h2"), "Delete Webhook");
    assert.equal(await h.text(".dialog-message"), "Are you sure you want to remove 'https://hooks.example.com/a' for Client? Those alerts will no longer be sent there.");
    assert.equal(await h.text(".dialog button.confirm"), "Delete");
    assert.ok(await page.locator(".dialog button.confirm.dangerous").count());
    await page.click(".dialog button.confirm");
    await h.untilText(banner, /^disk full$/);
    assert.deepEqual(await listURLs(), ["https://hooks.example.com/a", "https://hooks.example.com/b"]);
    await h.answer("UpdateAlerts", { value: null });
    for (let i = 0; i < 2; i++) {
      await page.locator("#wh-list tr.wh-row button.remove").first().click();
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".dialog").count(), 0, "Escape cancels");
      await page.locator("#wh-list tr.wh-row button.remove").first().click();
      await page.click(".dialog button.confirm");
      await h.until((n) => document.querySelectorAll("#wh-list tr.wh-row").length === n, 1 - i);
    }
    assert.equal(await h.text("#wh-list .empty"), "No webhooks configured. Add one above to get started.");
  }],
  ["webhooks: a failed switch turns back", async () => {
    await h.answer("UpdateAlerts", { error: "nope" });
    await page.click("#wh-enabled");
    await h.untilText(banner, /^nope$/);
    assert.equal(await page.isChecked("#wh-enabled"), true);
  }],
  ["about: the facts, and an upgrade that never finishes ends after 5 minutes", async () => {
    await page.evaluate(() => Object.assign(window.__answers.GetAgentState.value.Config, { UpgradeAvailable: true, UpgradeVersion: "1.4.0", UpgradeBuild: "270101.1" }));
    await h.emit("dataUpdated", null);
    await h.answer("StartUpgrade", { value: null });
    await h.nav("/about");
    await h.untilText("#title", /^About Palvenor$/);
    await h.untilText("#upgrade-row", /^Upgrade available: v1\.4\.0 b270101\.1/);
    const cells = await page.$$eval("#about-table td", (tds) => tds.map((t) => t.textContent.trim()));
    assert.deepEqual(cells.slice(0, 12), ["Version", "1.3.3", "Build", "261217.2100", "Username", "ann@example.com", "Account", "acct1", "Secure IP", "100.64.0.1", "Endpoint", "192.168.1.5:51820"]);
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.click("#upgrade-row button");
    await h.untilText(".banner.loading", /^Upgrading\. Palvenor will restart automatically when done\.$/);
    await page.clock.runFor(299999);
    await h.untilText(".banner.loading", /Upgrading/);
    await page.clock.runFor(1);
    await h.untilText("#about-error", /^Upgrade still running\. Check 'palvenor log' for status\.$/);
    assert.equal(await page.getAttribute("#about-error", "title"), "Click to dismiss");
    await page.click("#about-error");
    await h.untilText("#upgrade-row", /Upgrade available/);
    await h.answer("StartUpgrade", { error: "" });
    await page.click("#upgrade-row button");
    await h.untilText("#about-error", /^Upgrade failed$/);
    await page.clock.resume();
  }],
  ["alerts: rows as text, refreshed every 5 s, cleared", async () => {
    await h.answer("GetAlerts", {
      value: {
        Alerts: [
          { Event: 1, RemoteName: "<img src=x onerror=alert(1)>", CreatedAgo: "2m", Created: "2026-12-18T01:02:03Z" },
          { Event: 2, RemoteName: "beta", CreatedAgo: "" },
        ],
        RecentCount: 2,
      },
    });
    await h.answer("ClearAlerts", { value: true });
    await h.nav("/alerts");
    await h.until(() => document.querySelectorAll("#alerts-table tbody tr").length === 2);
    const rows = await page.$$eval("#alerts-table tbody tr", (trs) => trs.map((tr) => [...tr.querySelectorAll("td")].map((t) => t.textContent.trim())));
    assert.deepEqual(rows, [["", "<img src=x onerror=alert(1)>", "connected", "2m"], ["", "beta", "disconnected", "-"]]);
    assert.equal(await page.locator("#alerts-table tbody svg.offline").count(), 1);
    assert.match(await page.getAttribute("#alerts-table tbody tr td:last-child", "title"), /^26-12-18 \d\d:\d\d:03$/);
    const before = (await h.calls("GetAlerts")).length;
    await page.clock.runFor(5000);
    await h.until((n) => window.__calls.filter((c) => c.method === "GetAlerts").length > n, before);
    await page.click("#clear-alerts");
    await h.until(() => document.querySelectorAll("#alerts-table tbody tr").length === 0);
    assert.equal(await page.locator("#clear-alerts").count(), 0);
  }],
  ["settings: counts, actions and doors", async () => {
    await h.answer("GetLocalVDevs", { value: [{ Name: "a" }, { Name: "b" }] });
    await h.answer("GetRoutes", { value: { Routes: { enabled: false, gateway: "", routes: [{ dest: "10.0.0.0/8" }] } } });
    await h.nav("/settings");
    await h.untilText("#vdev-count", /^2$/);
    await h.untilText("#route-count", /^1$/);
    assert.equal(await h.text("#access-indicator"), "on");
    await h.clearCalls();
    await page.click("#tunnel-switch");
    await page.click("#autostart");
    await h.until(() => window.__calls.filter((c) => c.method === "GoAction").length === 2);
    assert.deepEqual((await h.calls("GoAction")).map((c) => c.args[0]), ["tunnelstop", "autostartoff"]);
    await page.click("#open-portal");
    assert.equal(await page.evaluate(() => window.__opened.at(-1)), "https://app.palvenor.net");
    await page.evaluate(() => (window.__answers.GetAgentState.value.AppState = { agent: "Stopped" }));
    await h.emit("dataUpdated", null);
    await h.until(() => document.querySelector("#setup-access").disabled);
    for (const id of ["#setup-devices", "#setup-gateways", "#setup-alerts", "#tunnel-switch", "#autostart"]) assert.ok(await page.isDisabled(id), id);
    assert.ok(!(await page.isDisabled("#setup-apps")));
    await page.click("#setup-apps");
    await h.untilPath("/apps");
    assert.equal(new URL(page.url()).search, "?back=settings");
  }],
  ["settings: a refused switch goes back at once and says what to do", async () => {
    await h.answer("GoAction", (await realAnswers()).GoActionRefused);
    await page.evaluate(() => (window.__answers.GetAgentState.value.AppState = { agent: "Running", tunnel: "Running" }));
    await h.emit("dataUpdated", null);
    await h.nav("/settings");
    await h.untilText("#title", /^Palvenor Settings$/);
    await h.until(() => !document.querySelector("#tunnel-switch").disabled);
    await h.expectErrors(true);
    for (const id of ["#tunnel-switch", "#autostart"]) {
      const before = await page.isChecked(id);
      await page.click(id);
      await h.untilText("[data-banner=error]", /Join the group palvenor/);
      assert.equal(await page.isChecked(id), before, `${id} is back where it was`);
      assert.doesNotMatch(await h.text("[data-banner=error]"), /sudo/);
    }
    await h.expectErrors(false);
    await h.answer("GoAction", { value: "" });
  }],
  ["settings: a failed read of the routes shows the failure, not a count", async () => {
    await h.answer("GetRoutes", { value: { error: "agent not reachable" } });
    await h.nav("/logs");
    await h.nav("/settings");
    await h.untilText("[data-banner=error]", /^Could not read the routes: agent not reachable$/);
    assert.equal(await page.locator("#route-count").count(), 0);
    await h.answer("GetRoutes", { value: { Routes: { enabled: false, gateway: "", routes: [] } } });
  }],
  ["apps: rows, choose with an error, reset", async () => {
    await h.answer("GetServiceApps", {
      value: [
        { Scheme: "http", Name: "Firefox", Path: "firefox.desktop", Source: "system" },
        { Scheme: "ftp", Name: "File manager", Path: "", Source: "builtin" },
        { Scheme: "vnc", Name: "", Path: "", Source: "" },
        { Scheme: "rtsp", Name: "<i>mpv</i>", Path: "/usr/bin/mpv", Source: "chosen" },
      ],
    });
    await h.answer("ChooseApp", { error: "Error:   no app can be chosen for smb://" });
    await h.answer("ResetChosenApp", { value: null });
    await h.nav("/settings");
    await h.untilText("#title", /^Palvenor Settings$/);
    await h.nav("/apps?back=settings");
    await h.untilText("#title", /^Default Apps$/);
    await h.until(() => document.querySelectorAll("#apps-table tbody tr").length === 4);
    const rows = await page.$$eval("#apps-table tbody tr", (trs) => trs.map((tr) => [...tr.querySelectorAll("td")].map((t) => t.textContent.trim())));
    assert.deepEqual(rows, [
      ["Web pages", "http(s)://", "Firefox", "Change"],
      ["FTP file transfer", "ftp://", "File manager", "Change"],
      ["VNC remote screen", "vnc://", "no app", "Choose"],
      ["Camera streams", "rtsp://", "<i>mpv</i>", "Reset Change"],
    ]);
    assert.equal(await page.getAttribute('#apps-table tr[data-scheme="rtsp"] td:nth-child(3)', "title"), "/usr/bin/mpv");
    const loads = (await h.calls("GetServiceApps")).length;
    await page.click('#apps-table tr[data-scheme="vnc"] button.choose');
    await h.untilText("#apps-error", /^no app can be chosen for smb:\/\/$/);
    await h.until((n) => window.__calls.filter((c) => c.method === "GetServiceApps").length > n, loads);
    await page.click('#apps-table tr[data-scheme="rtsp"] button.reset');
    await h.until(() => window.__calls.some((c) => c.method === "ResetChosenApp"));
    assert.deepEqual((await h.calls("ResetChosenApp"))[0].args, ["rtsp"]);
    await page.click("#back");
    await h.untilPath("/settings");
  }],
]);
