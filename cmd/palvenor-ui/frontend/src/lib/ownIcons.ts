// The icons the bootstrap set has no shape for, on the same 16-unit box.
type Shape = { tag: string; attrs: Record<string, string> };

export const ownIcons: Record<string, Shape[]> = {
  // Four nodes joined to each other.
  mesh: [
    { tag: "path", attrs: { d: "M3 2.5a1.5 1.5 0 1 1 0 3 1.5 1.5 0 0 1 0-3m10 0a1.5 1.5 0 1 1 0 3 1.5 1.5 0 0 1 0-3M3 10.5a1.5 1.5 0 1 1 0 3 1.5 1.5 0 0 1 0-3m10 0a1.5 1.5 0 1 1 0 3 1.5 1.5 0 0 1 0-3" } },
    { tag: "path", attrs: { d: "M4.5 3.6h7v.8h-7zm0 8h7v.8h-7zM2.6 5.5h.8v5h-.8zm10 0h.8v5h-.8zM4.2 5l7.6 6-.5.6-7.6-6zm7.1-.6.5.6-7.6 6-.5-.6z" } },
  ],
  // A path from one end to the other that bounces off a middle point.
  "relay-bounce": [
    { tag: "path", attrs: { d: "M2 11.5a1.5 1.5 0 1 1 0 3 1.5 1.5 0 0 1 0-3m12 0a1.5 1.5 0 1 1 0 3 1.5 1.5 0 0 1 0-3M8 1.5a1.5 1.5 0 1 1 0 3 1.5 1.5 0 0 1 0-3" } },
    { tag: "path", attrs: { d: "m2.9 11.7 4.3-7 .7.4-4.3 7zm10.2 0-4.3-7-.7.4 4.3 7z" } },
  ],
};
