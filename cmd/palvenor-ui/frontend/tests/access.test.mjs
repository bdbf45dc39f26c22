// The access-control page: the tree of peers, quick clicks saved once,
// the switch, and stored entries coming in from the agent state.
import assert from "node:assert/strict";
import { openPage, origin, run } from "./harness.mjs";

const h = await openPage({ clock: true });
const { page } = h;

const cell = (id, col) => `#acl-tree tr[data-id="${id}"] input.${col}`;
const state = (id, col) =>
  page.evaluate((s) => {
    const el = document.querySelector(s);
    return el.indeterminate ? "mixed" : el.checked ? "on" : "off";
  }, cell(id, col));

async function setConfig(patch) {
  await page.evaluate((p) => {
    const c = window.__answers.GetAgentState.value.Config;
    if (p.ACL !== undefined) c.Wireguard.Self.ACL = p.ACL;
    if (p.AccessControl !== undefined) c.Wireguard.Self.AccessControl = p.AccessControl;
    if (p.Peers) c.Wireguard.Peers = p.Peers;
  }, patch);
  await h.emit("dataUpdated", null);
}

async function reopen() {
  await h.nav("/status");
  await h.untilPath("/status");
  await h.nav("/access?back=settings");
  await h.untilText("#title", /^Access Control$/);
  await h.until(() => document.querySelectorAll("#acl-tree tbody tr").length >= 2);
}

await run("access control test", h, [
  ["the tree lists the account, the user and every peer but this node, as text", async () => {
    await page.goto(`${origin}/access?back=settings`);
    await h.answer("SetACL", { value: null });
    await h.answer("SetAccessControl", { value: null });
    await h.untilText("#title", /^Access Control$/);
    await h.until(() => document.querySelectorAll("#acl-tree tbody tr").length === 4);
    const rows = await page.$$eval("#acl-tree tbody tr", (trs) => trs.map((tr) => [tr.dataset.id, tr.textContent.trim()]));
    assert.deepEqual(rows, [
      ["all.acct1", "All Users: acct1"],
      ["acct1", "acct1 - all user devices"],
      ["n-a", "alpha"],
      ["n-b", "<img src=x onerror=alert(1)> - lab"],
    ]);
    assert.equal(await page.locator("#acl-tree img").count(), 0);
  }],
  ["three clicks 200 ms apart make one SetACL 500 ms after the last", async () => {
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.click(cell("n-a", "device"));
    await page.clock.runFor(200);
    await page.click(cell("n-a", "network"));
    await page.clock.runFor(200);
    await page.click(cell("n-b", "device"));
    await page.clock.runFor(499);
    assert.equal((await h.calls("SetACL")).length, 0);
    await page.clock.runFor(1);
    await h.until(() => window.__calls.filter((c) => c.method === "SetACL").length === 1);
    assert.deepEqual((await h.calls("SetACL"))[0].args, [[
      { id: "n-a", device: true, network: true },
      { id: "n-b", device: true, network: false },
    ]]);
    await h.untilText("#saved", /Saved/);
    assert.equal(await state("acct1", "device"), "on");
    assert.equal(await state("acct1", "network"), "mixed");
    assert.equal(await state("all.acct1", "network"), "mixed");
    await page.clock.runFor(2000);
    await h.until(() => document.querySelector("#saved") === null);
    await page.clock.resume();
  }],
  ["Network on the user row sets every peer; the master shows mixed", async () => {
    await reopen();
    await h.clearCalls();
    await page.click(cell("acct1", "network"));
    await page.clock.runFor(500);
    await h.until(() => window.__calls.some((c) => c.method === "SetACL"));
    assert.deepEqual((await h.calls("SetACL"))[0].args, [[
      { id: "n-a", device: false, network: true },
      { id: "n-b", device: false, network: true },
    ]]);
    assert.equal(await state("n-b", "network"), "on");
    assert.equal(await page.evaluate(() => document.querySelector('#acl-tree tr[data-id="acct1"] input.master').indeterminate), true);
  }],
  ["stored legacy text naming the account checks every peer", async () => {
    await setConfig({ ACL: "all.acct1" });
    await reopen();
    for (const id of ["all.acct1", "acct1", "n-a", "n-b"]) {
      assert.equal(await state(id, "device"), "on", id);
      assert.equal(await state(id, "network"), "on", id);
    }
  }],
  ["a new peer rebuilds the tree with the entries still checked", async () => {
    await setConfig({ ACL: [{ id: "n-a", device: true, network: false }] });
    await h.until(() => !document.querySelector('#acl-tree tr[data-id="n-b"] input.device').checked);
    const peers = await page.evaluate(() => window.__answers.GetAgentState.value.Config.Wireguard.Peers);
    await setConfig({ Peers: [...peers, { NodeID: "n-c", Name: "gamma" }] });
    await h.until(() => document.querySelector('#acl-tree tr[data-id="n-c"]') !== null);
    assert.equal(await state("n-a", "device"), "on");
    assert.equal(await state("n-c", "device"), "off");
  }],
  ["a failed save shows the error and keeps the choice against store updates", async () => {
    await h.answer("SetACL", { error: "unreadable entry list" });
    await page.click(cell("n-c", "device"));
    await page.clock.runFor(500);
    await h.untilText("[data-banner=error]", /unreadable entry list/);
    await h.emit("dataUpdated", null);
    await page.clock.runFor(50);
    assert.equal(await state("n-c", "device"), "on");
    await h.answer("SetACL", { value: null });
  }],
  ["the switch asks the daemon and refreshes the configuration", async () => {
    await h.clearCalls();
    await page.click("#ac-switch");
    await h.until(() => window.__calls.some((c) => c.method === "SetAccessControl"));
    assert.deepEqual((await h.calls("SetAccessControl"))[0].args, [false]);
    await h.until(() => window.__calls.filter((c) => c.method === "GetAgentState").length >= 1);
    assert.equal(await page.isChecked("#ac-switch"), false, "shows the requested value");
    assert.ok(await page.isDisabled(cell("n-a", "device")), "the tree is off with the switch");
  }],
  ["a refused switch change shows why", async () => {
    await h.answer("SetAccessControl", { error: "denied" });
    await page.click("#ac-switch");
    await h.untilText("[data-banner=error]", /^Failed to update Access Control: denied$/);
    assert.equal(await page.isChecked("#ac-switch"), true, "a refusal puts the switch back to the stored value at once");
  }],
  ["with the agent stopped the switch and tree are disabled", async () => {
    await page.evaluate(() => (window.__answers.GetAgentState.value.AppState = { agent: "Stopped" }));
    await h.emit("dataUpdated", null);
    await h.untilText("#offline-banner", /The Palvenor agent is not running\. Start the agent to make changes\./);
    assert.ok(await page.isDisabled("#ac-switch"));
    assert.ok(await page.isDisabled(cell("n-a", "network")));
    await page.evaluate(() => (window.__answers.GetAgentState.value.AppState = { agent: "Running" }));
    await h.emit("dataUpdated", null);
  }],
]);
