// The device sheet's rules, apart from its markup: the service tiles built
// from a device's advertised ports, each tile's state and tool tip, the
// camera stream address, the texts of failures, and which failures forget
// a remembered camera password. Plain functions of plain values.

const text = (v: unknown): string => (typeof v === "string" ? v : "");

export const KESTROVA_LABEL = "Kestrova UI";
export const LAUNCH_HOLD_MS = 4000;
export const COPIED_MS = 1500;

export interface ServiceKind {
  proto: string;
  label: string;
}

export interface Tile {
  port: number;
  proto: string;
  label: string;
  url: string;
  launch: string;
  host: string;
  needsApp: boolean;
}

/** Service definitions by port from a GetServicePorts answer's Defs list. */
export function defsByPort(defs: unknown): Record<number, ServiceKind> {
  const out: Record<number, ServiceKind> = {};
  for (const d of (Array.isArray(defs) ? defs : []) as { Port?: unknown; Proto?: unknown; Label?: unknown }[]) {
    const port = Number(d?.Port);
    if (Number.isInteger(port) && port > 0) out[port] = { proto: text(d?.Proto), label: text(d?.Label) };
  }
  return out;
}

/**
 * The tiles of a device: PreviewPorts split at ",", trimmed, read as decimal
 * numbers above 0 in the given order; a Kestrova node's web page port added
 * (and the list sorted) when missing.
 */
export function buildTiles({
  previewPorts,
  host,
  online,
  webPage = 0,
  defs = {},
  rdp = false,
  vnc = false,
}: {
  previewPorts?: unknown;
  host: string;
  online: boolean;
  webPage?: number;
  defs?: Record<number, ServiceKind>;
  rdp?: boolean;
  vnc?: boolean;
}): Tile[] {
  if (!host) return [];
  const ports = text(previewPorts)
    .split(",")
    .map((s) => s.trim())
    .filter((s) => /^[0-9]+$/.test(s))
    .map(Number)
    .filter((n) => n > 0);
  if (webPage > 0 && !ports.includes(webPage)) {
    ports.push(webPage);
    ports.sort((a, b) => a - b);
  }
  const none: ServiceKind = { proto: "none", label: "" };
  return ports.map((port) => {
    let def = defs[port] ?? none;
    if (webPage > 0 && port === webPage) def = { proto: "http", label: KESTROVA_LABEL };
    else if (def.label.trim().toLowerCase() === KESTROVA_LABEL.toLowerCase()) def = none;
    const proto = def.proto;
    let url = "";
    if (online && (proto === "http" || proto === "https")) {
      const plain = (proto === "http" && port === 80) || (proto === "https" && port === 443);
      url = `${proto}://${host}${plain ? "" : ":" + port}`;
    }
    let launch = "";
    if (online && !url) {
      if (proto === "smb" || proto === "ftp" || proto === "ssh") launch = proto;
      else if (proto === "rdp" && rdp) launch = "rdp";
      else if (proto === "vnc") launch = "vnc";
      else if (proto === "rtsp") launch = "rtsp";
    }
    return { port, proto, label: def.label, url, launch, host, needsApp: launch === "vnc" && !vnc };
  });
}

export const hasKind = (tile: Tile | null | undefined): boolean => !!(tile?.url || tile?.launch);

export type TileState = "checking" | "not-answering" | "launchable" | "";

/** The tile's state ("" for no kind, or reach false); reach is null while pending. */
export function tileState(tile: Tile, reach: boolean | null, probing: boolean, notAnswering: Set<number>): TileState {
  if (!hasKind(tile)) return "";
  if (reach === null || probing) return "checking";
  if (notAnswering.has(tile.port)) return "not-answering";
  if (reach === true) return "launchable";
  return "";
}

