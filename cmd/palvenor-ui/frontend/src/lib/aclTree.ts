// The access-control tree: the account, its user and one row per peer, each
// with a "device" and a "network" column. Setting a column sets it on the
// row and everything below; parents then show checked, unchecked or mixed.

export type Column = "device" | "network";
export const columns: Column[] = ["device", "network"];

export interface Entry {
  id: string;
  device: boolean;
  network: boolean;
}

export interface Cell {
  on: boolean;
  mixed: boolean;
}

export interface TreeRow {
  id: string;
  kind: "account" | "user" | "device";
  name: string;
  parent: string | null;
  depth: number;
  children: string[];
  device: Cell;
  network: Cell;
  redundant: { device: boolean; network: boolean };
}

// Reads stored entries: a list as it is; the legacy text form as ids
// separated by commas, each granting both columns.
export function readEntries(stored: unknown): Entry[] {
  if (Array.isArray(stored)) {
    return stored
      .filter((e) => e && typeof e === "object")
      .map((e: { id?: unknown; device?: unknown; network?: unknown }) => ({
        id: String(e.id ?? ""),
        device: e.device === true,
        network: e.network === true,
      }));
  }
  if (typeof stored === "string" && stored.trim() !== "") {
    return stored
      .split(",")
      .map((s) => s.trim())
      .filter((s) => s !== "")
      .map((id) => ({ id, device: true, network: true }));
  }
  return [];
}

function row(id: string, kind: TreeRow["kind"], name: string, parent: string | null, depth: number): TreeRow {
  return {
    id, kind, name, parent, depth, children: [],
    device: { on: false, mixed: false },
    network: { on: false, mixed: false },
    redundant: { device: false, network: false },
  };
}

// The rows, depth first from the account; this node is left out.
export function buildRows(
  accountId: string,
  nodeId: string,
  peers: { NodeID?: unknown; Name?: unknown; Description?: unknown }[],
): TreeRow[] {
  const account = row("all." + accountId, "account", "All Users: " + accountId, null, 0);
  const user = row(accountId, "user", accountId + " - all user devices", account.id, 1);
  account.children.push(user.id);
  const rows = [account, user];
  const seen = new Set(rows.map((r) => r.id));
  for (const p of peers ?? []) {
    const id = String(p?.NodeID ?? "");
    if (id === "" || id === nodeId || seen.has(id)) continue;
    seen.add(id);
    let name = String(p?.Name || id);
    if (p?.Description) name += " - " + String(p.Description);
    user.children.push(id);
    rows.push(row(id, "device", name, user.id, 2));
  }
  return rows;
}

// A text that changes whenever the rows would (ids, names, parents).
export function rowsKey(rows: TreeRow[]): string {
  return JSON.stringify(rows.map((r) => [r.id, r.name, r.parent]));
}

export class Tree {
  rows: TreeRow[];
  private byId = new Map<string, TreeRow>();

  constructor(rows: TreeRow[]) {
    this.rows = rows;
    for (const r of rows) this.byId.set(r.id, r);
  }

  get(id: string): TreeRow | undefined {
    return this.byId.get(id);
  }

  private setDown(r: TreeRow, col: Column, on: boolean): void {
    r[col] = { on, mixed: false };
    for (const c of r.children) this.setDown(this.byId.get(c)!, col, on);
  }

  private recomputeUp(r: TreeRow): void {
    for (let p = r.parent ? this.byId.get(r.parent) : undefined; p; p = p.parent ? this.byId.get(p.parent) : undefined) {
      for (const col of columns) {
        if (p.children.length === 0) continue;
        const cells = p.children.map((c) => this.byId.get(c)![col]);
        const all = cells.every((c) => c.on && !c.mixed);
        const none = cells.every((c) => !c.on && !c.mixed);
        p[col] = all ? { on: true, mixed: false } : none ? { on: false, mixed: false } : { on: false, mixed: true };
      }
    }
  }

  private markRedundant(): void {
    for (const r of this.rows) {
      for (const col of columns) {
        let red = false;
        for (let p = r.parent ? this.byId.get(r.parent) : undefined; p; p = p.parent ? this.byId.get(p.parent) : undefined) {
          if (p[col].on && !p[col].mixed) red = true;
        }
        r.redundant[col] = red;
      }
    }
  }

  // A click on one column (or, with col null, on the master checkbox).
  click(id: string, col: Column | null): void {
    const r = this.byId.get(id);
    if (!r) return;
    if (col) {
      const on = r[col].mixed ? true : !r[col].on;
      this.setDown(r, col, on);
    } else {
      const on = master(r) !== "checked";
      for (const c of columns) this.setDown(r, c, on);
    }
    this.recomputeUp(r);
    this.markRedundant();
  }

  // Puts entries into the tree; ids that are not rows are ignored.
  load(entries: Entry[]): void {
    for (const r of this.rows) {
      r.device = { on: false, mixed: false };
      r.network = { on: false, mixed: false };
    }
    for (const e of entries) {
      const r = this.byId.get(e.id);
      if (!r) continue;
      if (e.device) this.setDown(r, "device", true);
      if (e.network) this.setDown(r, "network", true);
    }
    for (const r of this.rows) if (r.children.length === 0) this.recomputeUp(r);
    this.markRedundant();
  }

  // One entry per device row with a column checked.
  selection(): Entry[] {
    const out: Entry[] = [];
    for (const r of this.rows) {
      if (r.kind !== "device") continue;
      const device = r.device.on && !r.device.mixed;
      const network = r.network.on && !r.network.mixed;
      if (device || network) out.push({ id: r.id, device, network });
    }
    return out;
  }
}

export function master(r: TreeRow): "checked" | "unchecked" | "mixed" {
  const d = r.device.on && !r.device.mixed;
  const n = r.network.on && !r.network.mixed;
  if (d && n) return "checked";
  if (!d && !n && !r.device.mixed && !r.network.mixed) return "unchecked";
  return "mixed";
}
