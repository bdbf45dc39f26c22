// Input rules and naming shared by the devices and scan pages.

// Four groups of one to three digits separated by points (no range check).
export function validTarget(ip: string): boolean {
  return /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(ip.trim());
}

// Lower-case letters and digits, "-" inside only, at most 63 characters.
export function validDeviceName(name: string): boolean {
  const n = name.trim().toLowerCase();
  return n.length <= 63 && /^[a-z0-9]([a-z0-9-]*[a-z0-9])?$/.test(n);
}

const vendorWords: [(v: string) => boolean, string][] = [
  [(v) => v.includes("synology"), "nas"],
  [(v) => v.includes("qnap"), "nas"],
  [(v) => v.includes("western digital") || v.includes("wd "), "nas"],
  [(v) => v.includes("hikvision"), "camera"],
  [(v) => v.includes("dahua"), "camera"],
  [(v) => v.includes("axis"), "camera"],
  [(v) => v.includes("ubiquiti") || v.includes("unifi"), "unifi"],
  [(v) => v.includes("raspberry"), "pi"],
  [(v) => v.includes("hp") || v.includes("hewlett"), "printer"],
  [(v) => v.includes("canon"), "printer"],
  [(v) => v.includes("brother"), "printer"],
  [(v) => v.includes("epson"), "printer"],
  [(v) => v.includes("sonos"), "sonos"],
  [(v) => v.includes("roku"), "roku"],
  [(v) => v.includes("amazon"), "echo"],
  [(v) => v.includes("google"), "google"],
  [(v) => v.includes("apple"), "apple"],
  [(v) => v.includes("ring"), "ring"],
  [(v) => v.includes("nest"), "nest"],
  [(v) => v.includes("philips") && v.includes("hue"), "hue"],
  [(v) => v.includes("samsung"), "samsung"],
  [(v) => v.includes("lg ") || v.startsWith("lg"), "lg"],
  [(v) => v.includes("intel"), "pc"],
  [(v) => v.includes("dell"), "pc"],
  [(v) => v.includes("lenovo"), "pc"],
  [(v) => v.includes("vmware"), "vm"],
  [(v) => v.includes("espressif"), "esp"],
];

export interface Discovered {
  IP?: string;
  MAC?: string;
  Vendor?: string;
  Hostname?: string;
  IsOnvif?: boolean;
}

// The name a found device is added under: its host name, else a word from
// its vendor followed by the last number of its address.
export function deviceName(d: Discovered): { name: string; madeUp: boolean } {
  if (d.Hostname) return { name: d.Hostname, madeUp: false };
  const last = String(d.IP ?? "").split(".").pop() ?? "";
  let word = "dev";
  if (d.IsOnvif) word = "camera";
  else {
    const v = String(d.Vendor ?? "").toLowerCase();
    for (const [test, w] of vendorWords) {
      if (test(v)) {
        word = w;
        break;
      }
    }
  }
  return { name: word + last, madeUp: true };
}
