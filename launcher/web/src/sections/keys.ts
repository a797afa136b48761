// Key bindings: the 31 game actions, reading the stored text the way the launcher reads it, changing one slot,
// the codes of keys and mouse buttons, their labels and the warnings of a slot.
export type Action = { id: string; group: string; chip: string; defaults: number[] };

const A = (id: string, group: string, chip: string, ...defaults: number[]): Action => ({ id, group, chip, defaults });
export const ACTIONS: Action[] = [
  A("ls_up", "movement", "L↑", 87), A("ls_down", "movement", "L↓", 83), A("ls_left", "movement", "L←", 65),
  A("ls_right", "movement", "L→", 68), A("rs_mod", "movement", "R", 341),
  A("square", "combat", "□", 1000), A("triangle", "combat", "△", 1001), A("circle", "combat", "○", 70),
  A("cross", "combat", "✕", 32), A("l1", "combat", "L1", 81), A("r1", "combat", "R1", 69),
  A("sylith", "combat", "L1+R1", 1002),
  A("r2", "powers", "R2", 341), A("l2", "powers", "L2", 340), A("rage", "powers", "L3+R3", 86),
  A("vaelor", "powers", "↓", 49), A("gorwen", "powers", "←", 50), A("thyrm", "powers", "→", 51),
  A("umbrael", "powers", "↑", 52),
  A("up", "menus", "↑", 265), A("right", "menus", "→", 262), A("down", "menus", "↓", 264), A("left", "menus", "←", 263),
  A("start", "menus", "START", 257), A("select", "menus", "SELECT", 258),
  A("rs_up", "advanced", "R↑", 73), A("rs_down", "advanced", "R↓", 75), A("rs_left", "advanced", "R←", 74),
  A("rs_right", "advanced", "R→", 76), A("l3", "advanced", "L3"), A("r3", "advanced", "R3"),
];
export const GROUPS = [
  ["movement", "movementGroup"], ["combat", "combatGroup"], ["powers", "powersGroup"], ["menus", "menusGroup"],
  ["advanced", "advancedGroup"],
] as const;
export const RESERVED = [290, 291, 300];

export type KeyMap = Record<string, number[]>;

export function defaultKeys(): KeyMap {
  return Object.fromEntries(ACTIONS.map((a) => [a.id, [...a.defaults]]));
}

export function readKeys(text: string): KeyMap {
  const map = defaultKeys();
  if (typeof text !== "string" || !text) return map;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return map;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return map;
  const o = { ...(parsed as Record<string, unknown>) };
  // Older texts put the four powers on the digit keys of the d-pad; without a power entry those digits go.
  if (!Array.isArray(o.vaelor)) {
    for (const id of ["up", "right", "down", "left"]) {
      const list = o[id];
      if (Array.isArray(list)) o[id] = list.filter((c) => !(typeof c === "number" && c >= 49 && c <= 52));
    }
  }
  for (const a of ACTIONS) {
    const list = Object.hasOwn(o, a.id) ? o[a.id] : undefined;
    if (Array.isArray(list)) map[a.id] = list.slice(0, 2).filter((c): c is number => typeof c === "number" && c > 0);
  }
  return map;
}

export function writeKeys(map: KeyMap): string {
  return JSON.stringify(Object.fromEntries(ACTIONS.map((a) => [a.id, map[a.id] ?? []])));
}

export function setSlot(map: KeyMap, id: string, n: number, code: number): KeyMap {
  const next = { ...map };
  let list = [...(map[id] ?? [])];
  if (code <= 0) {
    if (n < list.length) list.splice(n, 1);
  } else {
    const at = list.indexOf(code);
    if (at >= 0 && at !== n) list.splice(at, 1);
    if (n < list.length) list[n] = code;
    else list.push(code);
  }
  list = list.slice(0, 2);
  next[id] = list;
  return next;
}

// The capture index of a click on slot n: never past the end of the list.
export const captureIndex = (map: KeyMap, id: string, n: number) => Math.min(n, (map[id] ?? []).length);

