// Addresses of the central service, fixed when the pages are built.
export const serviceDomain = "palvenor.net";
export const webSite = "https://palvenor.net";
export const helpPage = "https://palvenor.net/help";
export const webAppHost = "app.palvenor.net";
export const webAppAddress = "https://app.palvenor.net";
export const supportMail = "support@palvenor.net";
// API hosts: "api" with optional digits directly under the service's domain.
export const apiHostPattern = /\/api\d*\.palvenor\.net/;
