// The status page's rules, apart from its markup: the connection summary of
// this device, each peer's displayed state and reach icon, the list filters
// (tested on the raw connect method), the alert badge, virtual-device
// provisioning, the relay-host mark and what the device sheet is opened
// with. Plain functions of plain values, so the page and its tests share
// them. Records are read leniently: a missing or differently typed key reads
// as empty text, false or 0.

/** Connect methods as the agent numbers them, with the page's names. */
export const STATE_NAMES = ["unknown", "direct", "local", "relayed", "relay-host", "offline"];

/** The status filter's entries: menu label and value. */
export const STATUS_FILTERS: [string, string][] = [
  ["All", "all"],
  ["OK", "ok"],
  ["Local", "local"],
  ["Direct", "direct"],
  ["Relayed", "relayed"],
  ["Relay Host", "relay"],
  ["Offline", "offline"],
];

/** The node-type filter's entries. */
export const NODE_TYPE_FILTERS: [string, string][] = [
  ["All", "all"],
  ["Kestrova", "Kestrova"],
  ["Client", "Client"],
];

/** How long a relay host's hub connection counts as current. */
export const RELAY_ONLINE_MS = 5 * 60 * 1000;

// The records as the page receives them; every key may be missing or of
// another kind.
export interface PeerRec {
  NodeID?: unknown;
  Name?: unknown;
  Description?: unknown;
  PrivateDNS?: unknown;
  SecureIP?: unknown;
  NodeType?: unknown;
  RelayHost?: unknown;
  NetworkGateway?: unknown;
  LocalHTTPPort?: unknown;
  PreviewPorts?: unknown;
  VirtualDevices?: unknown;
  ConnectedHub?: unknown;
}
export interface StateRec {
  ConnectMethod?: unknown;
  IsAlive?: unknown;
}
export interface VDevRec {
  Name?: unknown;
  Description?: unknown;
  SecureIP?: unknown;
  CreatedAt?: unknown;
  PreviewPorts?: unknown;
}
export interface ConfigRec {
  Wireguard?: {
    PrivateDNS?: unknown;
    SecureIP?: unknown;
    Self?: { Description?: unknown; NodeType?: unknown; LocalHTTPPort?: unknown; SecureIP?: unknown };
  };
}
export type AppRec = Record<string, unknown> | undefined;

