// Every method of the desktop program that the pages call: the arguments it
// takes, the keys of the objects the pages send it and the answer it gives.
// The pages reach the program only through call() with these names and
// argument types, and build every object they send with the builders below;
// the browser tests' stand-in bridge checks each call against argForms, and
// the program's own tests replay samplePayloads() through the real handlers.

// ---- records the pages send ----

// The login form. The program matches keys to its fields without regard to
// case; the page spells them in lower case.
export interface Credentials {
  username: string;
  password: string;
}

// One route as GetRoutes answers it and UpdateRoutes takes it back.
export interface Route {
  dest?: string;
  gateway?: string;
  resolved_ips?: string[] | null;
  // Unix seconds of the last resolution, 0 for never.
  resolved_at?: number;
  enabled?: boolean;
  system_route_added?: boolean;
  gateway_ip?: string;
}

// What the gateways page changes with its switches: the routing switch and
// the route list. The default gateway is left out and keeps its stored value.
export interface RoutesChange {
  enabled: boolean;
  routes: Route[];
}

export interface Webhook {
  URL: string;
  Types: string;
  APIKey: string;
}

export interface AlertSettings {
  Enabled: boolean;
  Webhooks: Webhook[];
}

export interface CameraStream {
  Name: string;
  Port: number;
  Path: string;
}

export interface HostPrefs {
  SSHUser?: string;
  SSHMode?: string;
  FTPUser?: string;
  CameraUser?: string;
  StreamPort?: number;
  StreamPath?: string;
  Streams?: CameraStream[] | null;
}

// The access-control list as the access page sends it (a list of entries);
// the program also takes the older text form, node ids separated by commas.
export interface AccessEntry {
  id: string;
  device: boolean;
  network: boolean;
}
export type AccessList = AccessEntry[] | string;

// ---- answers ----

export interface RouteResult {
  Success: boolean;
  Error: string;
  ErrorCode: string;
}

export interface RoutesRecord {
  enabled?: boolean;
  gateway?: string;
  routes?: Route[] | null;
}

// GetRoutes: the stored route record, or the failure's text under "error".
export interface RoutesAnswer {
  Routes?: RoutesRecord;
  error?: string;
}

export interface LoginAnswer {
  Authenticated?: boolean;
  Error?: string;
}

export interface ConfigServerResult {
  ConfigServer?: string;
  Error?: string;
}

export interface VersionInfo {
  Version?: string;
  Build?: string;
}

export interface Alert {
  ID?: string;
  Type?: string;
  Message?: string;
  NodeID?: string;
  Name?: string;
  Created?: string;
  [key: string]: unknown;
}

export interface AlertsResponse {
  Alerts?: Alert[];
  RecentCount?: number;
}

export interface PeerState {
  ConnectMethod?: number;
  [key: string]: unknown;
}

export interface LocalVDev {
  SecureIP?: string;
  TargetIP?: string;
  Name?: string;
  Description?: string;
  MAC?: string;
  PreviewPorts?: string;
  CreatedAt?: string;
  NotResponding?: boolean;
}

export interface VDevAddResult {
  Success?: boolean;
  Name?: string;
  SecureIP?: string;
  FQDN?: string;
  MAC?: string;
  Error?: string;
  ErrorCode?: string;
  Warning?: string;
}

export interface DiscoveredDevice {
  IP?: string;
  MAC?: string;
  Vendor?: string;
  Hostname?: string;
  IsOnvif?: boolean;
}

export interface ScanNetworkResult {
  Success?: boolean;
  Devices?: DiscoveredDevice[] | null;
  Count?: number;
  Subnet?: string;
  Error?: string;
}

export interface ServiceApp {
  Scheme: string;
  Name: string;
  Path: string;
  // "chosen", "system", "builtin" or ""
  Source: string;
}

export interface ServiceDef {
  Port?: number;
  Name?: string;
  Proto?: string;
  [key: string]: unknown;
}

export interface ServicePorts {
  Defs?: ServiceDef[];
  Account?: number[];
  PortalURL?: string;
}

export interface OnvifStream {
  Name?: string;
  Port?: number;
  Path?: string;
  [key: string]: unknown;
}

// The agent's state as GetAgentState answers it; read leniently.
export interface AgentStateAnswer {
  Authenticated?: boolean;
  AuthToken?: string;
  AppState?: Record<string, string>;
  Peers?: unknown[];
  Config?: Record<string, unknown>;
  Servers?: unknown[];
  [key: string]: unknown;
}

// ---- the table ----

