// The devices, gateways and scan pages: form rules, gateway choices,
// partial failures and the names the scan page makes up.
import assert from "node:assert/strict";
import { openPage, origin, realAnswers, run } from "./harness.mjs";

const real = await realAnswers();

const h = await openPage({ clock: true });
const { page } = h;

const banner = "[data-banner]";

async function fillDevice(desc, name, target) {
  await page.fill("#vd-description", desc);
  await page.fill("#vd-name", name);
  await page.fill("#vd-target", target);
}

const vendorNames = [
  // [vendor, hostname, onvif, expected name, made up]
  ["Synology Inc.", "", false, "nas1", true],
  ["QNAP Systems", "", false, "nas2", true],
  ["WD Elements", "", false, "nas3", true],
  ["Hikvision Digital Technology", "", false, "camera4", true],
  ["Zhejiang Dahua", "", false, "camera5", true],
  ["Axis Communications", "", false, "camera6", true],
  ["Ubiquiti Networks", "", false, "unifi7", true],
  ["Raspberry Pi Trading", "", false, "pi8", true],
  ["Ring HP combo", "", false, "printer9", true],
  ["Canon Inc.", "", false, "printer10", true],
  ["Brother Industries", "", false, "printer11", true],
  ["Seiko Epson", "", false, "printer12", true],
  ["Sonos, Inc.", "", false, "sonos13", true],
  ["Roku, Inc.", "", false, "roku14", true],
  ["Amazon Technologies", "", false, "echo15", true],
  ["Google, Inc.", "", false, "google16", true],
  ["Apple, Inc.", "", false, "apple17", true],
  ["Ring LLC", "", false, "ring18", true],
  ["Nest Labs", "", false, "nest19", true],
  ["Philips Lighting (Hue)", "", false, "hue20", true],
  ["Samsung Electronics", "", false, "samsung21", true],
  ["LG Electronics", "", false, "lg22", true],
  ["Intel Corporate", "", false, "pc23", true],
  ["Dell Inc.", "", false, "pc24", true],
  ["Lenovo", "", false, "pc25", true],
  ["VMware, Inc.", "", false, "vm26", true],
  ["Espressif Inc.", "", false, "esp27", true],
  ["Acme", "", false, "dev28", true],
  ["Acme", "", true, "camera29", true],
  ["", "<img src=x onerror=alert(1)>", false, "<img src=x onerror=alert(1)>", false],
];

