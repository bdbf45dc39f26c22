// Mounts the status page alone, with a store the test fills through
// window.__initial and changes through window.__store; navigation and
// opened devices are recorded.
import { mount } from "svelte";
import StatusPage from "../src/pages/status/StatusPage.svelte";

const store = $state(window.__initial ?? {});
window.__store = store;
window.__nav = [];
window.__opened = [];
mount(StatusPage, {
  target: document.getElementById("app"),
  props: {
    agent: store,
    navigate: (p) => window.__nav.push(p),
    openDevice: (t) => window.__opened.push(JSON.parse(JSON.stringify(t))),
    setTitle: (t) => (document.title = t),
  },
});