/** The tile's tool tip: the first rule that applies. */
export function tileTooltip(tile: Tile, state: TileState, reach: boolean | null): string {
  if (state === "checking") return "Checking reachability...";
  if (hasKind(tile) && reach === false) return "Not reachable";
  if (state === "not-answering") return "Not answering from this computer";
  if (state === "launchable" && tile.needsApp) return "No app associated · Choose...";
  if (!tile.proto || tile.proto === "none")
    return `${tile.port} · unknown service. Add it under Service Ports in the portal.`;
  return `${tile.port} · ${tile.proto}${tile.label ? " · " + tile.label : ""}`;
}

/** A rejected call's text as shown: without a leading "Error:" and the blanks after it. */
export function errorText(e: unknown, fallback = ""): string {
  let t = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  t = t.replace(/^Error:\s*/, "");
  return t || fallback;
}

/** The camera stream address; masked shows the password as "****". */
export function streamURL(
  { user, password, host, port, path }: { user: string; password: string; host: string; port: number; path: string },
  masked = false,
): string {
  let auth = "";
  if (user) {
    auth = encodeURIComponent(user);
    if (password) auth += ":" + (masked ? "****" : encodeURIComponent(password));
    auth += "@";
  }
  return `rtsp://${auth}${host}${port === 554 ? "" : ":" + port}${path}`;
}

/** A listed stream from an ONVIFStreams answer entry. */
export interface ListedStream {
  Name: string;
  Port: number;
  Path: string;
}

export function listedStream(s: { Name?: unknown; Token?: unknown; Path?: unknown; Width?: unknown; Height?: unknown; Port?: unknown } | null | undefined): ListedStream {
  let name = text(s?.Name) || text(s?.Token) || text(s?.Path);
  if (s?.Width) name += ` ${s.Width}x${s.Height}`;
  const port = typeof s?.Port === "number" && s.Port > 0 ? s.Port : 554;
  return { Name: name, Port: port, Path: text(s?.Path) || "/" };
}

/** Whether a failed RTSP check forgets the remembered password. */
export function rtspFailureForgets(message: string): boolean {
  return !["no stream at", "did not answer", "does not answer"].some((w) => message.includes(w));
}

/** A port text read as a number, or the fallback when it is not one. */
export function portNumber(v: unknown, fallback: number): number {
  const t = typeof v === "number" ? String(v) : text(v).trim();
  return /^[0-9]+$/.test(t) && Number(t) > 0 && Number(t) <= 65535 ? Number(t) : fallback;
}

/** The reach badge: label, icon and tone. */
export interface Badge {
  label: string;
  icon: string;
  tone: string;
}

export function reachBadge(reach: string, verified: boolean | null): Badge {
  if (reach === "offline") return { label: "Offline", icon: "cloud-slash", tone: "grey" };
  if (verified !== true) return { label: "Unverified", icon: "cloud", tone: "light" };
  if (reach === "self") return { label: "This Device", icon: "laptop", tone: "success" };
  if (reach === "local") return { label: "Local", icon: "house", tone: "success" };
  return { label: "Remote", icon: "cloud", tone: "success" };
}

/** The choose-app prompt's title part and hint by scheme. */
export type AppScheme = "rtsp" | "sftp" | "vnc";
export const APP_PROMPTS: Record<AppScheme, [string, string]> = {
  rtsp: ["camera streams", "Install a media player such as VLC, or choose one you already have."],
  sftp: ["SFTP", "Install an SFTP app such as FileZilla, WinSCP or Cyberduck, or choose one you already have."],
  vnc: ["VNC", "Install a VNC viewer such as RealVNC Viewer or TigerVNC, or choose one you already have."],
};

// The shell's icon for each name the status page and the sheet tag their
// elements with (data-icon); the other names are the set's own.
const ICONS: Record<string, string> = {
  cloud: "cloud-fill",
  house: "house-door-fill",
  relay: "relay-bounce",
  "device-hdd": "hdd",
  arrows: "arrow-repeat",
  pause: "pause-fill",
  stop: "stop-fill",
  exclamation: "exclamation-circle-fill",
  bell: "bell-fill",
};
export const iconName = (tag: string): string => ICONS[tag] ?? tag;
