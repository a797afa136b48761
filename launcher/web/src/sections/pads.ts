// Gamepad settings: the face-button order, the custom map of every pad button, and the hand-made layout of a
// device without one, each read with the same rules as the launcher.
import type { LiveDevice } from "../backend/types";

export const FACE = ["cross", "circle", "square", "triangle"] as const;
export const SOURCES = ["a", "b", "x", "y", "lb", "rb", "lt", "rt", "back", "start", "ls", "rs", "up", "down", "left", "right"] as const;
export const TARGETS = [
  "cross", "circle", "square", "triangle", "l1", "r1", "l2", "r2", "select", "start", "l3", "r3", "up", "down", "left",
  "right", "none",
] as const;
export type Scheme = "classic" | "modern" | "custom";
export type Layout = Record<string, string>;

const CLASSIC_FACE = ["cross", "circle", "square", "triangle"];
const MODERN_FACE = ["cross", "triangle", "circle", "square"];

// Stored values are read as text whatever they are, so a value the page cannot read shows the default.
const text = (value: unknown) => (typeof value === "string" ? value : "");

export function faceOrder(padButtons: string, modern: boolean): string[] {
  const pieces = text(padButtons).split(",");
  return pieces.length === 4 ? pieces : [...(modern ? MODERN_FACE : CLASSIC_FACE)];
}

export function swapFace(order: string[], i: number, v: string): string {
  const next = [...order];
  const old = next[i];
  for (let k = 0; k < next.length; k++) if (k !== i && next[k] === v) next[k] = old;
  next[i] = v;
  return next.join(",");
}

const trim = (s: string) => s.replace(/^[ \t]+|[ \t]+$/g, "");

export function readLayout(stored: string): Layout | null {
  const text = typeof stored === "string" ? stored : "";
  if (!text) return null;
  const layout: Layout = Object.fromEntries(SOURCES.map((s) => [s, "none"]));
  const pieces = text.split(";");
  if (pieces.length > 1 && trim(pieces[pieces.length - 1]) === "") pieces.pop();
  const seen = new Set<string>();
  for (const raw of pieces) {
    const piece = trim(raw);
    const eq = piece.indexOf("=");
    if (piece === "" || eq < 0) return null;
    const source = trim(piece.slice(0, eq));
    const target = trim(piece.slice(eq + 1));
    if (!(SOURCES as readonly string[]).includes(source) || !(TARGETS as readonly string[]).includes(target) || seen.has(source)) return null;
    seen.add(source);
    layout[source] = target;
  }
  return Object.values(layout).includes("start") ? layout : null;
}

export const writeLayout = (layout: Layout) => SOURCES.map((s) => `${s}=${layout[s] ?? "none"}`).join(";");

export function schemeOf(padMap: string, modern: boolean): Scheme {
  return readLayout(padMap) ? "custom" : modern ? "modern" : "classic";
}

export function defaultLayout(modern: boolean, order: string[]): Layout {
  const faceDefault = modern ? MODERN_FACE : CLASSIC_FACE;
  const face = (i: number) => ((TARGETS as readonly string[]).includes(order[i]) ? order[i] : faceDefault[i]);
  return {
    a: face(0), b: face(1), x: face(2), y: face(3), lb: "l1", rb: "r1", lt: modern ? "r2" : "l2", rt: modern ? "l2" : "r2",
    back: "select", start: "start", ls: "l3", rs: "r3", up: "up", down: "down", left: "left", right: "right",
  };
}

// The targets other than none that more than one source presses, in target order.
export function sharedTargets(layout: Layout): string[] {
  return TARGETS.filter((t) => t !== "none" && SOURCES.filter((s) => layout[s] === t).length > 1);
}

// ---- The hand-made layout of one device.
export const SDL_TARGETS = [
  "a", "b", "x", "y", "back", "guide", "start", "leftstick", "rightstick", "leftshoulder", "rightshoulder", "dpup",
  "dpdown", "dpleft", "dpright", "leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger",
] as const;
export type SdlMap = Record<string, string>;

const INPUT = /^(?:b(\d+)|h(\d+)\.(\d+)|a(\d+)~?|[+-]a(\d+)~?)$/;