export interface BridgeMethods {
  AddRoute: { args: [dest: string, gateway: string]; result: RouteResult };
  AddVDev: { args: [target: string, name: string, description: string, mac: string]; result: VDevAddResult };
  CameraPassword: { args: [host: string]; result: string };
  CheckAuthentication: { args: []; result: boolean };
  CheckPeerAlive: { args: [secureIP: string]; result: boolean };
  ChooseApp: { args: [scheme: string]; result: string };
  ClearAlerts: { args: []; result: boolean };
  ClearLogBuffer: { args: []; result: null };
  ForgetCameraPassword: { args: [host: string]; result: null };
  GetAgentState: { args: []; result: AgentStateAnswer };
  GetAlerts: { args: []; result: AlertsResponse };
  GetHostPrefs: { args: [host: string]; result: HostPrefs };
  GetLocalVDevs: { args: []; result: LocalVDev[] | null };
  GetLogLevel: { args: []; result: string };
  GetPeersStateMap: { args: []; result: Record<string, PeerState> };
  GetRoutes: { args: []; result: RoutesAnswer };
  GetServiceApps: { args: []; result: ServiceApp[] };
  GetServicePorts: { args: []; result: ServicePorts };
  GetVersionInfo: { args: []; result: VersionInfo };
  GoAction: { args: [word: string]; result: string };
  GoLogin: { args: [credentials: Credentials]; result: LoginAnswer };
  LaunchFTP: { args: [host: string, user: string, port: number]; result: null };
  LaunchRTSP: { args: [host: string, port: number, path: string, user: string, password: string]; result: null };
  LaunchSFTP: { args: [host: string, user: string, port: number]; result: null };
  LaunchSSH: { args: [host: string, user: string, port: number]; result: null };
  LaunchService: { args: [host: string, port: number, protocol: string]; result: null };
  LoadLog: { args: []; result: string[] };
  LogSource: { args: []; result: string };
  ONVIFStreams: { args: [host: string, user: string, password: string]; result: OnvifStream[] };
  OnVisibilityChange: { args: [visible: boolean]; result: null };
  OpenPorts: { args: [host: string, ports: number[]]; result: number[] };
  Quit: { args: []; result: null };
  RDPAvailable: { args: []; result: boolean };
  RTSPAvailable: { args: []; result: boolean };
  RTSPCheck: { args: [host: string, port: number, path: string, user: string, password: string]; result: null };
  RemoveRoute: { args: [dest: string]; result: RouteResult };
  RemoveVDev: { args: [name: string]; result: null };
  ResetChosenApp: { args: [scheme: string]; result: null };
  SFTPAvailable: { args: []; result: boolean };
  ScanNetwork: { args: [subnet: string]; result: ScanNetworkResult };
  SetACL: { args: [acl: AccessList]; result: null };
  SetAccessControl: { args: [enabled: boolean]; result: null };
  SetConfigServer: { args: [server: string]; result: ConfigServerResult };
  SetGateway: { args: [enabled: boolean]; result: RouteResult };
  SetHostPrefs: { args: [host: string, prefs: HostPrefs]; result: null };
  SetLogLevel: { args: [level: string]; result: string };
  StartUpgrade: { args: []; result: null };
  UpdateAlerts: { args: [settings: AlertSettings]; result: null };
  UpdateRoutes: { args: [change: RoutesChange]; result: null };
  UpdateVDev: {
    args: [oldName: string, target: string, name: string, description: string, mac: string];
    result: VDevAddResult;
  };
  VDevPublishHoldMs: { args: []; result: number };
  VNCAvailable: { args: []; result: boolean };
}

export type MethodName = keyof BridgeMethods;
export type ArgsOf<M extends MethodName> = BridgeMethods[M]["args"];
export type ResultOf<M extends MethodName> = BridgeMethods[M]["result"];

// ---- the same table at run time, for the stand-in bridge ----

// text, flag, whole number, null; a list of one kind; an object with these
// keys (each optional unless listed in required; no others); one of several.
export type ArgForm =
  | "null"
  | "text"
  | "flag"
  | "integer"
  | { list: ArgForm }
  | { object: Record<string, ArgForm>; required?: readonly string[] }
  | { oneOf: readonly ArgForm[] };

const text = "text" as const;
const flag = "flag" as const;
const integer = "integer" as const;

const routeForm: ArgForm = {
  object: {
    dest: text,
    gateway: text,
    resolved_ips: { oneOf: [{ list: text }, "null"] },
    resolved_at: integer,
    enabled: flag,
    system_route_added: flag,
    gateway_ip: text,
  },
  required: ["dest"],
};

const prefsForm: ArgForm = {
  object: {
    SSHUser: text,
    SSHMode: text,
    FTPUser: text,
    CameraUser: text,
    StreamPort: integer,
    StreamPath: text,
    Streams: { list: { object: { Name: text, Port: integer, Path: text } } },
  },
};

type FormTuple<T extends unknown[]> = { [I in keyof T]: ArgForm };
type Forms = { [M in MethodName]: FormTuple<ArgsOf<M>> };

