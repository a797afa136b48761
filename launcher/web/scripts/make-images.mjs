// Draws the interface's images with ImageMagick at build time: parchment, ink and gold ornament textures made
// from seeded noise and simple shapes, so the same sources always give the same files. Each image is redrawn
// only when this script is newer than it. Output: src/images/generated/*.webp (not committed).
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "src", "images", "generated");
mkdirSync(out, { recursive: true });
const self = statSync(fileURLToPath(import.meta.url)).mtimeMs;

// Seeded grey fractal noise mapped onto the range dark..light.
const noise = (w, h, seed, dark, light, blur = 2) => [
  "-seed", String(seed), "-size", `${w}x${h}`, "plasma:fractal", "-colorspace", "gray", "-blur", `0x${blur}`,
  "-auto-level", "-level", "20%,80%", "+level-colors", `${dark},${light}`,
];
// Parchment base of w x h: warm noise, blurred, tinted, with a soft darker rim.
const parchment = (w, h, seed, tint = "#d9c39a") => [
  ...noise(w, h, seed, "#c9ad7c", "#efe0bf"), "-fill", tint, "-colorize", "25%",
  "(", "-size", `${w}x${h}`, "radial-gradient:#00000000-#5a3a1a90", ")", "-compose", "over", "-composite",
];
// An ornamented border of thickness t: dark ink line, gold band, inner ink line, on a transparent middle.
const frame = (w, h, t, seed) => [
  ...noise(w, h, seed, "#6a4418", "#c99a45", 1),
  "(", "-size", `${w}x${h}`, "xc:black", "-fill", "white", "-draw", `rectangle 0,0 ${w - 1},${h - 1}`,
  "-fill", "black", "-draw", `rectangle ${t},${t} ${w - 1 - t},${h - 1 - t}`, ")",
  "-alpha", "off", "-compose", "copy-opacity", "-composite",
  "-compose", "over",
  "-fill", "none", "-stroke", "#2a1a10", "-strokewidth", "3", "-draw", `rectangle 2,2 ${w - 3},${h - 3}`,
  "-stroke", "#f0d58a", "-strokewidth", "1", "-draw", `rectangle 6,6 ${w - 7},${h - 7}`,
  "-stroke", "#3d2b1b", "-strokewidth", "2", "-draw", `rectangle ${t - 3},${t - 3} ${w - t + 2},${h - t + 2}`,
  "-fill", "#e0b25c", "-stroke", "#5a3a1a", "-strokewidth", "1",
  "-draw", `polygon ${t / 2},${t / 2 - 8} ${t / 2 + 8},${t / 2} ${t / 2},${t / 2 + 8} ${t / 2 - 8},${t / 2}`,
  "-draw", `polygon ${w - t / 2},${t / 2 - 8} ${w - t / 2 + 8},${t / 2} ${w - t / 2},${t / 2 + 8} ${w - t / 2 - 8},${t / 2}`,
  "-draw", `polygon ${t / 2},${h - t / 2 - 8} ${t / 2 + 8},${h - t / 2} ${t / 2},${h - t / 2 + 8} ${t / 2 - 8},${h - t / 2}`,
  "-draw", `polygon ${w - t / 2},${h - t / 2 - 8} ${w - t / 2 + 8},${h - t / 2} ${w - t / 2},${h - t / 2 + 8} ${w - t / 2 - 8},${h - t / 2}`,
];
// A rounded plate of colour a..b with a gold edge.
const plate = (w, h, a, b, seed, r = 14) => [
  ...noise(w, h, seed, b, a, 1.5),
  "(", "-size", `${w}x${h}`, "xc:black", "-fill", "white", "-draw", `roundrectangle 1,1 ${w - 2},${h - 2} ${r},${r}`, ")",
  "-alpha", "off", "-compose", "copy-opacity", "-composite", "-compose", "over",
  "-fill", "none", "-stroke", "#c99a45", "-strokewidth", "3", "-draw", `roundrectangle 3,3 ${w - 4},${h - 4} ${r},${r}`,
  "-stroke", "#2a1a10", "-strokewidth", "1", "-draw", `roundrectangle 1,1 ${w - 2},${h - 2} ${r},${r}`,
];