const NAMED_CODES: Record<string, number> = {
  Escape: 256, Minus: 45, Equal: 61, Backspace: 259, Tab: 258, BracketLeft: 91, BracketRight: 93, Enter: 257,
  ControlLeft: 341, Semicolon: 59, Quote: 39, Backquote: 96, ShiftLeft: 340, Backslash: 92, Comma: 44, Period: 46,
  Slash: 47, ShiftRight: 344, NumpadMultiply: 332, AltLeft: 342, Space: 32, CapsLock: 280, NumLock: 282,
  ScrollLock: 281, NumpadSubtract: 333, NumpadAdd: 334, NumpadDecimal: 330, IntlBackslash: 162, NumpadEnter: 335,
  ControlRight: 345, NumpadDivide: 331, PrintScreen: 283, AltRight: 346, Home: 268, ArrowUp: 265, PageUp: 266,
  ArrowLeft: 263, ArrowRight: 262, End: 269, ArrowDown: 264, PageDown: 267, Insert: 260, Delete: 261, Pause: 284,
  MetaLeft: 343, MetaRight: 347, ContextMenu: 348,
};

export function keyCode(code: string): number {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].charCodeAt(0);
  m = /^Digit([0-9])$/.exec(code);
  if (m) return 48 + Number(m[1]);
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return 320 + Number(m[1]);
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m && Number(m[1]) >= 1 && Number(m[1]) <= 12) return 289 + Number(m[1]);
  return Object.hasOwn(NAMED_CODES, code) ? NAMED_CODES[code] : 0;
}

// The browser numbers the buttons left 0, middle 1, right 2, back 3, forward 4; the game's codes put right
// before middle (1000 left, 1001 right, 1002 middle, 1003 fourth, 1004 fifth).
const MOUSE_CODES = [1000, 1002, 1001, 1003, 1004];
export const mouseCode = (button: number) => MOUSE_CODES[button] ?? 0;

const LABELS: Record<number, string> = {
  39: "'", 44: ",", 45: "-", 46: ".", 47: "/", 59: ";", 61: "=", 91: "[", 92: "\\", 93: "]", 96: "`", 162: "<>",
  256: "Esc", 257: "Enter", 258: "Tab", 259: "⌫", 260: "Ins", 261: "Del", 262: "→", 263: "←", 264: "↓", 265: "↑",
  266: "PgUp", 267: "PgDn", 268: "Home", 269: "End", 280: "Caps", 281: "Scroll", 282: "NumLk", 283: "PrtSc",
  284: "Pause", 330: "Num .", 331: "Num /", 332: "Num *", 333: "Num -", 334: "Num +", 335: "Num Enter", 340: "Shift",
  341: "Ctrl", 342: "Alt", 343: "Super", 344: "Shift", 345: "Ctrl", 346: "AltGr", 347: "Super", 348: "Menu",
};
const MOUSE_KEYS = ["mouseLeft", "mouseRight", "mouseMiddle", "mouse4", "mouse5"];

export function keyLabel(code: number | undefined, t: (key: string) => string): string {
  if (code === undefined || code <= 0) return "—";
  if (code >= 1000) return code <= 1004 ? t(MOUSE_KEYS[code - 1000]) : "?";
  if ((code >= 65 && code <= 90) || (code >= 48 && code <= 57)) return String.fromCharCode(code);
  if (code >= 290 && code <= 301) return "F" + (code - 289);
  if (code >= 320 && code <= 329) return "Num " + (code - 320);
  if (code === 32) return t("space");
  return LABELS[code] ?? "#" + code;
}

const FOLD: Record<number, number> = { 344: 340, 345: 341, 346: 342 };
const fold = (c: number) => FOLD[c] ?? c;

// The one warning of a slot (a catalogue key and its argument), or null.
export function slotWarning(map: KeyMap, id: string, code: number, t: (key: string) => string): string | null {
  if (RESERVED.includes(code)) return t("reservedNotice");
  const others = ACTIONS.filter(
    (a) => a.id !== id && !(a.id === "rs_mod" || id === "rs_mod") && (map[a.id] ?? []).some((c) => fold(c) === fold(code)),
  );
  if (others.length === 0) return null;
  const names = others.map((a) => t("act_" + a.id)).join(", ");
  return t("conflict").replace("%1", () => names);
}
