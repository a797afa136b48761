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

// The inset shadow of a panel's fill (18px blur, the colour #6e4c26 at 28 %) as the nine parts of a square:
// the shadow of the space around a rounded rectangle of radius 6, blurred (a blur radius of 18 px is a Gaussian of
// standard deviation 9), kept inside it. Painted as a border image it draws the same picture as the shadow,
// without blurring the whole panel again on every frame the web view paints in software. Its borders are 32 px,
// where the shadow has faded out (it is gone after 22 px).
const insetShadow = (size, margin, radius, sigma, colour, opacity) => [
  "-size", `${size}x${size}`, `xc:${colour}`,
  "(", "-size", `${size + 2 * margin}x${size + 2 * margin}`, "xc:white", "-fill", "black",
  "-draw", `roundrectangle ${margin},${margin} ${margin + size - 1},${margin + size - 1} ${radius},${radius}`,
  "-blur", `0x${sigma}`, "-crop", `${size}x${size}+${margin}+${margin}`, "+repage",
  "(", "-size", `${size}x${size}`, "xc:black", "-fill", "white",
  "-draw", `roundrectangle 0,0 ${size - 1},${size - 1} ${radius},${radius}`, ")",
  "-compose", "multiply", "-composite", "-evaluate", "multiply", String(opacity), ")",
  "-alpha", "off", "-compose", "copy-opacity", "-composite",
];

// A select box's shadows (38 px high, border 2 px, corner radius 8), cut for a border image that stretches
// only sideways (its slices take the whole height). Outside: 0 2px 5px #321c0859 under 0 1px #fff0cdb3, kept
// outside the box, on a margin of 14 px. Inside the border: inset 0 -2px 3px #5a3a1a38 under the ring inset
// 0 0 0 1px #fff4daa6. Drawn from images, the boxes blur nothing when the web view paints them in software.
const roundBox = (w, h, x, y, bw, bh, r) => [
  "-size", `${w}x${h}`, "xc:black", "-fill", "white", "-draw", `roundrectangle ${x},${y} ${x + bw - 1},${y + bh - 1} ${r},${r}`,
];
const tinted = (w, h, colour) => ["(", "-size", `${w}x${h}`, `xc:${colour}`, ")", "+swap", "-alpha", "off", "-compose", "copy-opacity", "-composite"];
const selectOuterShadow = (w, h, pad) => {
  const W = w + 2 * pad, H = h + 2 * pad;
  return [
    "(", ...roundBox(W, H, pad, pad + 2, w, h, 8), "-blur", "0x2.5", "-evaluate", "multiply", String(0x59 / 255), ...tinted(W, H, "#321c08"), ")",
    "(", ...roundBox(W, H, pad, pad + 1, w, h, 8), "-evaluate", "multiply", String(0xb3 / 255), ...tinted(W, H, "#fff0cd"), ")",
    "-compose", "over", "-composite",
    "(", ...roundBox(W, H, pad, pad, w, h, 8), "-negate", "-alpha", "copy", ")", "-compose", "dst-in", "-composite",
  ];
};
const selectInnerShadow = (w, h) => {
  const m = 10;
  return [
    "(", ...roundBox(w + 2 * m, h + 2 * m, m, m - 2, w, h, 6), "-negate", "-blur", "0x1.5", "-crop", `${w}x${h}+${m}+${m}`, "+repage",
    "(", ...roundBox(w, h, 0, 0, w, h, 6), ")", "-compose", "multiply", "-composite",
    "-evaluate", "multiply", String(0x38 / 255), ...tinted(w, h, "#5a3a1a"), ")",
    "(", ...roundBox(w, h, 0, 0, w, h, 6), "(", ...roundBox(w, h, 1, 1, w - 2, h - 2, 5), ")", "-compose", "minus-src", "-composite",
    "-evaluate", "multiply", String(0xa6 / 255), ...tinted(w, h, "#fff4da"), ")",
    "-compose", "over", "-composite",
  ];
};

// A picture's drop shadow, drawn into an image: the picture's outline moved down by dy, blurred (standard
// deviation sigma) and tinted; it takes the place of the picture. Sizes are the image's own pixels: a drop
// shadow of offset o and blur b on the screen (a drop shadow's blur is the Gaussian's standard deviation),
// where the image is drawn at the scale k, has dy = o / k and sigma = b / k.
const shadowOf = (w, h, dy, sigma, colour, opacity) => [
  "-alpha", "extract", "-background", "black", "-virtual-pixel", "background",
  "-distort", "SRT", `0,0 1 0 0,${dy}`, "-alpha", "off", "-blur", `0x${sigma}`,
  "-evaluate", "multiply", String(opacity), ...tinted(w, h, colour),
];