// The title as the theme's wordmark: capitals of a bold serif in red (a vertical gradient with a little grain),
// edged in gold and outlined in ink, over a gold rule with a diamond in the middle and at both ends. The font
// comes from Debian's fonts-dejavu-core, so every build draws the same letters.
const SERIF = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf";
const wordmark = (title, w, h) => {
  if (!existsSync(SERIF)) throw new Error(`the logo's font is missing: ${SERIF} (Debian package fonts-dejavu-core)`);
  const type = ["-font", SERIF, "-pointsize", "120", "-kerning", "12", "-gravity", "north"];
  const at = ["-annotate", "+0+14", title];
  const mid = w / 2, y = 199;
  const diamond = (x, r) => ["-draw", `polygon ${x},${y - r} ${x + r},${y} ${x},${y + r} ${x - r},${y}`];
  return [
    "-size", `${w}x${h}`, "xc:none", ...type,
    "-stroke", "#2a1a10", "-strokewidth", "14", "-fill", "#2a1a10", ...at,
    "-stroke", "#e0b25c", "-strokewidth", "6", "-fill", "#e0b25c", ...at,
    "(", "-size", `${w}x${h}`, "gradient:#c8321f-#5c0c08",
    "(", ...noise(w, h, 22, "#c8c8c8", "#ffffff", 1), ")", "-compose", "multiply", "-composite",
    "(", "-size", `${w}x${h}`, "xc:black", ...type, "-fill", "white", "-stroke", "none", ...at, ")",
    "-alpha", "off", "-compose", "copy-opacity", "-composite", ")",
    "-compose", "over", "-composite", "+gravity",
    "-fill", "none", "-stroke", "#5a3a1a", "-strokewidth", "2",
    "-draw", `line 140,${y - 7} ${mid - 35},${y - 7}`, "-draw", `line ${mid + 35},${y - 7} ${w - 140},${y - 7}`,
    "-stroke", "#8a5c26", "-strokewidth", "3",
    "-draw", `line 70,${y} ${mid - 25},${y}`, "-draw", `line ${mid + 25},${y} ${w - 70},${y}`,
    "-fill", "#e0b25c", "-stroke", "#5a3a1a", "-strokewidth", "2", ...diamond(mid, 19), ...diamond(70, 7), ...diamond(w - 70, 7),
  ];
};

const images = {
  "bg.webp": [...parchment(1672, 941, 11, "#cdb58a"), "-alpha", "off"],
  "frame.webp": frame(620, 286, 62, 12),
  "panel.webp": [
    ...parchment(594, 313, 13),
    "(", ...frame(594, 313, 28, 14), ")", "-compose", "over", "-composite",
  ],
  "row.webp": plate(692, 91, "#ecdcbc", "#d8c29a", 15, 12),
  "rule-q.webp": [
    "-size", "877x16", "xc:none", "-stroke", "#8a5c26", "-strokewidth", "2", "-draw", "line 8,8 868,8",
    "-stroke", "#5a3a1a", "-strokewidth", "1", "-draw", "line 30,4 846,4", "-draw", "line 30,12 846,12",
    "-fill", "#a3190f", "-stroke", "#5a3a1a", "-draw", "polygon 438,1 445,8 438,15 431,8",
  ],
  "banner-parchment.webp": plate(854, 169, "#f1e2c2", "#d4bb8c", 16, 24),
  "button-red.webp": plate(176, 92, "#b8241a", "#6e100b", 17, 16),
  "plaque-red.webp": plate(602, 120, "#b01f16", "#5c0c08", 18, 20),
  "switch-off.webp": [
    ...plate(200, 93, "#b7a07a", "#8f7a58", 19, 46),
    "-fill", "#e9d8b6", "-stroke", "#5a3a1a", "-strokewidth", "3", "-draw", "circle 46,46 46,12",
  ],
  "switch-on.webp": [
    ...plate(196, 93, "#b8241a", "#7a130d", 20, 46),
    "-fill", "#f3e4c3", "-stroke", "#5a3a1a", "-strokewidth", "3", "-draw", "circle 150,46 150,12",
  ],
  "slider-fill.webp": noise(250, 30, 21, "#7a130d", "#b8241a", 1),
  "slider-thumb.webp": [
    "-size", "58x60", "xc:none", "-fill", "#e0b25c", "-stroke", "#5a3a1a", "-strokewidth", "3",
    "-draw", "polygon 29,3 55,30 29,57 3,30", "-fill", "#a3190f", "-draw", "polygon 29,18 41,30 29,42 17,30",
  ],
  "logo.webp": wordmark("QOR VALEN", 1081, 226),
  "emblem.webp": [
    "-size", "44x44", "xc:none", "-fill", "#a3190f", "-stroke", "#e0b25c", "-strokewidth", "3",
    "-draw", "polygon 22,2 42,22 22,42 2,22", "-fill", "#f3e4c3", "-stroke", "none", "-draw", "circle 22,22 22,15",
  ],
};

for (const [name, args] of Object.entries(images)) {
  const file = join(out, name);
  if (existsSync(file) && statSync(file).mtimeMs >= self) continue;
  execFileSync("convert", [...args, "-define", "webp:lossless=false", "-quality", "82", file], { stdio: "inherit" });
}
