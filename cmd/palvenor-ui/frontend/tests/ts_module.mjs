// Loads a TypeScript module of the front end in node: esbuild (from the
// front end's npm tree, PALVENOR_NODE_MODULES) bundles it into one ES module
// that is imported from a data address.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const nodeModules = process.env.PALVENOR_NODE_MODULES;
if (!nodeModules) throw new Error("PALVENOR_NODE_MODULES is not set");
const require = createRequire(path.join(nodeModules, "/"));
const esbuild = require("esbuild");

// rel is relative to this directory (tests/).
export async function importTs(rel) {
  const out = await esbuild.build({
    entryPoints: [path.resolve(here, rel)],
    bundle: true,
    format: "esm",
    platform: "neutral",
    write: false,
    logLevel: "silent",
  });
  const code = out.outputFiles[0].text;
  return import("data:text/javascript;base64," + Buffer.from(code).toString("base64"));
}

// A script for the page (an init script of the browser tests) that sets
// window.__checkCall(method, args) from the typed method table in
// src/bridgeMethods.ts: "" for a call that fits, else why it does not.
export async function bridgeTableScript() {
  const out = await esbuild.build({
    entryPoints: [path.resolve(here, "../src/bridgeMethods.ts")],
    bundle: true,
    format: "iife",
    globalName: "__bridgeTable",
    platform: "browser",
    write: false,
    logLevel: "silent",
  });
  return out.outputFiles[0].text + "\nwindow.__checkCall = __bridgeTable.checkCall;\n";
}