export const argForms: Forms = {
  AddRoute: [text, text],
  AddVDev: [text, text, text, text],
  CameraPassword: [text],
  CheckAuthentication: [],
  CheckPeerAlive: [text],
  ChooseApp: [text],
  ClearAlerts: [],
  ClearLogBuffer: [],
  ForgetCameraPassword: [text],
  GetAgentState: [],
  GetAlerts: [],
  GetHostPrefs: [text],
  GetLocalVDevs: [],
  GetLogLevel: [],
  GetPeersStateMap: [],
  GetRoutes: [],
  GetServiceApps: [],
  GetServicePorts: [],
  GetVersionInfo: [],
  GoAction: [text],
  GoLogin: [{ object: { username: text, password: text }, required: ["username", "password"] }],
  LaunchFTP: [text, text, integer],
  LaunchRTSP: [text, integer, text, text, text],
  LaunchSFTP: [text, text, integer],
  LaunchSSH: [text, text, integer],
  LaunchService: [text, integer, text],
  LoadLog: [],
  LogSource: [],
  ONVIFStreams: [text, text, text],
  OnVisibilityChange: [flag],
  OpenPorts: [text, { list: integer }],
  Quit: [],
  RDPAvailable: [],
  RTSPAvailable: [],
  RTSPCheck: [text, integer, text, text, text],
  RemoveRoute: [text],
  RemoveVDev: [text],
  ResetChosenApp: [text],
  SFTPAvailable: [],
  ScanNetwork: [text],
  SetACL: [{ oneOf: [text, { list: { object: { id: text, device: flag, network: flag }, required: ["id"] } }] }],
  SetAccessControl: [flag],
  SetConfigServer: [text],
  SetGateway: [flag],
  SetHostPrefs: [text, prefsForm],
  SetLogLevel: [text],
  StartUpgrade: [],
  UpdateAlerts: [
    {
      object: { Enabled: flag, Webhooks: { list: { object: { URL: text, Types: text, APIKey: text }, required: ["URL"] } } },
      required: ["Enabled", "Webhooks"],
    },
  ],
  UpdateRoutes: [{ object: { enabled: flag, gateway: text, routes: { list: routeForm } }, required: ["enabled", "routes"] }],
  UpdateVDev: [text, text, text, text, text],
  VDevPublishHoldMs: [],
  VNCAvailable: [],
};

// Why a value does not fit a form, or "" when it does.
export function misfit(form: ArgForm, value: unknown, where = "value"): string {
  if (form === "null") return value === null ? "" : `${where} must be null`;
  if (form === "text") return typeof value === "string" ? "" : `${where} must be a text`;
  if (form === "flag") return typeof value === "boolean" ? "" : `${where} must be a boolean`;
  if (form === "integer") return Number.isInteger(value) ? "" : `${where} must be a whole number`;
  if ("list" in form) {
    if (!Array.isArray(value)) return `${where} must be a list`;
    for (let i = 0; i < value.length; i++) {
      const why = misfit(form.list, value[i], `${where}[${i}]`);
      if (why) return why;
    }
    return "";
  }
  if ("oneOf" in form) {
    return form.oneOf.some((s) => misfit(s, value, where) === "") ? "" : `${where} fits none of its forms`;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return `${where} must be an object`;
  const obj = value as Record<string, unknown>;
  for (const key of Object.keys(obj)) {
    const sub = form.object[key];
    if (!sub) return `${where} has the unknown key "${key}"`;
    const why = misfit(sub, obj[key], `${where}.${key}`);
    if (why) return why;
  }
  for (const key of form.required ?? []) if (!(key in obj)) return `${where} lacks the key "${key}"`;
  return "";
}

// Why a call does not fit the table, or "".
export function checkCall(method: string, args: unknown[]): string {
  const forms: readonly ArgForm[] | undefined = (argForms as unknown as Record<string, readonly ArgForm[]>)[method];
  if (!forms) return `unknown method "${method}"`;
  if (args.length !== forms.length) return `${method} takes ${forms.length} arguments, got ${args.length}`;
  for (let i = 0; i < forms.length; i++) {
    const why = misfit(forms[i], args[i], `${method} argument ${i + 1}`);
    if (why) return why;
  }
  return "";
}

// ---- the builders the pages send objects with ----

export function loginPayload(username: string, password: string): Credentials {
  return { username, password };
}

export function routesChange(enabled: boolean, routes: Route[]): RoutesChange {
  return { enabled, routes };
}

export function alertSettings(enabled: boolean, webhooks: Webhook[]): AlertSettings {
  return { Enabled: enabled, Webhooks: webhooks };
}

// ---- sample calls, built as the pages build them ----

export interface SampleCall {
  method: MethodName;
  args: unknown[];
}

// One call of every method that takes an object, with what the pages put
// in it; the program's tests send these through its real handlers.
export function samplePayloads(): SampleCall[] {
  const sample = <M extends MethodName>(method: M, ...args: ArgsOf<M>): SampleCall => ({ method, args });
  const route: Route = { dest: "10.20.0.0/16", gateway: "gw1", resolved_ips: ["10.20.0.0/16"], enabled: true };
  return [
    sample("GoLogin", loginPayload("Ann@Example.com", "pw-1")),
    sample("UpdateRoutes", routesChange(false, [route])),
    sample("UpdateRoutes", routesChange(true, [{ ...route, enabled: false }])),
    sample("UpdateAlerts", alertSettings(true, [{ URL: "https://hooks.example.com/a", Types: "Client", APIKey: "k-1" }])),
    sample("SetHostPrefs", "printer.lan", { SSHUser: "pi", StreamPort: 8554, Streams: [{ Name: "main", Port: 554, Path: "/live" }] }),
    sample("SetACL", [{ id: "n-a", device: true, network: false }]),
  ];
}
