// One visibility manager for the whole page: tells the program whether the
// page is visible (it long-polls the daemon's events only then), hands the
// daemon's events to the pages that registered for them and runs timers
// that pause while the page is hidden.
import { call, on } from "../bridge";

type ChangeCallback = (visible: boolean, reason?: "blur" | "focus") => void;
type EventCallback = (payload: unknown) => void;

const eventTypes = ["sync_complete", "vdev_changed", "tunnel_changed", "config_changed"];

export class VisibilityManager {
  visible = document.visibilityState !== "hidden";
  private changeCallbacks = new Set<ChangeCallback>();
  private eventCallbacks = new Map<string, Set<EventCallback>>();

  constructor() {
    document.addEventListener("visibilitychange", () => {
      this.visible = document.visibilityState !== "hidden";
      for (const cb of [...this.changeCallbacks]) cb(this.visible);
      this.report();
    });
    window.addEventListener("blur", () => {
      for (const cb of [...this.changeCallbacks]) cb(this.visible, "blur");
    });
    window.addEventListener("focus", () => {
      for (const cb of [...this.changeCallbacks]) cb(this.visible, "focus");
    });
    try {
      this.report();
      for (const type of eventTypes) {
        on("daemon:" + type, (payload) => {
          for (const cb of [...(this.eventCallbacks.get(type) ?? [])]) cb(payload);
        });
      }
    } catch (e) {
      console.warn("Daemon events not available:", e);
    }
  }

  private report(): void {
    call("OnVisibilityChange", this.visible).catch((e) => console.warn("Daemon events not available:", e));
  }

  onChange(cb: ChangeCallback): () => void {
    this.changeCallbacks.add(cb);
    return () => this.changeCallbacks.delete(cb);
  }

  onDaemonEvent(type: string, cb: EventCallback): () => void {
    let set = this.eventCallbacks.get(type);
    if (!set) {
      set = new Set();
      this.eventCallbacks.set(type, set);
    }
    set.add(cb);
    return () => set!.delete(cb);
  }

  // Runs fn every period while the page is visible. It does not run at
  // once; after the page comes back it runs at once when a period has
  // passed since the last run, then keeps its rhythm.
  createManagedInterval(fn: () => void, period: number): () => void {
    let timer: ReturnType<typeof setInterval> | undefined;
    let last = Date.now();
    const tick = () => {
      last = Date.now();
      fn();
    };
    const start = () => {
      if (timer === undefined) timer = setInterval(tick, period);
    };
    const stop = () => {
      if (timer !== undefined) clearInterval(timer);
      timer = undefined;
    };
    if (this.visible) start();
    const off = this.onChange((visible, reason) => {
      if (reason) return;
      if (!visible) {
        stop();
        return;
      }
      stop();
      if (Date.now() - last >= period) tick();
      start();
    });
    return () => {
      stop();
      off();
    };
  }
}

let instance: VisibilityManager | undefined;

export function visibility(): VisibilityManager {
  instance ??= new VisibilityManager();
  return instance;
}
