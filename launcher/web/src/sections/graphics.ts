// The graphics page's rules: presets, render scales and their labels, the window sizes a display can hold and
// the aspect ratio changes that keep the window size usable.
import type { DisplayInfo, Settings } from "../backend/types";

export type Preset = { value: string; key: string; internalResolution: string; filter: string; sharpness?: number; fxaa: boolean };
export const PRESETS: Preset[] = [
  { value: "performance", key: "presetPerformance", internalResolution: "1", filter: "bilinear", fxaa: false },
  { value: "balanced", key: "presetBalanced", internalResolution: "2", filter: "bilinear", sharpness: 0.8, fxaa: true },
  { value: "quality", key: "presetQuality", internalResolution: "3", filter: "fsr", sharpness: 0.8, fxaa: true },
];

export const RENDER_SCALES = [0.25, 0.5, 0.75, 1, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8];
// String(n) is the shortest decimal text with a point and no trailing zeros for every scale in the list.
export const scaleText = (s: number) => String(s);
const SCALE_TEXTS = RENDER_SCALES.map(scaleText);

const RESOLUTION_NAMES: Record<number, string> = {
  540: "SD", 720: "HD", 900: "HD+", 1080: "FHD", 1440: "QHD", 1800: "QHD+", 2160: "4K UHD", 2880: "5K",
};

const WINDOW_SIZES: [number, number][] = [
  [1024, 768], [1280, 960], [1440, 1080], [1600, 1200], [1920, 1440], [2880, 2160],
  [1152, 648], [1280, 720], [1366, 768], [1600, 900], [1920, 1080], [2560, 1440], [3200, 1800], [3840, 2160],
  [1280, 800], [1440, 900], [1680, 1050], [1920, 1200], [2560, 1600], [3840, 2400],
  [2560, 1080], [3440, 1440], [3840, 1600], [5120, 2160],
  [3840, 1080], [5120, 1440], [7680, 2160],
];

export const ASPECTS: { value: string; key: string; detail?: string; ratio: number }[] = [
  { value: "4:3", key: "aspect43", ratio: 4 / 3 },
  { value: "16:9", key: "aspect169", ratio: 16 / 9 },
  { value: "16:10", key: "aspect1610", ratio: 16 / 10 },
  { value: "21:9", key: "aspect219", ratio: 21 / 9 },
  { value: "32:9", key: "aspect329", detail: "aspect329Detail", ratio: 32 / 9 },
];

export const displayRatio = (d: DisplayInfo) => d.widthPx / Math.max(1, d.heightPx);

export function screenAspectClass(d: DisplayInfo): string {
  const r = displayRatio(d);
  if (r >= 3) return "32:9";
  if (r >= 2.2) return "21:9";
  if (r >= 1.7) return "16:9";
  if (r >= 1.5) return "16:10";
  return "4:3";
}

export function aspectRatio(aspect: string, d: DisplayInfo): number {
  const parts = String(aspect ?? "").split(":");
  if (parts.length === 2) {
    const [w, h] = parts.map(Number);
    if (w > 0 && h > 0) return w / h;
  }
  return displayRatio(d);
}

export type WindowSize = { text: string; value: string; area: number };
export const sizeValue = (w: number, h: number) => `${w}x${h}`;

export function windowSizeOptions(aspect: string, d: DisplayInfo, nativeText: string): WindowSize[] {
  const r = aspectRatio(aspect, d);
  const list: (WindowSize & { order: number })[] = [];
  const own = sizeValue(d.widthPx, d.heightPx);
  [...WINDOW_SIZES, [d.widthPx, d.heightPx] as [number, number]].forEach(([w, h], order) => {
    if (w > d.widthPx || h > d.heightPx || h <= 0) return;
    if (Math.abs(w / h - r) > 0.06) return;
    const value = sizeValue(w, h);
    if (list.some((o) => o.value === value)) return;
    const text = `${w} × ${h}` + (value === own ? `  (${nativeText})` : "");
    list.push({ text, value, area: w * h, order });
  });
  list.sort((a, b) => a.area - b.area || a.order - b.order);
  return list.map(({ text, value, area }) => ({ text, value, area }));
}

// The patch of an aspect change: the aspect, no stretch, and the largest fitting size when the current one
// is not offered for the new aspect.
export function aspectPatch(aspect: string, s: Settings, d: DisplayInfo, extra: Partial<Settings> = {}): Partial<Settings> {
  const patch: Partial<Settings> = { ...extra, aspectMode: aspect, stretch: false };
  const options = windowSizeOptions(aspect, d, "");
  if (options.length > 0 && !options.some((o) => o.value === sizeValue(s.widthPx, s.heightPx))) {
    const [w, h] = options[options.length - 1].value.split("x").map(Number);
    patch.widthPx = w;
    patch.heightPx = h;
  }
  return patch;
}

export function widescreenPatch(on: boolean, s: Settings, d: DisplayInfo): Partial<Settings> {
  if (!on) return { widescreen: false };
  const aspect = s.aspectMode && s.aspectMode !== "4:3" ? s.aspectMode : screenAspectClass(d);
  return aspectPatch(aspect, s, d, { widescreen: true });
}

export function presetInForce(s: Settings): string {
  const filter = s.filter ? s.filter : "fsr";
  const found = PRESETS.find(
    (p) =>
      p.internalResolution === s.internalResolution && p.filter === filter && p.fxaa === s.fxaa &&
      !(filter === "fsr" && p.sharpness !== undefined && Math.abs(p.sharpness - s.sharpness) >= 1e-6),
  );
  return found ? found.value : "custom";
}

export function presetPatch(value: string): Partial<Settings> | null {
  const p = PRESETS.find((x) => x.value === value);
  if (!p) return null;
  const patch: Partial<Settings> = { internalResolution: p.internalResolution, filter: p.filter, fxaa: p.fxaa };
  if (p.sharpness !== undefined) patch.sharpness = p.sharpness;
  return patch;
}

export const scaleInForce = (internal: string) => (SCALE_TEXTS.includes(internal) ? internal : "2");

export function scaleLabel(s: number, f: (key: string, ...args: unknown[]) => string): { text: string; detail?: string } {
  let text: string;
  if (s === 1) text = f("scaleNative");
  else {
    const h = Math.round(360 * s);
    const name = RESOLUTION_NAMES[h];
    text = name ? f("scaleLabel", scaleText(s), h, name) : f("scaleLabelPlain", scaleText(s), h);
  }
  if (s === 2) text += " · " + f("scaleDefault");
  const detail = s === 2 ? "internalRecommended" : s >= 4 ? "internalHeavy" : s < 1 ? "internalBelowNative" : undefined;
  return { text, detail: detail ? f(detail) : undefined };
}

// The aspect options' labels, with the mark of the one matching the display.
export function aspectLabel(ratio: number, d: DisplayInfo, text: string, screenText: string): string {
  return Math.abs(ratio - displayRatio(d)) < 0.04 ? `${text}  ·  ${screenText}` : text;
}

export const ADJUSTMENTS = ["brightness", "contrast", "gamma", "saturation"] as const;