// What the device sheet opens with.
export interface SheetTarget {
  name: string;
  host: string;
  reach: string;
  checkIP: string;
  online: boolean;
  fqdn: string;
  ip: string;
  webPage: number;
  provisioning: boolean;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function tunnelUp(app: AppRec): boolean {
  return text(app?.tunnel) === "Running";
}

export function connected(app: AppRec): boolean {
  return text(app?.agent) === "Running" && text(app?.tunnel) === "Running" && text(app?.internet) === "Online";
}

/** This device's DNS name from its first "." on; empty without a "." after the first character. */
export function domainSuffix(privateDNS: unknown): string {
  const dns = text(privateDNS);
  const dot = dns.indexOf(".", 1);
  return dot < 0 ? "" : dns.slice(dot);
}

/** A name without the domain suffix when it ends with it. */
export function shortName(name: unknown, suffix: string): string {
  const n = text(name);
  return suffix && n.endsWith(suffix) ? n.slice(0, n.length - suffix.length) : n;
}

/** The state record's raw connect method (0 without a record). */
export function rawMethod(record: StateRec | null | undefined): number {
  return num(record?.ConnectMethod);
}

/** The displayed state: 5 unless the record says alive with a method of 1 to 4. */
export function displayedState(record: StateRec | null | undefined): number {
  const m = rawMethod(record);
  if (record?.IsAlive !== true || m === 0 || m === 5 || m < 0 || m > 5) return 5;
  return m;
}

/** The reach icon of a displayed state: its name and tone. */
export function reachIcon(state: number): { icon: string; tone: string } {
  switch (state) {
    case 2:
      return { icon: "house", tone: "success" };
    case 3:
      return { icon: "relay", tone: "success" };
    case 1:
    case 4:
      return { icon: "cloud", tone: "success" };
    default:
      return { icon: "cloud-slash", tone: "grey" };
  }
}

/** The connection summary of this device; the first matching row wins. */
export function summary(
  app: AppRec,
  authenticated: unknown,
): { text: string; tone: string; overlay: string; overlayTone: string } {
  const agent = text(app?.agent) === "Running";
  const tunnel = text(app?.tunnel) === "Running";
  const online = text(app?.internet) === "Online";
  if (agent && tunnel && online) return { text: "Connected", tone: "success", overlay: "check", overlayTone: "success" };
  if (agent && tunnel) return { text: "Connecting", tone: "warning", overlay: "arrows", overlayTone: "grey" };
  if (agent && online && authenticated === true) return { text: "Paused", tone: "grey", overlay: "pause", overlayTone: "grey" };
  if (agent && !online) return { text: "No Internet", tone: "grey", overlay: "stop", overlayTone: "grey" };
  if (agent && authenticated !== true) return { text: "Not Logged In", tone: "grey", overlay: "stop", overlayTone: "grey" };
  if (!agent) return { text: "Agent Stopped", tone: "grey", overlay: "exclamation", overlayTone: "warning" };
  return { text: "Offline", tone: "grey", overlay: "", overlayTone: "" };
}

/** Whether a status filter passes a raw connect method. */
export function statusPasses(filter: string, method: number): boolean {
  switch (filter) {
    case "all":
      return true;
    case "ok":
      return method === 1 || method === 2 || method === 3;
    case "direct":
      return method === 1;
    case "local":
      return method === 2;
    case "relayed":
      return method === 3;
    case "relay":
      return method === 4;
    case "offline":
      return method === 5;
    default:
      return false;
  }
}

/**
 * The listed peers, in store order: search in Description, Name or the
 * tunnel address (case-insensitive), the node type, and the status filter
 * on the raw connect method.
 */
export function filterPeers<P extends PeerRec>(
  peers: P[] | unknown,
  states: Record<string, StateRec | undefined> | undefined,
  { search = "", nodeType = "all", status = "all" }: { search?: string; nodeType?: string; status?: string } = {},
): P[] {
  const list: P[] = Array.isArray(peers) ? (peers as P[]) : [];
  if (!search && nodeType === "all" && status === "all") return list;
  const needle = search.toLowerCase();
  return list.filter((p) => {
    const fields = [p?.Description, p?.Name, p?.SecureIP];
    if (needle && !fields.some((f) => text(f).toLowerCase().includes(needle))) return false;
    if (nodeType === "Kestrova" && text(p?.NodeType) !== "Kestrova") return false;
    if (nodeType === "Client" && text(p?.NodeType) === "Kestrova") return false;
    return statusPasses(status, rawMethod(states?.[text(p?.NodeID)]));
  });
}

/** Whether the node-type filter shows: more than one distinct type among the peers and this device. */
export function nodeTypeFilterShown(peers: unknown, selfType: unknown): boolean {
  const types = new Set(((Array.isArray(peers) ? peers : []) as PeerRec[]).map((p) => text(p?.NodeType)));
  types.add(text(selfType));
  return types.size > 1;
}

/** The bell's badge: empty at 0, the count, or "99+" above 99. */
export function alertBadge(count: unknown): string {
  const n = num(count);
  if (n <= 0) return "";
  return n > 99 ? "99+" : String(n);
}

/** A local virtual device is provisioning until CreatedAt plus the hold. */
export function provisioning(vdev: VDevRec | null | undefined, holdMs: number, nowMs: number): boolean {
  const created = text(vdev?.CreatedAt);
  if (!created || created.startsWith("000")) return false;
  const at = Date.parse(created);
  if (Number.isNaN(at)) return false;
  return nowMs < at + holdMs;
}

/**
 * A relay host counts as online when its hub connection time is the zero
 * time or at most 5 minutes old (the agent's own online rule).
 */
export function relayHostOnline(peer: PeerRec | null | undefined, nowMs: number): boolean {
  if (peer?.RelayHost !== true) return false;
  const hub = text(peer?.ConnectedHub);
  if (!hub || hub.startsWith("0001-01-01")) return true;
  const at = Date.parse(hub);
  if (Number.isNaN(at)) return false;
  return nowMs - at <= RELAY_ONLINE_MS;
}

/** The status cell's tool tip. */
export function statusTooltip(peer: PeerRec | null | undefined, state: number, nowMs: number): string {
  let tip = STATE_NAMES[state] ?? "offline";
  if (state === 3) tip += " (unverified)";
  if (peer?.NetworkGateway === true) tip += " • gateway";
  if (relayHostOnline(peer, nowMs)) tip += " • relay host";
  return tip;
}

/** The row class: "gateway" or "relay-host" for alive ones, else the state's name. */
export function rowClass(peer: PeerRec | null | undefined, record: StateRec | null | undefined, nowMs: number): string {
  const state = displayedState(record);
  const alive = record?.IsAlive === true;
  if (peer?.NetworkGateway === true && alive) return "gateway";
  if (alive && relayHostOnline(peer, nowMs)) return "relay-host";
  return STATE_NAMES[state];
}

/** A Kestrova node's web page port: LocalHTTPPort as a decimal number, 88 when empty. */
export function webPagePort(localHTTPPort: unknown): number {
  const t = typeof localHTTPPort === "number" ? String(localHTTPPort) : text(localHTTPPort).trim();
  if (!/^[0-9]{1,5}$/.test(t)) return 88;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : 88;
}

/** The reach a peer's sheet opens with. */
export function reachOf(state: number): string {
  if (state === 0 || state === 5) return "offline";
  return state === 2 ? "local" : "remote";
}

/**
 * What the device sheet is opened with, for each kind of row: name, host for
 * the tiles, reach, the address to check ("" for none), whether the tiles
 * count as online, the fqdn and ip it shows, and whether a Kestrova web
 * page tile is added.
 */
export function sheetForThisDevice(config: ConfigRec | null | undefined, app: AppRec): SheetTarget {
  const wg = config?.Wireguard ?? {};
  const self = wg.Self ?? {};
  const up = tunnelUp(app);
  const host = text(wg.PrivateDNS);
  return {
    name: text(self.Description) || "This Device",
    host,
    // This device is neither reached over the LAN nor remote.
    reach: up ? "self" : "offline",
    checkIP: "",
    online: up,
    fqdn: host,
    ip: text(wg.SecureIP ?? self.SecureIP),
    webPage: text(self.NodeType) === "Kestrova" ? webPagePort(self.LocalHTTPPort) : 0,
    provisioning: false,
  };
}

export function sheetForPeer(peer: PeerRec | null | undefined, state: number): SheetTarget {
  const reach = reachOf(state);
  return {
    name: text(peer?.Description) || text(peer?.Name),
    host: text(peer?.PrivateDNS) || text(peer?.SecureIP),
    reach,
    checkIP: state === 3 ? text(peer?.SecureIP) : "",
    online: reach !== "offline",
    fqdn: text(peer?.PrivateDNS),
    ip: text(peer?.SecureIP),
    webPage: text(peer?.NodeType) === "Kestrova" ? webPagePort(peer?.LocalHTTPPort) : 0,
    provisioning: false,
  };
}

export function sheetForLocalVDev(
  vdev: VDevRec | null | undefined,
  config: ConfigRec | null | undefined,
  app: AppRec,
  holdMs: number,
  nowMs: number,
): SheetTarget {
  const held = provisioning(vdev, holdMs, nowMs);
  const up = tunnelUp(app);
  const host = `${text(vdev?.Name)}.${text(config?.Wireguard?.PrivateDNS)}`;
  return {
    name: text(vdev?.Description) || text(vdev?.Name),
    host,
    reach: held || !up ? "offline" : "remote",
    checkIP: "",
    online: up && !held,
    fqdn: host,
    ip: text(vdev?.SecureIP),
    webPage: 0,
    provisioning: held,
  };
}

export function sheetForPeerVDev(vdev: VDevRec | null | undefined, peer: PeerRec | null | undefined, state: number): SheetTarget {
  const reach = reachOf(state);
  const host = `${text(vdev?.Name)}.${text(peer?.PrivateDNS)}`;
  return {
    name: text(vdev?.Description) || text(vdev?.Name),
    host,
    reach,
    checkIP: state === 3 ? text(peer?.SecureIP) : "",
    online: reach !== "offline",
    fqdn: host,
    ip: text(vdev?.SecureIP),
    webPage: 0,
    provisioning: false,
  };
}
