// @vitest-environment node
// The launcher's state without React: what each launcher event becomes, and what the reducers make of it.
import { describe, expect, it } from "vitest";
import type { EventPayload } from "../src/backend/commands";
import type { OptimizerSnapshot, RunFinished, Settings } from "../src/backend/types";
import { INITIAL_OPTIMIZER_SNAPSHOT } from "../src/state/constants";
import {
  jobRefusedText, noticeFailure, reactToEvent, rebuildLoaded, updateRefused, type AppEventName, type Reaction,
} from "../src/state/events";
import { appReducer, blockerOf, initialAppState, type AppAction, type AppState } from "../src/state/reducers";

const base = (language = "en") => initialAppState({ language, gamma: 50 } as Settings, false);
const apply = (state: AppState, ...actions: AppAction[]) => actions.reduce(appReducer, state);
const compiling = apply(base(), { type: "optimizer/snapshot", snapshot: { ...INITIAL_OPTIMIZER_SNAPSHOT, compiling: true } });
const texturing = apply(base(), { type: "textures/started", totalBytes: 10 });
const snapshot = (change: Partial<OptimizerSnapshot>) => ({ ...INITIAL_OPTIMIZER_SNAPSHOT, ...change });
const notify = (text: string): Reaction => ({ type: "notify", text });
const pack = { installed: true, files: 12345, bytes: 2 * 1024 ** 3, etag: "", uploaded: "" };
const finished = (change: Partial<RunFinished>): RunFinished => ({
  code: 0, failed: false, seconds: 0, summary: "", failureKind: null, ...change,
});

describe("launcher events", () => {
  it.each<[string, AppState, AppEventName, unknown, Reaction[]]>([
    ["a build that ends with an error", compiling, "optimizer", snapshot({ compiling: false, status: "error" }), [
      { type: "optimizer/snapshot", snapshot: snapshot({ status: "error" }) }, { type: "refreshRebuild" },
      notify("The rebuild failed; the previous build is kept."), { type: "close/released" },
    ]],
    ["a snapshot while a texture pack installs", texturing, "optimizer", snapshot({ captured: 3 }), [
      { type: "optimizer/snapshot", snapshot: snapshot({ captured: 3 }) },
    ]],
    ["an installed texture pack", texturing, "texture-pack-done", { ok: true, status: pack, error: null, code: null }, [
      { type: "close/released" }, { type: "textures/installed", status: pack },
      notify("Texture pack installed: 12,345 files · 2.00 GB"),
    ]],
    ["a texture pack without the game", texturing, "texture-pack-done", { ok: false, status: null, error: null, code: "noGame" }, [
      { type: "close/released" }, { type: "textures/stopped" },
      notify("Install the game first: the texture pack is installed inside its folder."),
    ]],
    ["a failed texture pack", texturing, "texture-pack-done", { ok: false, status: null, error: "disk", code: null }, [
      { type: "close/released" }, { type: "textures/stopped" },
      { type: "error/shown", error: { text: "The texture pack could not be installed", detail: "disk", hint: "" } },
    ]],
    ["a finished run, in the interface language", base("pt-BR"), "game-finished", finished({ seconds: 125 }), [
      notify("O jogo foi fechado. Duração da sessão: 2 min"),
    ]],
    ["a failed run", base(), "game-finished", finished({ failed: true, code: 3, summary: "s", failureKind: "" }), [
      { type: "error/shown", error: { text: "The game closed unexpectedly (code 3).", detail: "s", hint: "" } },
    ]],
    ["the installer's end", base(), "install-done", { ok: true, cancelled: false, error: "", elf: "", executable: "", failureKind: null }, [
      { type: "installation/running", running: false }, { type: "refreshRebuild" },
    ]],
    ["a game that runs", base(), "game-running", true, [{ type: "game/running", running: true }]],
    ["a direct start that went well", base(), "start-notice", { finished: null, launchError: null }, []],
  ])("%s", (_name, state, event, payload, reactions) => {
    expect(reactToEvent(event, payload as EventPayload<typeof event>, state)).toEqual(reactions);
  });

  it("reads a direct start's notice: a failed run before a launch error", () => {
    const failed = { finished: finished({ failed: true, code: null }), launchError: { key: "errorArranque", detail: "x" } };
    expect(noticeFailure(failed, "en")?.text).toBe("The game closed unexpectedly (code ?).");
    expect(noticeFailure({ finished: finished({}), launchError: { key: "errorArranque", detail: "x" } }, "en"))
      .toEqual({ text: "The game could not start: x", detail: "", hint: "" });
  });

  it("announces a finished rebuild except at the first look, and the launcher's own announcement", () => {
    const needed = apply(base(), { type: "rebuild/state", rebuild: { needed: true, kit: "", built: "", announce: false, legacy: false } });
    const done = { needed: false, kit: "", built: "", announce: false, legacy: false };
    expect(rebuildLoaded(done, false, needed).slice(1)).toEqual([notify("The game was rebuilt.")]);
    expect(rebuildLoaded(done, true, needed).slice(1)).toEqual([]);
    expect(rebuildLoaded({ ...done, announce: true }, true, base()).slice(1)).toEqual([
      notify("A newer runtime is here: rebuild the game to use it."),
    ]);
  });

  it.each([
    ["busy:update", notify("Installing the update…")],
    ["busy:optimizer", notify("Wait for the optimization to finish.")],
    ["notAvailable", { type: "update/failed", error: "notAvailable" }],
  ])("reads the update refusal %s", (failure, reaction) => {
    expect(updateRefused(failure, base())).toEqual(reaction);
  });

  it("names what blocks a rebuild, or its own failure text", () => {
    expect(jobRefusedText("busy:game", "rebuildUnavailable", base())).toBe("Close the game to rebuild.");
    expect(jobRefusedText("boom", "rebuildUnavailable", base())).toBe("A rebuild cannot start right now.");
  });
});

