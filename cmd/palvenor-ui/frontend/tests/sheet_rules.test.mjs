// The device sheet's rules (src/components/sheet/sheetRules.ts) on plain
// values: tiles from advertised ports, tile states and tool tips, the
// camera stream address and the texts of failures.
import assert from "node:assert/strict";
import { test } from "node:test";

import { importTs } from "./ts_module.mjs";

const {
  buildTiles,
  defsByPort,
  errorText,
  listedStream,
  portNumber,
  reachBadge,
  rtspFailureForgets,
  streamURL,
  tileState,
  tileTooltip,
} = await importTs("../src/components/sheet/sheetRules.ts");

const defs = defsByPort([
  { Port: 80, Proto: "http", Label: "Web" },
  { Port: 443, Proto: "https", Label: "" },
  { Port: 8443, Proto: "https", Label: "Admin" },
  { Port: 22, Proto: "ssh", Label: "SSH" },
  { Port: 3389, Proto: "rdp", Label: "RDP" },
  { Port: 5900, Proto: "vnc", Label: "VNC" },
  { Port: 8080, Proto: "http", Label: " kestrova ui " },
]);

test("tiles from advertised ports", () => {
  const tiles = buildTiles({ previewPorts: " 443,80 ,22,x,-1,0,3389,5900,9999", host: "h", online: true, defs, rdp: false, vnc: false });
  assert.deepEqual(tiles.map((t) => t.port), [443, 80, 22, 3389, 5900, 9999]);
  const by = Object.fromEntries(tiles.map((t) => [t.port, t]));
  assert.equal(by[443].url, "https://h");
  assert.equal(by[80].url, "http://h");
  assert.equal(by[22].launch, "ssh");
  assert.equal(by[3389].launch, "", "RDP without an app");
  assert.equal(by[5900].launch, "vnc");
  assert.equal(by[5900].needsApp, true);
  assert.equal(by[9999].proto, "none");
  assert.equal(by[9999].label, "");
  const offline = buildTiles({ previewPorts: "80,22", host: "h", online: false, defs });
  assert.ok(offline.every((t) => !t.url && !t.launch));
  assert.deepEqual(buildTiles({ previewPorts: "80", host: "", online: true, defs }), []);
  // A Kestrova node's page is added and sorted in; a lookalike label elsewhere is dropped.
  const k = buildTiles({ previewPorts: "8443,8080,22", host: "k", online: true, webPage: 88, defs });
  assert.deepEqual(k.map((t) => [t.port, t.proto, t.label, t.url]), [
    [22, "ssh", "SSH", ""],
    [88, "http", "Kestrova UI", "http://k:88"],
    [8080, "none", "", ""],
    [8443, "https", "Admin", "https://k:8443"],
  ]);
});

test("tile states and tool tips", () => {
  const [web, unknown] = buildTiles({ previewPorts: "80,9999", host: "h", online: true, defs });
  const none = new Set();
  assert.equal(tileState(web, null, false, none), "checking");
  assert.equal(tileState(web, true, true, none), "checking");
  assert.equal(tileState(web, true, false, new Set([80])), "not-answering");
  assert.equal(tileState(web, true, false, none), "launchable");
  assert.equal(tileState(web, false, false, none), "");
  assert.equal(tileState(unknown, true, false, none), "");
  assert.equal(tileTooltip(web, "checking", null), "Checking reachability...");
  assert.equal(tileTooltip(web, "", false), "Not reachable");
  assert.equal(tileTooltip(web, "not-answering", true), "Not answering from this computer");
  assert.equal(tileTooltip(web, "launchable", true), "80 · http · Web");
  assert.equal(tileTooltip(unknown, "", true), "9999 · unknown service. Add it under Service Ports in the portal.");
  const [vnc] = buildTiles({ previewPorts: "5900", host: "h", online: true, defs, vnc: false });
  assert.equal(tileTooltip(vnc, "launchable", true), "No app associated · Choose...");
  assert.deepEqual(reachBadge("remote", false).label, "Unverified");
  assert.deepEqual(reachBadge("local", true).label, "Local");
  // This device is neither local nor remote.
  assert.deepEqual(reachBadge("self", true), { label: "This Device", icon: "laptop", tone: "success" });
  assert.deepEqual(reachBadge("offline", true).label, "Offline");
});

test("camera stream address and failure texts", () => {
  assert.equal(streamURL({ user: "ad min", password: "p@ss:w", host: "cam", port: 554, path: "/live" }),
               "rtsp://ad%20min:p%40ss%3Aw@cam/live");
  assert.equal(streamURL({ user: "admin", password: "x", host: "cam", port: 8554, path: "/a" }, true), "rtsp://admin:****@cam:8554/a");
  assert.equal(streamURL({ user: "admin", password: "", host: "cam", port: 554, path: "/a" }), "rtsp://admin@cam/a");
  assert.equal(streamURL({ user: "", password: "x", host: "cam", port: 554, path: "/a" }), "rtsp://cam/a");
  assert.deepEqual(listedStream({ Name: "", Token: "T1", Port: 0, Path: "", Width: 640, Height: 360 }),
                   { Name: "T1 640x360", Port: 554, Path: "/" });
  assert.equal(errorText(new Error("Error:   the camera rejected the login")), "the camera rejected the login");
  assert.equal(errorText(new Error(""), "check failed"), "check failed");
  assert.ok(!rtspFailureForgets("the camera did not answer RTSP on port 554"));
  assert.ok(!rtspFailureForgets("port 554 on the camera does not answer"));
  assert.ok(!rtspFailureForgets("the camera has no stream at /x"));
  assert.ok(rtspFailureForgets("the camera rejected the login"));
  assert.ok(rtspFailureForgets("the camera answered 500"));
  assert.equal(portNumber("8554", 554), 8554);
  assert.equal(portNumber("x", 554), 554);
  assert.equal(portNumber(70000, 22), 22);
});