// The title's wordmark with its drop shadow (0 3px 3px, #280f05 at 40 %, where the 1081 px wide image is drawn
// 430 px wide), on a margin of 40 px below the wordmark for the shadow's fall. The page draws the picture at
// the wordmark's own size and lets the margin hang below it.
const LOGO_SCALE = 430 / 1081;
const shadowedWordmark = (title, w, h) => [
  ...wordmark(title, w, h), "-background", "none", "-extent", `${w}x${h + 40}`,
  "(", "+clone", ...shadowOf(w, h + 40, 3 / LOGO_SCALE, 3 / LOGO_SCALE, "#280f05", 0.4), ")",
  "+swap", "-compose", "over", "-composite",
];

// The panels' frame (frame.webp) is drawn as four sides, each with its own drop shadow (0 2px 3px, #281408 at
// 35 %, where the frame's 62 px are drawn 30 px wide): the sides between the corners first, then the top and
// the bottom with the corners over them. These two images draw those shadows instead of a filter, as border
// images with margins of 31 px around the frame: all shadows, under the frame, and the ones of the top and the
// bottom where they fall on the sides, over it. Cut 124 px from each edge (margin, border and as much inside,
// where the inner shadow falls), the parts that are not the same all along an edge lie in the corners.
const FRAME_SCALE = 30 / 62;
const frameShadows = (w, h, t, seed, over) => {
  const pad = 31, W = w + 2 * pad, H = h + 2 * pad, e = pad + t;
  const part = (...rects) => [
    "mpr:frame", "(", "-size", `${W}x${H}`, "xc:black", "+antialias", "-stroke", "none", "-fill", "white",
    ...rects.flatMap((r) => ["-draw", `rectangle ${r}`]), "-alpha", "copy", ")", "-compose", "dst-in", "-composite",
  ];
  const sides = part(`0,${e} ${e - 1},${H - e - 1}`, `${W - e},${e} ${W - 1},${H - e - 1}`);
  const ends = part(`0,0 ${W - 1},${e - 1}`, `0,${H - e} ${W - 1},${H - 1}`);
  const shadow = shadowOf(W, H, 2 / FRAME_SCALE, 3 / FRAME_SCALE, "#281408", 0x59 / 255);
  return [
    ...frame(w, h, t, seed), "-background", "none", "-gravity", "center", "-extent", `${W}x${H}`, "+gravity",
    "-write", "mpr:frame", "+delete",
    ...(over
      ? ["(", ...ends, ...shadow, ")", "(", ...sides, ")", "-compose", "dst-in", "-composite"]
      : ["(", ...sides, ...shadow, ")", "(", ...ends, ...shadow, ")", "-compose", "over", "-composite"]),
  ];
};

const images = {
  // Drawn to cover the window: made at the size at which it covers the window as it first opens (1440 x 1000),
  // so the web view copies it there instead of scaling it on every frame it paints in software.
  "bg.webp": [...parchment(1672, 941, 11, "#cdb58a"), "-alpha", "off", "-resize", "1778x1000!"],
  "frame.webp": frame(620, 286, 62, 12),
  "frame-shadows.webp": frameShadows(620, 286, 62, 12, false),
  "frame-shadows-over.webp": frameShadows(620, 286, 62, 12, true),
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
  "select-outer.webp": selectOuterShadow(80, 38, 14),
  "select-inner.webp": selectInnerShadow(80, 34),
  "fill-shadow.webp": insetShadow(96, 48, 6, 9, "#6e4c26", 0x47 / 255),
  "logo.webp": shadowedWordmark("QOR VALEN", 1081, 226),
  "emblem.webp": [
    "-size", "44x44", "xc:none", "-fill", "#a3190f", "-stroke", "#e0b25c", "-strokewidth", "3",
    "-draw", "polygon 22,2 42,22 22,42 2,22", "-fill", "#f3e4c3", "-stroke", "none", "-draw", "circle 22,22 22,15",
  ],
};

// A faint shadow keeps its smooth fall only without loss (the lossy coder bands it); it is small anyway.
const LOSSLESS = new Set([
  "fill-shadow.webp", "select-outer.webp", "select-inner.webp", "frame-shadows.webp", "frame-shadows-over.webp",
]);

for (const [name, args] of Object.entries(images)) {
  const file = join(out, name);
  if (existsSync(file) && statSync(file).mtimeMs >= self) continue;
  const lossless = LOSSLESS.has(name);
  const quality = lossless ? ["-define", "webp:lossless=true"] : ["-define", "webp:lossless=false", "-quality", "82"];
  execFileSync("convert", [...args, ...quality, file], { stdio: "inherit" });
}
