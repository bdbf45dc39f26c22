import { defineConfig, type Plugin } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { readFileSync } from "node:fs";
import path from "node:path";

// The icon names the pages draw. Their shapes come from the bootstrap-icons
// package at build time (see iconsPlugin); names it lacks are drawn by
// src/lib/ownIcons.ts.
const iconNames = [
  "arrow-repeat", "bell-fill", "box-arrow-up-right", "camera-video", "check", "check-lg", "check2",
  "chevron-down", "chevron-left", "chevron-right", "clipboard", "cloud-download", "cloud-fill",
  "cloud-slash", "cpu", "dash", "envelope", "exclamation-circle-fill", "exclamation-triangle-fill",
  "eye", "eye-slash", "file-text", "gear", "hdd", "hdd-network", "hdd-rack", "house-door-fill",
  "info-circle", "laptop", "pause-fill", "people-fill", "phone", "play-fill", "plus", "plus-lg",
  "search", "server", "share", "shield", "stop-fill", "three-dots-vertical", "trash", "unlock-fill",
  "x", "x-circle-fill", "x-lg",
];

// Serves the module "virtual:icons": a map from icon name to the list of its
// shape elements ({tag, attrs}) read from the package's SVG files, so the
// icon component draws them as ordinary elements (no markup strings).
function iconsPlugin(): Plugin {
  const id = "virtual:icons";
  return {
    name: "palvenor-icons",
    resolveId: (source) => (source === id ? "\0" + id : null),
    load(resolved) {
      if (resolved !== "\0" + id) return null;
      const dir = path.resolve("node_modules/bootstrap-icons/icons");
      const icons: Record<string, { tag: string; attrs: Record<string, string> }[]> = {};
      for (const name of iconNames) {
        const svg = readFileSync(path.join(dir, name + ".svg"), "utf8");
        const body = svg.replace(/^[\s\S]*?<svg[^>]*>/, "").replace(/<\/svg>\s*$/, "");
        const shapes = [];
        for (const m of body.matchAll(/<(path|circle|rect|ellipse|polygon|line)\b([^>]*?)\/?>/g)) {
          const attrs: Record<string, string> = {};
          for (const a of m[2].matchAll(/([a-zA-Z-]+)="([^"]*)"/g)) attrs[a[1]] = a[2];
          shapes.push({ tag: m[1], attrs });
        }
        if (shapes.length === 0) throw new Error(`icon ${name}: no shapes`);
        icons[name] = shapes;
      }
      return `export default ${JSON.stringify(icons)};`;
    },
  };
}

// The pages are served by the desktop program from its own scheme, so
// every asset path is absolute on that origin and nothing is inlined: the page's
// Content-Security-Policy allows scripts and styles from the scheme only.
export default defineConfig({
  base: "/",
  plugins: [iconsPlugin(), svelte()],
  build: {
    outDir: process.env.PALVENOR_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    target: "es2022",
  },
});