await run("network pages test", h, [
  ["devices: the form rules", async () => {
    await page.goto(`${origin}/devices?back=settings`);
    await h.untilText("#title", /^Virtual Devices$/);
    await h.answer("AddVDev", { value: { Success: true } });
    await h.until(() => document.querySelector("#vd-list .empty") !== null);
    const table = [
      ["", "cam", "1.2.3", "Invalid IP address format"],
      ["", "-cam", "10.0.0.1", "Name must be lowercase alphanumeric with hyphens (max 63 chars)"],
      ["", "a".repeat(64), "10.0.0.1", "Name must be lowercase alphanumeric with hyphens (max 63 chars)"],
    ];
    for (const [d, n, t, want] of table) {
      await fillDevice(d, n, t);
      assert.ok(await page.isDisabled("#vd-save"), `${n} ${t}: button disabled`);
      await page.press("#vd-name", "Enter");
      await h.untilText(banner, new RegExp("^" + want.replace(/[()]/g, "\\$&") + "$"));
    }
    assert.equal((await h.calls("AddVDev")).length, 0);
    await fillDevice("", "", "10.0.0.1");
    await page.press("#vd-target", "Enter");
    await h.until(() => document.querySelector("[data-banner]") === null);
    await fillDevice(" My Cam ", " Cam-1 ", " 300.1.1.1 ");
    assert.ok(!(await page.isDisabled("#vd-save")));
    await page.click("#vd-save");
    await h.until(() => window.__calls.some((c) => c.method === "AddVDev"));
    assert.deepEqual((await h.calls("AddVDev"))[0].args, ["300.1.1.1", "cam-1", "My Cam", ""]);
    await h.until(() => document.querySelector("#vd-name").value === "");
  }],
  ["devices: failures and warnings", async () => {
    const table = [
      [{ value: { Success: false, Error: "" } }, "Failed to add device"],
      [{ value: { Success: false, Error: "Name already taken" } }, "Name already taken"],
      [{ error: "The Palvenor agent is not running. Please start the agent to make changes." }, "The Palvenor agent is not running. Please start the agent to make changes."],
      [{ value: { Success: true, Warning: "Target does not answer ARP" } }, "Target does not answer ARP"],
    ];
    for (const [reply, want] of table) {
      await h.answer("AddVDev", reply);
      await fillDevice("", "nas", "192.168.1.10");
      await page.press("#vd-name", "Enter");
      await h.until((w) => document.querySelector("[data-banner]")?.textContent.trim() === w, want, want);
    }
    assert.equal(await page.getAttribute(banner, "data-banner"), "warning");
  }],
  ["devices: list as text, edit, confirmed delete, reload on daemon events", async () => {
    await h.answer("GetLocalVDevs", {
      value: [
        { Name: "nas", Description: "<b>Movies</b>", SecureIP: "100.64.1.2", TargetIP: "192.168.1.10", MAC: "aa:bb", NotResponding: true },
        { Name: "cam", SecureIP: "", TargetIP: "192.168.1.11" },
      ],
    });
    await h.emit("daemon:vdev_changed", null);
    await h.untilText("#vd-list tbody", /<b>Movies<\/b>/);
    assert.equal(await page.locator("#vd-list b").count(), 0);
    assert.equal(await page.locator('#vd-list [title="Device does not answer"]').count(), 1);
    await page.click("#vd-list >> text=<b>Movies</b>");
    assert.equal(await h.text("#vd-save"), "Save");
    assert.equal(await page.inputValue("#vd-target"), "192.168.1.10");
    await h.answer("UpdateVDev", { value: { Success: true } });
    await page.fill("#vd-name", "nas2");
    await page.click("#vd-save");
    await h.until(() => window.__calls.some((c) => c.method === "UpdateVDev"));
    assert.deepEqual((await h.calls("UpdateVDev"))[0].args, ["nas", "192.168.1.10", "nas2", "<b>Movies</b>", "aa:bb"]);
    await h.until(() => document.querySelector("#vd-save").textContent === "Add");

    await h.answer("RemoveVDev", { value: null });
    await page.locator("#vd-list button.remove").first().click({ force: true });
    assert.equal(await h.text(".dialog h2"), "Delete Device");
    assert.equal(await h.text(".dialog-message"), "Are you sure you want to remove 'nas'? The device will no longer be accessible via its SecureIP.");
    await page.click(".dialog button.cancel");
    assert.equal((await h.calls("RemoveVDev")).length, 0);
    await page.locator("#vd-list button.remove").first().click({ force: true });
    await page.click(".dialog button.confirm");
    await h.until(() => window.__calls.some((c) => c.method === "RemoveVDev"));
    assert.deepEqual((await h.calls("RemoveVDev"))[0].args, ["nas"]);

    const before = (await h.calls("GetLocalVDevs")).length;
    await page.clock.runFor(30000);
    await h.until((n) => window.__calls.filter((c) => c.method === "GetLocalVDevs").length > n, before);
  }],
  ["gateways: relayed gateways cannot be chosen", async () => {
    await h.answer("GetRoutes", { value: { Routes: { enabled: true, routes: [{ dest: "10.9.0.0/16", gateway: "n-a", enabled: true }] } } });
    await h.nav("/gateways?back=settings");
    await h.untilText("#title", /^Network Gateways$/);
    await h.until(() => document.querySelector("#route-dest") !== null);
    await page.click("#route-gateway .select-trigger");
    const options = await page.$$eval("#route-gateway [role=option]", (os) => os.map((o) => [o.textContent, o.disabled]));
    assert.deepEqual(options, [["None", false], ["alpha", false], ["<img src=x onerror=alert(1)> (rly)", true]]);
    await page.click("#route-gateway >> text=alpha");
    assert.equal((await h.text("#route-gateway .select-label")).trim(), "alpha");
  }],
  ["gateways: Failed to add: keeps only the failed destinations", async () => {
    await h.answer("AddRoute", { once: [{ value: { Success: true } }, { value: { Success: false, Error: "bad gateway" } }], value: { Success: true } });
    await page.fill("#route-dest", "10.1.0.0/16, ,10.2.0.0/16");
    await h.expectErrors(true);
    await page.click("#route-add");
    await h.untilText(banner, /^Failed to add: 10\.2\.0\.0\/16$/);
    await h.expectErrors(false);
    assert.deepEqual((await h.calls("AddRoute")).map((c) => c.args), [["10.1.0.0/16", "n-a"], ["10.2.0.0/16", "n-a"]]);
    assert.equal(await page.inputValue("#route-dest"), "10.2.0.0/16");
  }],
  ["gateways: a switch refused for lack of rights goes back and says what to do", async () => {
    await h.answer("SetGateway", real.SetGatewayRefused);
    await h.clearCalls();
    await page.click("#gw-switch");
    await h.untilText(banner, /Join the group palvenor/);
    assert.doesNotMatch(await h.text(banner), /sudo/);
    assert.equal(await page.isChecked("#gw-switch"), false);
  }],
  ["gateways: a refused gateway switch goes back with the daemon's text", async () => {
    await h.answer("SetGateway", { value: { Success: false, Error: "forwarding is off" } });
    await page.click("#gw-switch");
    await h.untilText(banner, /^forwarding is off$/);
    assert.equal(await page.isChecked("#gw-switch"), false);
    assert.deepEqual((await h.calls("SetGateway"))[0].args, [true]);
  }],
  ["gateways: the routes switch hides the form; a route's delete asks first", async () => {
    await h.answer("RemoveRoute", { value: { Success: true } });
    await page.locator(".route-row button[aria-label='Remove route']").click({ force: true });
    assert.equal(await h.text(".dialog-message"), "Are you sure you want to remove the route for '10.9.0.0/16'? This action cannot be undone.");
    await page.click(".dialog button.confirm");
    await h.until(() => window.__calls.some((c) => c.method === "RemoveRoute"));
    await h.answer("UpdateRoutes", { value: null });
    await page.click("#routes-switch");
    await h.until(() => document.querySelector("#route-dest") === null);
    // The switch sends what it changes and nothing it does not know: no
    // "gateway" key, so the stored default gateway stays.
    assert.deepEqual(Object.keys((await h.calls("UpdateRoutes"))[0].args[0]).sort(), ["enabled", "routes"]);
    assert.equal((await h.calls("UpdateRoutes"))[0].args[0].enabled, false);
  }],
  ["gateways: the program's own route record goes back with the switches, unchanged but for them", async () => {
    await h.answer("GetRoutes", real.GetRoutes);
    await h.answer("UpdateRoutes", { value: null });
    await h.nav("/devices");
    await h.nav("/gateways?back=settings");
    await h.until(() => document.querySelector(".route-row") !== null);
    await h.clearCalls();
    await page.locator(".route-row input[type=checkbox]").click();
    await h.until(() => window.__calls.some((c) => c.method === "UpdateRoutes"));
    const sent = (await h.calls("UpdateRoutes"))[0].args[0];
    const stored = real.GetRoutes.value.Routes;
    assert.deepEqual(sent.routes, stored.routes.map((r) => ({ ...r, enabled: !r.enabled })));
    assert.equal(sent.enabled, stored.enabled);
  }],
  ["gateways: a failed read of the routes shows the failure and changes nothing", async () => {
    await h.answer("GetRoutes", real.GetRoutesFailed);
    await h.expectErrors(true);
    await h.nav("/devices");
    await h.nav("/gateways?back=settings");
    await h.untilText(banner, new RegExp("^Could not read the routes: " + real.GetRoutesFailed.value.error + "$"));
    assert.ok(await page.isDisabled("#routes-switch"), "the routing switch cannot store a list the page never read");
    await h.clearCalls();
    await page.click("#routes-switch", { force: true });
    await page.clock.runFor(100);
    assert.equal((await h.calls("UpdateRoutes")).length, 0);
    await h.expectErrors(false);
    await h.answer("GetRoutes", { value: { Routes: { enabled: false, gateway: "", routes: [] } } });
  }],
  ["scan: names made up from vendors, host names as text", async () => {
    const devices = vendorNames.map(([Vendor, Hostname, IsOnvif], i) => ({ IP: `10.0.1.${i + 1}`, Vendor, Hostname, IsOnvif, MAC: `m${i + 1}` }));
    const answer = { value: { Success: true, Devices: devices, Subnet: "10.0.1.0/24" } };
    await h.answer("ScanNetwork", { ...answer, hold: true });
    await h.nav("/scan");
    await h.untilText("#title", /^Network Scan$/);
    await h.untilText(".banner.loading", /^Scanning network\.\.\.$/);
    assert.equal(await h.text("#rescan"), "Scanning...");
    assert.ok(await page.isDisabled("#rescan"));
    await h.until(() => "ScanNetwork" in window.__held);
    assert.ok(await h.release("ScanNetwork"));
    await h.until((n) => document.querySelectorAll("#scan-list tbody tr").length === n, devices.length);
    const shown = await page.$$eval("#scan-list tbody tr td.name", (tds) => tds.map((td) => [td.textContent, td.classList.contains("made-up")]));
    assert.deepEqual(shown, vendorNames.map((v) => [v[3], v[4]]));
    assert.equal(await page.locator("#scan-list img").count(), 0);
    assert.deepEqual((await h.calls("ScanNetwork"))[0].args, [""]);
    // A rescan names the subnet of the previous one; a failed one says so.
    await h.answer("ScanNetwork", { value: { Success: false, Error: "" }, hold: true });
    await page.click("#rescan");
    await h.untilText(".banner.loading", /^Scanning 10\.0\.1\.0\/24\.\.\.$/);
    await h.until(() => "ScanNetwork" in window.__held);
    await h.release("ScanNetwork");
    await h.untilText(banner, /^Scan failed$/);
    assert.equal(await h.text("#scan-list .empty"), "No devices found on network");
    await h.answer("ScanNetwork", answer);
    await page.click("#rescan");
    await h.until((n) => document.querySelectorAll("#scan-list tbody tr").length === n, devices.length);
  }],
  ["scan: the select-all box", async () => {
    await page.check('#scan-list tr[data-ip="10.0.1.2"] input');
    assert.equal(await page.evaluate(() => document.querySelector("#select-all").indeterminate), true);
    await page.click("#select-all");
    assert.equal(await h.text("#scan-add"), `Add (${vendorNames.length})`);
    await page.click("#select-all");
    assert.equal(await h.text("#scan-add"), "Add (0)");
    assert.ok(await page.isDisabled("#scan-add"));
  }],
  ["scan: failures are listed and the page stays; all good goes to /devices", async () => {
    await page.check('#scan-list tr[data-ip="10.0.1.4"] input');
    await page.check('#scan-list tr[data-ip="10.0.1.17"] input');
    await page.check('#scan-list tr[data-ip="10.0.1.1"] input');
    assert.equal(await h.text("#scan-add"), "Add (3)");
    await h.answer("AddVDev", { once: [{ value: { Success: true } }, { value: { Success: false, Error: "dup" } }, { error: "boom" }], value: { Success: true } });
    await h.clearCalls();
    await page.click("#scan-add");
    await h.untilText(banner, /^10\.0\.1\.17: dup; 10\.0\.1\.1: boom$/);
    assert.equal(h.path(), "/scan");
    assert.deepEqual((await h.calls("AddVDev"))[0].args, ["10.0.1.4", "camera4", "Hikvision Digital Technology", "m4"]);
    await page.uncheck('#scan-list tr[data-ip="10.0.1.4"] input');
    await page.click("#scan-add");
    await h.untilPath("/devices");
  }],
]);
