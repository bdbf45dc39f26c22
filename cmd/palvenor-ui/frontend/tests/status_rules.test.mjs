// The status page's rules (src/pages/status/rules.ts) on plain values:
// summary texts, displayed states, filters on the raw connect method, the
// alert badge, provisioning with a moving clock, the relay-host mark and
// what the device sheet opens with.
import assert from "node:assert/strict";
import { test } from "node:test";

import { importTs } from "./ts_module.mjs";

const {
  alertBadge,
  displayedState,
  domainSuffix,
  filterPeers,
  nodeTypeFilterShown,
  provisioning,
  reachIcon,
  relayHostOnline,
  rowClass,
  sheetForLocalVDev,
  sheetForPeer,
  sheetForPeerVDev,
  sheetForThisDevice,
  shortName,
  statusTooltip,
  summary,
  webPagePort,
} = await importTs("../src/pages/status/rules.ts");

test("summary: the first matching row wins", () => {
  const cases = [
    [{ agent: "Running", tunnel: "Running", internet: "Online" }, false, "Connected", "check"],
    [{ agent: "Running", tunnel: "Running", internet: "Offline" }, true, "Connecting", "arrows"],
    [{ agent: "Running", tunnel: "Stopped", internet: "Online" }, true, "Paused", "pause"],
    [{ agent: "Running", tunnel: "Stopped", internet: "Online" }, false, "Not Logged In", "stop"],
    [{ agent: "Running", tunnel: "Stopped", internet: "Unknown" }, true, "No Internet", "stop"],
    [{ agent: "Stopped", tunnel: "Running", internet: "Online" }, true, "Agent Stopped", "exclamation"],
    [{}, true, "Agent Stopped", "exclamation"],
  ];
  for (const [app, auth, text, overlay] of cases) {
    const s = summary(app, auth);
    assert.equal(s.text, text, JSON.stringify(app));
    assert.equal(s.overlay, overlay, JSON.stringify(app));
  }
});

test("displayed state and reach icon", () => {
  assert.equal(displayedState(undefined), 5);
  assert.equal(displayedState({ ConnectMethod: 1, IsAlive: false }), 5);
  assert.equal(displayedState({ ConnectMethod: 0, IsAlive: true }), 5);
  assert.equal(displayedState({ ConnectMethod: 3, IsAlive: true }), 3);
  assert.deepEqual(reachIcon(2), { icon: "house", tone: "success" });
  assert.deepEqual(reachIcon(3), { icon: "relay", tone: "success" });
  assert.deepEqual(reachIcon(4), { icon: "cloud", tone: "success" });
  assert.deepEqual(reachIcon(5), { icon: "cloud-slash", tone: "grey" });
  assert.equal(statusTooltip({}, 5, 0), "offline");
  assert.equal(statusTooltip({ NetworkGateway: true }, 3, 0), "relayed (unverified) • gateway");
});

test("filters test the raw connect method", () => {
  const peers = [
    { NodeID: "a", Name: "Alpha", NodeType: "Client" },
    { NodeID: "b", Name: "beta", Description: "Lab Box", NodeType: "Kestrova" },
    { NodeID: "c", Name: "gamma", SecureIP: "100.64.0.7" },
    { NodeID: "d", Name: "delta", SecureIP: "100.64.0.17" },
  ];
  const states = {
    a: { ConnectMethod: 1, IsAlive: false }, // shown offline, yet "direct"
    b: { ConnectMethod: 2, IsAlive: true },
    d: { ConnectMethod: 5, IsAlive: false },
  };
  const names = (f) => filterPeers(peers, states, f).map((p) => p.NodeID).join("");
  assert.equal(names({}), "abcd");
  assert.equal(names({ status: "direct" }), "a");
  assert.equal(names({ status: "ok" }), "ab");
  assert.equal(names({ status: "local" }), "b");
  assert.equal(names({ status: "offline" }), "d");
  assert.equal(names({ status: "relay" }), "");
  // A peer without a record passes only "all".
  for (const status of ["ok", "direct", "local", "relayed", "relay", "offline"]) assert.ok(!names({ status }).includes("c"));
  assert.equal(names({ search: "LAB" }), "b");
  assert.equal(names({ search: "alp" }), "a");
  assert.equal(names({ nodeType: "Kestrova" }), "b");
  assert.equal(names({ nodeType: "Client" }), "acd");
  assert.equal(names({ search: "ab" }), "b");
  // The tunnel address finds the device too.
  assert.equal(names({ search: "100.64.0.7" }), "c");
  assert.equal(names({ search: "100.64.0.1" }), "d");
  assert.ok(nodeTypeFilterShown(peers, "Client"));
  assert.ok(!nodeTypeFilterShown([{ NodeType: "Client" }], "Client"));
});