describe("reducers", () => {
  it("keeps changes not sent yet over the launcher's records until they are cleared", () => {
    const patched = apply(base(), { type: "settings/patched", keys: { gamma: 10 } });
    const adopted = apply(patched, { type: "settings/adopted", settings: { language: "en", gamma: 70, vsync: true } as Settings });
    expect(adopted.settings.current).toMatchObject({ gamma: 10, vsync: true });
    const cleared = apply(adopted, { type: "settings/pendingCleared" }, { type: "settings/adopted", settings: { gamma: 70 } as Settings });
    expect(cleared.settings).toEqual({ current: { gamma: 70 }, pending: {} });
  });

  it("keeps the texture progress rising and the installed pack over a failed attempt", () => {
    const progress = (overall: unknown) => ({ type: "textures/progress", progress: { stage: "s", done: 0, total: 1, overall } }) as AppAction;
    const s = apply(texturing, progress(0.5), progress(0.3), progress("x"));
    expect(s.textures.progress?.overall).toBe(0.5);
    const installed = apply(s, { type: "textures/installed", status: { installed: true, files: 1, bytes: 1, etag: "", uploaded: "" } });
    expect(apply(installed, { type: "textures/started", totalBytes: 1 }).textures.installed).toBeNull();
    expect(apply(installed, progress(0.1), { type: "textures/stopped" }).textures).toEqual(installed.textures);
  });

  it("gives back the same state for an action that changes nothing, so nobody is drawn again", () => {
    const s = base();
    for (const action of [
      { type: "game/running", running: false }, { type: "toast/cleared" }, { type: "close/released" },
      { type: "settings/pendingCleared" }, { type: "installation/running", running: false },
    ] as AppAction[]) expect(appReducer(s, action)).toBe(s);
  });

  it("names the first of the game, the installer, the optimizer and the texture pack as the blocker", () => {
    const all = apply(compiling, { type: "textures/started", totalBytes: 1 }, { type: "installation/running", running: true });
    expect(blockerOf(apply(all, { type: "game/running", running: true }))).toBe("game");
    expect(blockerOf(all)).toBe("installation");
    expect(blockerOf(apply(all, { type: "installation/running", running: false }))).toBe("optimizer");
    expect(blockerOf(texturing)).toBe("texturePack");
    expect(blockerOf(base())).toBeNull();
  });
});
