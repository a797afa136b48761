// The generated images (scripts/make-images.mjs). The emblem travels inside the script as a data address.
import emblemUrl from "./generated/emblem.webp?inline";
import logoUrl from "./generated/logo.webp";
import panelUrl from "./generated/panel.webp";
import buttonRedUrl from "./generated/button-red.webp";

export { emblemUrl, logoUrl, panelUrl, buttonRedUrl };