export function validInput(input: string): boolean {
  const m = INPUT.exec(input);
  if (!m) return false;
  if (m[1] !== undefined) return Number(m[1]) <= 255;
  if (m[2] !== undefined) return Number(m[2]) <= 31 && ["1", "2", "4", "8"].includes(String(Number(m[3]))) && /^\d+$/.test(m[3]);
  return Number(m[4] ?? m[5]) <= 63;
}

export function readSdlMap(stored: string): SdlMap | null {
  const value = text(stored);
  if (value.trim() === "") return null;
  let body = value;
  if (body.endsWith(",")) body = body.slice(0, -1);
  const map: SdlMap = {};
  for (const entry of body.split(",")) {
    const colon = entry.indexOf(":");
    if (colon < 0) return null;
    const target = entry.slice(0, colon);
    const input = entry.slice(colon + 1);
    if (!(SDL_TARGETS as readonly string[]).includes(target) || target in map || !validInput(input)) return null;
    map[target] = input;
  }
  return map.start ? map : null;
}

export const writeSdlMap = (map: SdlMap) => SDL_TARGETS.filter((t) => map[t]).map((t) => `${t}:${map[t]}`).join(",");

export type Raw = { kind: "button"; n: number } | { kind: "hat"; n: number; bits: number } | { kind: "axis"; n: number; value: number };

// The first input that moved between two reports of one device.
export function newInput(before: LiveDevice, now: LiveDevice): Raw | null {
  const button = (now.buttons ?? []).find((b) => !(before.buttons ?? []).includes(b));
  if (button !== undefined) return { kind: "button", n: button };
  const hat = (now.hats ?? []).find(([n, bits]) => !(before.hats ?? []).some(([m, b]) => m === n && b === bits));
  if (hat) return { kind: "hat", n: hat[0], bits: hat[1] };
  const axis = (now.axes ?? []).find(([n]) => !(before.axes ?? []).some(([m]) => m === n));
  if (axis) return { kind: "axis", n: axis[0], value: axis[1] };
  return null;
}

// The input written for a target, or null when that kind of input does not fit it.
export function fitInput(target: string, raw: Raw): string | null {
  if (["leftx", "lefty", "rightx", "righty"].includes(target)) {
    return raw.kind === "axis" ? `a${raw.n}${raw.value < 0 ? "~" : ""}` : null;
  }
  if (target === "lefttrigger" || target === "righttrigger") {
    if (raw.kind === "button") return `b${raw.n}`;
    return raw.kind === "axis" ? `a${raw.n}${raw.value < 0 ? "~" : ""}` : null;
  }
  if (raw.kind === "button") return `b${raw.n}`;
  if (raw.kind === "hat") return [1, 2, 4, 8].includes(raw.bits) ? `h${raw.n}.${raw.bits}` : null;
  return `${raw.value > 0 ? "+" : "-"}a${raw.n}`;
}

export function inputLabel(input: string, f: (key: string, ...args: unknown[]) => string, t: (key: string) => string): string {
  const m = INPUT.exec(input);
  if (!m) return input;
  if (m[1] !== undefined) return f("padsdlRawButton", Number(m[1]));
  if (m[2] !== undefined) return f("padsdlRawHat", Number(m[2]), t("padsdlDir_" + Number(m[3])));
  if (m[5] !== undefined) return f(input.startsWith("+") ? "padsdlRawAxisPlus" : "padsdlRawAxisMinus", Number(m[5]));
  return f(input.endsWith("~") ? "padsdlRawAxisInverted" : "padsdlRawAxis", Number(m[4]));
}

// Whether every input names a button, hat or axis the device has.
export function fitsDevice(map: SdlMap, device: { buttons: number; hats: number; axes: number }): boolean {
  return Object.values(map).every((input) => {
    const m = INPUT.exec(input);
    if (!m) return false;
    if (m[1] !== undefined) return Number(m[1]) < device.buttons;
    if (m[2] !== undefined) return Number(m[2]) < device.hats;
    return Number(m[4] ?? m[5]) < device.axes;
  });
}

// The targets of every group of two or more that use one input, a "~" ignored.
export function sharedInputs(map: SdlMap): string[] {
  const key = (input: string) => input.replace("~", "");
  return SDL_TARGETS.filter((t) => map[t] && SDL_TARGETS.some((o) => o !== t && map[o] && key(map[o]) === key(map[t])));
}
