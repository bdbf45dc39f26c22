// The page's side of the bridge to the desktop program.
//
// Calls: every bound method is reached through the WebKit script message
// handler "pv", whose postMessage answers with a promise. The request is
// the JSON text {"method": name, "args": [...]}; the answer is the JSON text
// of the method's result, and a failed call rejects with the method's
// error text.
//
// Events: the program calls window.__pvEmit(name, payload) with a parsed
// JSON payload; every listener of that name receives it.

import type { ArgsOf, MethodName, ResultOf } from "./bridgeMethods";

type Listener = (payload: unknown) => void;

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __pvEmit?: (name: string, payload: unknown) => void;
  }
}

const listeners = new Map<string, Set<Listener>>();

export function emit(name: string, payload: unknown): void {
  for (const fn of listeners.get(name) ?? []) {
    try {
      fn(payload);
    } catch (e) {
      console.error(`listener of ${name} failed`, e);
    }
  }
}

window.__pvEmit = emit;

// Subscribes to a named event; the returned function unsubscribes.
export function on(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(fn);
  return () => set!.delete(fn);
}

// Calls a bound method of the desktop program (names and arguments from
// the table in bridgeMethods.ts). The answer may lack keys or be null: the
// program answers what the daemon gave it.
export async function call<M extends MethodName>(method: M, ...args: ArgsOf<M>): Promise<ResultOf<M> | undefined> {
  const handler = window.webkit?.messageHandlers?.pv;
  if (!handler) throw new Error("the desktop program is not reachable");
  const answer = await handler.postMessage(JSON.stringify({ method, args }));
  if (typeof answer !== "string" || answer === "") return undefined;
  return JSON.parse(answer) as ResultOf<M>;
}

// Drops every subscription to a named event.
export function offAll(name: string): void {
  listeners.delete(name);
}

// Opens an outside address (http, https or mailto) in the system browser:
// the window hands a new-window request made by a user's action to the
// desktop and never navigates itself.
// Other schemes (an empty or odd portal address from the configuration)
// are not handed on.
export function openInBrowser(url: string): void {
  if (!/^(https?:\/\/|mailto:)/i.test(url)) {
    console.warn("not opened:", url);
    return;
  }
  window.open(url, "_blank", "noopener");
}
