import { describe, expect, it, vi } from "vitest";
import { buildHostBackend, getBackend, resetBackendForTests } from "../src/backend/bridge";
import { busyActivity, COMMANDS, commandName } from "../src/backend/commands";
import { MockBackend, readMockOptions, MOCK_DEFAULT_SETTINGS } from "../src/mock/mock";

function fakeModules() {
  // The commands the tests call answer what the launcher would; the others give nothing.
  const answers: Record<string, unknown> = {
    detect_paths: MOCK_DEFAULT_SETTINGS, reset_game_options: MOCK_DEFAULT_SETTINGS, save_backup_slots: [],
  };
  const invoke = vi.fn(async (name: string, _args?: Record<string, unknown>): Promise<unknown> => answers[name] ?? null);
  const listeners: Record<string, (record: { event: string; payload: unknown }) => void> = {};
  let dropHandler: (e: { type: "enter" | "over" | "drop" | "leave"; paths: string[] }) => void = () => {};
  const open = vi.fn(async (_o: unknown): Promise<unknown> => null);
  return {
    invoke, listeners, open, drop: (e: Parameters<typeof dropHandler>[0]) => dropHandler(e),
    modules: {
      core: { invoke },
      event: { listen: async (event: string, cb: (r: { event: string; payload: unknown }) => void) => ((listeners[event] = cb), () => {}) },
      window: { minimize: vi.fn(async () => {}), toggleMaximize: vi.fn(async () => {}), close: vi.fn(async () => {}) },
      webview: { onDragDropEvent: async (h: typeof dropHandler) => ((dropHandler = h), () => {}) },
      dialog: { open },
    } as unknown as Parameters<typeof buildHostBackend>[0],
  };
}

describe("backend bridge", () => {
  it("has the 59 commands with their names", () => {
    expect(Object.keys(COMMANDS)).toHaveLength(59);
    expect(commandName("startupReady")).toBe("startup_ready");
    expect(commandName("isoChdPlan")).toBe("iso_chd_plan");
    expect(commandName("installTexturePack")).toBe("texture_pack_install");
    expect(commandName("forceClose")).toBe("force_close");
  });

  it("sends exactly the argument keys of each command", async () => {
    const f = fakeModules();
    const backend = buildHostBackend(f.modules);
    await backend.detectPaths(false);
    await backend.resetGameOptions();
    await backend.saveBackupSlots("C:/g/SCUS_912.04", "20260101-000000");
    await backend.installStart({ iso: "a", destination: "b", installTools: true, vu1MemoryLimitGb: 4 });
    await backend.installTexturePack();
    expect(f.invoke.mock.calls).toEqual([
      ["detect_paths", { force: false }],
      ["reset_game_options", undefined],
      ["save_backup_slots", { elf: "C:/g/SCUS_912.04", id: "20260101-000000" }],
      ["install_start", { arguments: { iso: "a", destination: "b", installTools: true, vu1MemoryLimitGb: 4 } }],
      ["texture_pack_install", undefined],
    ]);
  });

  it.each([
    ["busy:game", "game"], ["busy:texturePack", "texturePack"], ["busy:update", "update"], ["busy", null],
    ["notAvailable", null], [{ key: "errorElf", detail: "busy:game" }, null],
  ])("reads the activity that blocks a start from %j: %j", (error, activity) => {
    expect(busyActivity(error)).toBe(activity);
  });

  it("passes a command's error value unchanged", async () => {
    const f = fakeModules();
    f.invoke.mockRejectedValueOnce({ key: "errorElf", detail: "x" });
    await expect(buildHostBackend(f.modules).startGame()).rejects.toEqual({ key: "errorElf", detail: "x" });
  });

  it("hands callbacks the payload alone, and maps file drops", async () => {
    const f = fakeModules();
    const backend = buildHostBackend(f.modules);
    const got: unknown[] = [];
    await backend.on("game-running", (p) => got.push(p));
    f.listeners["game-running"]({ event: "game-running", payload: true });
    const drops: [string[], boolean][] = [];
    await backend.onFileDrop((paths, hovering) => drops.push([paths, hovering]));
    f.drop({ type: "enter", paths: [] });
    f.drop({ type: "over", paths: [] });
    f.drop({ type: "leave", paths: [] });
    f.drop({ type: "drop", paths: ["/a", "/b", "/c"] });
    expect(got).toEqual([true]);
    expect(drops).toEqual([[[], true], [[], true], [[], false], [["/a", "/b", "/c"], false]]);
  });

  it("opens one file or one folder and reads anything but a text as no choice", async () => {
    const f = fakeModules();
    const backend = buildHostBackend(f.modules);
    f.open.mockResolvedValueOnce("/x.iso").mockResolvedValueOnce(["/a", "/b"]);
    expect(await backend.pick({ title: "t" })).toBe("/x.iso");
    expect(await backend.pick({ title: "t", directory: true })).toBeNull();
    expect(f.open.mock.calls.map((c) => [(c[0] as { directory?: boolean }).directory, (c[0] as { multiple?: boolean }).multiple])).toEqual([[false, false], [true, false]]);
  });

  it("gives every caller the same backend, the mock in a plain page", async () => {
    resetBackendForTests();
    const a = getBackend();
    const b = getBackend();
    expect(a).toBe(b);
    expect(await a).toBeInstanceOf(MockBackend);
  });
});

