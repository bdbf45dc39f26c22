// The page's own navigation: the current path and query, changed through
// the history so the program's scheme keeps serving the one shell.

export const route = $state({ path: location.pathname, search: location.search });

function sync(): void {
  route.path = location.pathname;
  route.search = location.search;
}

window.addEventListener("popstate", sync);

// Goes to a path of this page (a leading "/" and an optional query).
export function navigate(to: string, replace = false): void {
  const target = "/" + to.replace(/^\/+/, "");
  if (replace) history.replaceState(null, "", target);
  else history.pushState(null, "", target);
  sync();
}

export function query(name: string): string | null {
  return new URLSearchParams(route.search).get(name);
}
