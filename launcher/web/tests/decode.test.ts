// @vitest-environment node
// The launcher's answers and events read once against the member tables: what reads is handed on as it is,
// what does not is a failed command or a dropped event.
import { afterEach, describe, expect, it, vi } from "vitest";
import { buildHostBackend } from "../src/backend/bridge";
import { decode, decodedListener, mismatch } from "../src/backend/decode";
import { MOCK_DEFAULT_SETTINGS } from "../src/mock/mock";
import { EMPTY_BUILD_ACTIVITY, INITIAL_OPTIMIZER_SNAPSHOT } from "../src/state/constants";

const done = { ok: true, path: "/d/qor.iso", validation: null, error: null, detail: "" };
const verdict = { ok: true, reason: null, hash: "h", translation: false, edition: "" };

afterEach(() => vi.restoreAllMocks());

describe("reading a value as its member type", () => {
  it.each<[string, unknown, string, string?]>([
    ["a whole record", done, ""],
    ["a record inside a record", { ...done, validation: verdict }, ""],
    ["members in another order", { detail: "", error: null, validation: null, path: "", ok: false }, ""],
    ["a list of records", [{ binding: "a", label: "A" }], "", "GamepadCaptured[]"],
    ["pairs and a list of numbers", { index: 0, guid: "g", buttons: [1], hats: [[0, 1]], axes: [] }, "", "LiveDevice"],
    ["a pair of the wrong length", { index: 0, guid: "g", buttons: [], hats: [[0]], axes: [] },
      "the value.hats[0] should be [number,number], is array", "LiveDevice"],
    ["texts keyed by text", { places: { a: "x" }, difficulties: [], thumbnails: { b: 2 } },
      "the value.thumbnails.b should be string, is number", "SaveArt"],
    ["a missing member", { ok: true, path: "", validation: null, error: null },
      "the value (JobDone) has the members ok, path, validation, error; the interface expects ok, path, validation, error, detail"],
    ["a member of the wrong type", { ...done, ok: "yes" }, "the value.ok should be boolean, is string"],
    ["a null where none is allowed", { ...done, path: null }, "the value.path should be string, is null"],
    ["a member the record does not have", { ...done, extra: 1 },
      "the value (JobDone) has the members ok, path, validation, error, detail, extra; the interface expects ok, path, validation, error, detail"],
    ["a wrong record inside", { ...done, validation: { ok: true } },
      "the value.validation (IsoCheck) has the members ok; the interface expects ok, reason, hash, translation, edition"],
    ["no record at all", "nonsense", "the value should be JobDone, is string"],
    ["an array for a record", [1, 2], "the value should be JobDone, is array"],
  ])("%s", (_name, value, problem, type = "JobDone") => {
    expect(mismatch(value, type, "the value")).toBe(problem);
  });

  it("hands on the value itself, or fails naming what it was and where it differs", () => {
    expect(decode("OptimizerSnapshot", INITIAL_OPTIMIZER_SNAPSHOT, "answer")).toBe(INITIAL_OPTIMIZER_SNAPSHOT);
    expect(() => decode("BuildActivity", { ...EMPTY_BUILD_ACTIVITY, recentLines: [1] }, "answer to x"))
      .toThrow("the launcher's answer to x does not read as BuildActivity: the value.recentLines[0] should be string, is number");
  });
});

describe("the launcher's events", () => {
  it.each<[string, unknown, unknown[]]>([
    ["iso-chd-done", done, [done]],
    ["close-blocked", null, [null]],
    ["iso-chd-progress", 0.5, [0.5]],
    // An event that does not read is dropped.
    ["optimizer", { captured: 3 }, []],
    ["iso-found", 3, []],
    ["install-progress", { stage: 1, stageProgress: 0, recentLines: [], activity: null }, []],
    // One that ends a job ends it as a failure; a game state that does not read is a game that does not run.
    ["iso-patch-done", "x", [{ ok: false, path: "", validation: null, error: null, detail: "" }]],
    ["texture-pack-done", { ok: true }, [{ ok: false, status: null, error: null, code: null }]],
    ["game-running", "yes", [false]],
  ])("%s carrying %j reaches the listener as %j", (event, payload, heard) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const got: unknown[] = [];
    decodedListener(event as "optimizer", (p) => got.push(p))(payload);
    expect(got).toEqual(heard);
    expect(warn).toHaveBeenCalledTimes(heard.length === 1 && heard[0] === payload ? 0 : 1);
  });
});

describe("the host backend's answers", () => {
  const host = (answer: unknown) => {
    const invoke = vi.fn(async (): Promise<unknown> => answer);
    return buildHostBackend({ core: { invoke } } as unknown as Parameters<typeof buildHostBackend>[0]);
  };

  it("gives an answer that reads, fails the call for one that does not, and reads none where none is given", async () => {
    expect(await host(MOCK_DEFAULT_SETTINGS).detectPaths(false)).toBe(MOCK_DEFAULT_SETTINGS);
    await expect(host({ ...MOCK_DEFAULT_SETTINGS, gamma: "50" }).detectPaths(false))
      .rejects.toThrow("the launcher's answer to detectPaths does not read as Settings: the value.gamma should be number, is string");
    await expect(host(null).isoChdPlan("/d/qor.chd")).resolves.toBeNull();
    await expect(host(undefined).gameStatus()).rejects.toThrow("should be GameStatus, is undefined");
    await expect(host("whatever").startGame()).resolves.toBeUndefined();
  });
});