describe("mock backend", () => {
  it("reads its options from the page address", async () => {
    const missing = new MockBackend(readMockOptions("?state=missing"));
    expect((await missing.gameStatus()).ready).toBe(false);
    expect((await missing.detectPaths()).elf).toBe("");
    const portable = new MockBackend(readMockOptions("?update=portable"));
    expect(await portable.updateState()).toMatchObject({ phase: "available", mode: "portable", version: "0.2.0" });
    expect(MOCK_DEFAULT_SETTINGS.optimizeDuringGame).toBe(false);
  });

  it("refuses to start the game while profiling or on the instrumented build", async () => {
    await expect(new MockBackend(readMockOptions("?profile=training")).startGame()).rejects.toEqual({ key: "errorProfiling", detail: "" });
    const leftover = new MockBackend(readMockOptions("?profile=leftover"));
    await expect(leftover.startGame()).rejects.toEqual({ key: "errorInstrumented", detail: "C:\\QorValen-PC\\active\\qor-2005.exe" });
    const training = await new MockBackend(readMockOptions("?profile=training")).optimizerSnapshot();
    expect(training).toMatchObject({ profiling: true, buildProgress: -1, compiling: true });
    expect(training.activity.cpuPercent).toBe(940);
  });

  it("announces a legacy rebuild once", async () => {
    const m = new MockBackend(readMockOptions("?rebuild=legacy"));
    expect(await m.rebuildState()).toMatchObject({ needed: true, legacy: true, announce: true });
    expect(await m.rebuildState()).toMatchObject({ announce: false });
    await m.rebuildStart();
    expect((await m.rebuildState()).needed).toBe(false);
  });

  it("stops the patch job's progress once cancelled", async () => {
    vi.useFakeTimers();
    const m = new MockBackend(readMockOptions(""));
    const progress: unknown[] = [];
    const done: unknown[] = [];
    await m.on("iso-patch-progress", (p) => progress.push(p));
    await m.on("iso-patch-done", (p) => done.push(p));
    await m.isoPatchStart("D:\\Games\\base.iso", "D:\\p\\pt.xdelta");
    vi.advanceTimersByTime(400);
    await m.isoPatchCancel();
    vi.advanceTimersByTime(2000);
    vi.useRealTimers();
    expect(progress).toEqual([0.18]);
    expect(done).toEqual([{ ok: false, path: "", validation: null, error: "cancelled", detail: "cancelled" }]);
  });
});
