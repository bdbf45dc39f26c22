declare module "virtual:icons" {
  const icons: Record<string, { tag: string; attrs: Record<string, string> }[]>;
  export default icons;
}
