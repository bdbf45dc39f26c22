// The page-wide stores: the agent's state as last pulled, the header's
// title and the status page's refresh period.

export interface AppState {
  internet?: string;
  service?: string;
  agent?: string;
  tunnel?: string;
  sync?: string;
  platform?: string;
}

// The agent's state; Config is the daemon's configuration record, read
// leniently (any key may be missing).
export interface AgentState {
  Authenticated: boolean;
  AuthToken: string;
  Test: string;
  AppState: AppState;
  PeersStateMap: Record<string, any>;
  Config: Record<string, any>;
  Version: Record<string, any>;
  Peers: any[];
  Alerts: any[];
  Relays: any[];
  Servers: any[];
  AlertCount?: number;
  [key: string]: unknown;
}

export const agentState: AgentState = $state({
  Authenticated: false,
  AuthToken: "",
  Test: "",
  AppState: {},
  PeersStateMap: {},
  Config: {},
  Version: {},
  Peers: [],
  Alerts: [],
  Relays: [],
  Servers: [],
});

export const pageTitle = $state({ value: "Palvenor Network" });

export const refreshInterval = $state({ value: 2000 });

// The agent runs when the state's "agent" is exactly "Running".
export function agentRunning(): boolean {
  return agentState.AppState?.agent === "Running";
}

// Copies the keys of a GetAgentState answer the layout keeps, leaving the
// store's other keys alone.
export function copyAgentState(answer: Partial<AgentState> | null | undefined): void {
  if (!answer || typeof answer !== "object") return;
  agentState.Authenticated = answer.Authenticated === true;
  agentState.AuthToken = typeof answer.AuthToken === "string" ? answer.AuthToken : "";
  agentState.AppState = answer.AppState ?? {};
  agentState.Peers = answer.Peers ?? [];
  agentState.Config = answer.Config ?? {};
  agentState.Servers = answer.Servers ?? [];
}

export function setTitle(title: string): void {
  pageTitle.value = title;
}

// The text of a failure: the error's message, or the thrown text.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return "";
}
