import { describe, expect, it } from "vitest";
import { formatText } from "../src/catalog/catalog";
import { aspectPatch, presetInForce, presetPatch, scaleInForce, scaleLabel, widescreenPatch, windowSizeOptions } from "../src/sections/graphics";
import { captureIndex, defaultKeys, keyCode, keyLabel, mouseCode, readKeys, setSlot, slotWarning, writeKeys } from "../src/sections/keys";
import { chordLabel, toggleCheat } from "../src/sections/cheats";
import { folderOfPath, playTime, safeImage, savePoints } from "../src/sections/saves";
import { MockBackend, readMockOptions } from "../src/mock/mock";
import { lookupText } from "../src/catalog/catalog";
import type { Settings } from "../src/backend/types";

const t = (key: string) => lookupText("en", key);
const f = (key: string, ...args: unknown[]) => formatText("en", key, ...args);
const settings = async (patch: Partial<Settings> = {}) => ({ ...((await new MockBackend(readMockOptions("")).detectPaths()) as Settings), ...patch });
const qhd = { widthPx: 2560, heightPx: 1440, hz: 60 };

describe("graphics rules", () => {
  it("widescreen on moves a 4:3 aspect to the display's class and the largest fitting size", async () => {
    const s = await settings({ aspectMode: "4:3", widthPx: 1280, heightPx: 800, stretch: true });
    expect(widescreenPatch(true, s, qhd)).toEqual({ widescreen: true, aspectMode: "16:9", stretch: false, widthPx: 2560, heightPx: 1440 });
    expect(widescreenPatch(true, { ...s, widthPx: 1600, heightPx: 900 }, qhd)).toEqual({ widescreen: true, aspectMode: "16:9", stretch: false });
    expect(widescreenPatch(false, s, qhd)).toEqual({ widescreen: false });
  });

  it("offers no 32:9 size on a small display and keeps the size then", async () => {
    const small = { widthPx: 1366, heightPx: 768, hz: 60 };
    expect(windowSizeOptions("32:9", small, "native")).toEqual([]);
    expect(aspectPatch("32:9", await settings(), small)).toEqual({ aspectMode: "32:9", stretch: false });
  });

  it("offers the display's own size once, marked native, sorted by area", () => {
    const options = windowSizeOptions("16:9", qhd, "native");
    expect(options.filter((o) => o.value === "2560x1440")).toEqual([{ value: "2560x1440", text: "2560 × 1440  (native)", area: 2560 * 1440 }]);
    expect(options.map((o) => o.area)).toEqual([...options.map((o) => o.area)].sort((a, b) => a - b));
    const odd = windowSizeOptions("16:9", { widthPx: 1700, heightPx: 956, hz: 60 }, "native");
    expect(odd.at(-1)?.text).toBe("1700 × 956  (native)");
  });

  it.each([
    [{ internalResolution: "3", filter: "", fxaa: true, sharpness: 0.8 }, "quality"],
    [{ internalResolution: "3", filter: "", fxaa: true, sharpness: 0.85 }, "custom"],
    [{ internalResolution: "1", filter: "bilinear", fxaa: false, sharpness: 0.3 }, "performance"],
    [{ internalResolution: "2", filter: "bilinear", fxaa: true, sharpness: 0.1 }, "balanced"],
  ])("preset of %j is %s", async (patch, preset) => {
    expect(presetInForce(await settings(patch))).toBe(preset);
  });

  it("performance sends no sharpness, custom sends nothing", () => {
    expect(presetPatch("performance")).toEqual({ internalResolution: "1", filter: "bilinear", fxaa: false });
    expect(presetPatch("custom")).toBeNull();
  });

  it.each([
    [0.25, "0.25× (~90px)"], [1, "Native (PS2)"], [1.5, "1.5× (~540px/SD)"], [2, "2× (~720px/HD) · default"],
    [7, "7× (~2520px)"], [8, "8× (~2880px/5K)"],
  ])("render scale %d reads %s", (scale, text) => {
    expect(scaleLabel(scale, f).text).toBe(text);
  });

  it("shows an unreadable render scale as 2", () => {
    expect(scaleInForce("auto")).toBe("2");
    expect(scaleInForce("1.5")).toBe("1.5");
  });
});

