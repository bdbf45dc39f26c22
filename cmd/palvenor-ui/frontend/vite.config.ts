import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The pages are served by the desktop program from its own scheme, so
// every asset path is absolute on that origin and nothing is inlined: the page's
// Content-Security-Policy allows scripts and styles from the scheme only.
export default defineConfig({
  base: "/",
  plugins: [svelte()],
  build: {
    outDir: process.env.PALVENOR_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    target: "es2022",
  },
});