test("alert badge", () => {
  assert.equal(alertBadge(0), "");
  assert.equal(alertBadge(7), "7");
  assert.equal(alertBadge(99), "99");
  assert.equal(alertBadge(150), "99+");
  assert.equal(alertBadge("x"), "");
});

test("provisioning lifts after the hold", () => {
  const now = Date.parse("2026-12-18T09:00:03Z");
  const vdev = { Name: "cam", CreatedAt: "2026-12-18T09:00:00Z", SecureIP: "100.64.0.9" };
  assert.ok(provisioning(vdev, 5000, now));
  assert.ok(!provisioning(vdev, 5000, now + 2000));
  assert.ok(!provisioning({ CreatedAt: "0001-01-01T00:00:00Z" }, 5000, now));
  assert.ok(!provisioning({}, 5000, now));
  const config = { Wireguard: { PrivateDNS: "desk.acct.palvenor.net" } };
  const app = { tunnel: "Running" };
  const held = sheetForLocalVDev(vdev, config, app, 5000, now);
  assert.equal(held.reach, "offline");
  assert.equal(held.online, false);
  assert.equal(held.provisioning, true);
  assert.equal(held.host, "cam.desk.acct.palvenor.net");
  assert.equal(sheetForLocalVDev(vdev, config, app, 5000, now + 2000).reach, "remote");
});

test("relay-host mark follows the online rule", () => {
  const now = Date.parse("2026-12-18T09:10:00Z");
  const relay = (hub) => ({ RelayHost: true, ConnectedHub: hub });
  assert.ok(relayHostOnline(relay("0001-01-01T00:00:00Z"), now));
  assert.ok(relayHostOnline(relay("2026-12-18T09:05:00Z"), now)); // exactly 5 minutes
  assert.ok(!relayHostOnline(relay("2026-12-18T09:04:59Z"), now));
  assert.ok(!relayHostOnline({ RelayHost: false, ConnectedHub: "0001-01-01T00:00:00Z" }, now));
  // A relay host reached directly: marked while its hub connection is current.
  const alive = { ConnectMethod: 1, IsAlive: true };
  assert.equal(rowClass(relay("2026-12-18T09:09:00Z"), alive, now), "relay-host");
  assert.equal(rowClass(relay("2026-12-18T08:00:00Z"), alive, now), "direct");
  assert.equal(rowClass(relay("2026-12-18T09:09:00Z"), { ConnectMethod: 1, IsAlive: false }, now), "offline");
  assert.equal(statusTooltip(relay("2026-12-18T09:09:00Z"), 4, now), "relay-host • relay host");
  assert.equal(statusTooltip(relay("2026-12-18T08:00:00Z"), 4, now), "relay-host");
  assert.equal(rowClass({ NetworkGateway: true }, alive, now), "gateway");
  assert.equal(rowClass({ NetworkGateway: true }, { ConnectMethod: 1 }, now), "offline");
});

test("names, ports and the sheet's arguments", () => {
  assert.equal(domainSuffix("desk.acct.palvenor.net"), ".acct.palvenor.net");
  assert.equal(domainSuffix(".x"), "");
  assert.equal(domainSuffix("desk"), "");
  assert.equal(shortName("bee.acct.palvenor.net", ".acct.palvenor.net"), "bee");
  assert.equal(shortName("bee.other", ".acct.palvenor.net"), "bee.other");
  assert.equal(webPagePort(""), 88);
  assert.equal(webPagePort("8080"), 8080);
  assert.equal(webPagePort("x"), 88);

  const peer = { Name: "bee", PrivateDNS: "bee.acct.palvenor.net", SecureIP: "100.64.0.2", NodeType: "Kestrova", LocalHTTPPort: "" };
  const relayed = sheetForPeer(peer, 3);
  assert.equal(relayed.reach, "remote");
  assert.equal(relayed.checkIP, "100.64.0.2");
  assert.equal(relayed.webPage, 88);
  assert.equal(sheetForPeer(peer, 2).reach, "local");
  assert.equal(sheetForPeer(peer, 5).online, false);
  assert.equal(sheetForPeer({ SecureIP: "100.64.0.3" }, 1).host, "100.64.0.3");
  assert.equal(sheetForPeerVDev({ Name: "cam" }, peer, 3).host, "cam.bee.acct.palvenor.net");
  const self = sheetForThisDevice(
    { Wireguard: { PrivateDNS: "desk.acct.palvenor.net", SecureIP: "100.64.0.1", Self: { NodeType: "Client" } } },
    { tunnel: "Stopped" },
  );
  assert.deepEqual([self.name, self.reach, self.online, self.webPage], ["This Device", "offline", false, 0]);
  // With the tunnel up this device is "self", never "remote".
  const upSelf = sheetForThisDevice({ Wireguard: { PrivateDNS: "desk.acct.palvenor.net" } }, { tunnel: "Running" });
  assert.deepEqual([upSelf.reach, upSelf.online], ["self", true]);
});