describe("key bindings", () => {
  it.each([
    ["", defaultKeys()],
    ["not json", defaultKeys()],
    ["[1,2]", defaultKeys()],
  ])("reads %j as the defaults", (text, expected) => expect(readKeys(text)).toEqual(expected));

  it("drops digit keys from the d-pad of old texts and cleans each entry", () => {
    expect(readKeys('{"up":[265,52]}').up).toEqual([265]);
    expect(readKeys('{"up":[265,52],"vaelor":[49]}').up).toEqual([265, 52]);
    const read = readKeys('{"ls_up":[0,87,83],"ls_down":[87,83,65],"ls_left":"A","bogus":[1]}');
    expect([read.ls_up, read.ls_down, read.ls_left, "bogus" in read]).toEqual([[87], [87, 83], [65], false]);
  });

  it("moves a code instead of duplicating it, clears, and writes all 31 actions in order", () => {
    const map = setSlot(defaultKeys(), "ls_up", 1, 87);
    expect(map.ls_up).toEqual([87]);
    expect(setSlot(map, "ls_up", 0, 0).ls_up).toEqual([]);
    expect(setSlot(map, "ls_up", 1, 73).ls_up).toEqual([87, 73]);
    expect(Object.keys(JSON.parse(writeKeys(map)) as object)).toHaveLength(31);
    expect(writeKeys(map).startsWith('{"ls_up":[87],"ls_down":[83]')).toBe(true);
    expect(captureIndex(map, "l3", 1)).toBe(0);
  });

  it("warns about conflicts after folding right modifiers, never with the evade modifier", () => {
    const map = setSlot(defaultKeys(), "l2", 0, 345);
    expect(slotWarning(map, "l2", 345, t)).toBe("This key is also used by: R2 action (interact)");
    expect(slotWarning(defaultKeys(), "r2", 341, t)).toBeNull();
    expect(slotWarning(defaultKeys(), "l3", 291, t)).toBe(t("reservedNotice"));
  });

  it.each([
    ["KeyW", 87], ["Digit3", 51], ["Numpad7", 327], ["F2", 291], ["F12", 301], ["F13", 0], ["ControlRight", 345], ["Lang1", 0],
  ])("key %s has code %d", (code, expected) => expect(keyCode(code)).toBe(expected));

  // MouseEvent.button: 0 left, 1 middle, 2 right, 3 back, 4 forward.
  it.each([
    [0, 1000, "LMB"], [1, 1002, "MMB"], [2, 1001, "RMB"], [3, 1003, "Mouse 4"], [4, 1004, "Mouse 5"], [5, 0, "—"], [-1, 0, "—"],
  ])("mouse button %d has code %d (%s)", (button, code, label) => {
    expect(mouseCode(button)).toBe(code);
    expect(keyLabel(mouseCode(button), t)).toBe(label);
  });

  it.each([
    [undefined, "—"], [1000, "LMB"], [1007, "?"], [87, "W"], [291, "F2"], [325, "Num 5"], [32, "Space"], [96, "`"],
    [346, "AltGr"], [999, "#999"],
  ])("code %s reads %s", (code, label) => expect(keyLabel(code as number | undefined, t)).toBe(label));
});

describe("cheats", () => {
  it("keeps the table order and drops pieces that are no cheat", () => {
    expect(toggleCheat("max_orbs,god_mode", "one_hit_kill", true)).toBe("god_mode,one_hit_kill,max_orbs");
    expect(toggleCheat("god_mode", "god_mode", false)).toBe("");
    expect(toggleCheat("bogus,max_orbs", "god_mode", true)).toBe("god_mode,max_orbs");
  });
  it.each([["", "Not configured"], ["9+11", "LB / L1 + RB / R1"], ["14", "#14"]])("chord %j reads %s", (chord, label) => {
    expect(chordLabel(chord, t("cheatsShortcutNone"))).toBe(label);
  });
});

describe("saves", () => {
  it.each([[0, "0:00:00"], [-5, "0:00:00"], ["x", "0:00:00"], [3725.9, "1:02:05"], [97200, "27:00:00"]])("play time %j is %s", (v, text) => {
    expect(playTime(v)).toBe(text);
  });
  it("names each save point once, leaves out 0, and takes pictures only from inline images", () => {
    const slot = (savePoint: number) => ({ index: 0, file: "", modifiedUnix: 0, zone: "", playSeconds: 0, savePoint, difficulty: 0 });
    expect(savePoints([slot(7), slot(0), slot(3), slot(7)])).toEqual([3, 7]);
    expect(safeImage("data:image/png;base64,AAAA")).toBe("data:image/png;base64,AAAA");
    for (const bad of ["file:///etc/passwd", "https://example.com/a.png", "javascript:alert(1)", 5]) expect(safeImage(bad)).toBeNull();
    expect(folderOfPath("C:\\Game\\Mcd001.ps2")).toBe("C:\\Game");
  });
});

describe("unreadable stored values", () => {
  it("read as the defaults instead of breaking the page", async () => {
    const { faceOrder, readLayout, readSdlMap } = await import("../src/sections/pads");
    const bad = 5 as unknown as string;
    expect(readKeys(bad)).toEqual(defaultKeys());
    expect(faceOrder(bad, false)).toEqual(["cross", "circle", "square", "triangle"]);
    expect([readLayout(bad), readSdlMap(bad)]).toEqual([null, null]);
    expect(chordLabel(bad, "none")).toBe("none");
    expect(toggleCheat(bad, "god_mode", true)).toBe("god_mode");
  });
});
