import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { memo, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CheatsSection } from "../src/sections/CheatsSection";
import { FilesSection } from "../src/sections/FilesSection";
import { GraphicsSection } from "../src/sections/GraphicsSection";
import { KeyBindings } from "../src/sections/KeyBindings";
import { PerformanceSection } from "../src/sections/PerformanceSection";
import { RetroSection } from "../src/sections/RetroSection";
import { SavesSection } from "../src/sections/SavesSection";
import { TexturesSection } from "../src/sections/TexturesSection";
import { OtherSection } from "../src/sections/OtherSection";
import { ControlsSection } from "../src/sections/ControlsSection";
import { flushPromises, holdFrames, mockBackend, renderApp } from "./helpers";

afterEach(() => vi.useRealTimers());

const option = async (combo: string, text: string) => {
  fireEvent.click(screen.getByRole("combobox", { name: combo }));
  fireEvent.click(screen.getByRole("option", { name: text }));
};
const sw = (name: string) => screen.getByRole("switch", { name });

describe("graphics section", () => {
  it("switches widescreen on and shows the aspect's sizes in window mode", async () => {
    const backend = mockBackend();
    const { app } = await renderApp(backend, <GraphicsSection />);
    act(() => app().patch({ widescreen: false, aspectMode: "4:3", displayMode: "window", widthPx: 1024, heightPx: 768 }));
    expect(screen.getByRole("combobox", { name: "Aspect ratio" })).toHaveProperty("disabled", true);
    fireEvent.click(sw("Widescreen"));
    expect(app().settings).toMatchObject({ widescreen: true, aspectMode: "16:9", widthPx: 1920, heightPx: 1080, stretch: false });
    expect(screen.getByRole("combobox", { name: "Resolution" }).textContent).toContain("1920 × 1080  (Native)");
  });

  it("resets the four picture adjustments in one patch, and only when one is changed", async () => {
    const { app } = await renderApp(mockBackend(), <GraphicsSection />);
    const button = () => screen.getByRole("button", { name: app().t("imageResetButton") });
    act(() => app().patch({ brightness: 50, contrast: 50, gamma: 50, saturation: 50 }));
    expect(button()).toHaveProperty("disabled", true);
    act(() => app().patch({ gamma: 20 }));
    fireEvent.click(button());
    expect(app().settings).toMatchObject({ brightness: 50, contrast: 50, gamma: 50, saturation: 50 });
  });
});

describe("performance section", () => {
  it("hides the optimization group without a destination and sends the frame limit as a number", async () => {
    const { app } = await renderApp(mockBackend(), <PerformanceSection />);
    act(() => app().patch({ optimizationDestination: "" }));
    expect(screen.queryByText(app().t("groupOptimization"))).toBeNull();
    await option(app().t("fpsLimit"), app().t("fps120"));
    expect(app().settings.fpsLimit).toBe(120);
  });

  it("blocks the rebuild while the game runs and shows progress while it compiles", async () => {
    const backend = mockBackend("?rebuild=needed");
    const { app } = await renderApp(backend, <PerformanceSection />);
    await act(async () => backend.emit("game-running", true));
    expect(screen.getByRole("button", { name: app().t("rebuildButton") })).toHaveProperty("disabled", true);
    expect(screen.getByText(app().t("rebuildBlocked_game"))).toBeTruthy();
    await act(async () => backend.emit("game-running", false));
    const snap = await backend.optimizerSnapshot();
    await act(async () => backend.emit("optimizer", { ...snap, compiling: true, status: "compiling", buildProgress: 0.996 }));
    expect(screen.getByText("Rebuilding the game: 100 %")).toBeTruthy();
  });

  it("warns about a graphics card from another machine", async () => {
    const { app } = await renderApp(mockBackend(), <PerformanceSection />);
    act(() => app().patch({ gpu: "elsewhere" }));
    expect(screen.getByText(app().t("gpuMissing"))).toBeTruthy();
    expect(screen.getByRole("combobox", { name: app().t("gpu") }).textContent).toBe("");
  });
});

describe("textures section", () => {
  it("offers the pack, follows its progress without going back, and hides the card once installed", async () => {
    const backend = mockBackend();
    const { app } = await renderApp(backend, <TexturesSection />);
    act(() => app().patch({ customTextures: true }));
    await flushPromises();
    const card = screen.getByRole("region", { name: app().t("texturePack") });
    await act(async () => backend.emit("texture-pack-progress", { stage: "extracting", done: 1200, total: 5000, overall: 0.6 }));
    await act(async () => backend.emit("texture-pack-progress", { stage: "extracting", done: 1300, total: 5000, overall: 0.4 }));
    expect(within(card).getByTestId("texture-progress").textContent).toBe("Extracting: 1300 / 5000 files · 60 %");
    expect(sw(app().t("customTextures"))).toHaveProperty("disabled", true);
    await act(async () => backend.emit("texture-pack-done", { ok: true, status: { installed: true, files: 5000, bytes: 1, etag: "", uploaded: "" }, error: null, code: null }));
    expect(screen.queryByRole("region", { name: app().t("texturePack") })).toBeNull();
  });
});

describe("files and saves sections", () => {
  it("shows the verdicts as plain text and the memory card's folder", async () => {
    const backend = mockBackend();
    const open = vi.spyOn(backend, "openDirectory");
    const { app } = await renderApp(backend, <FilesSection />);
    await flushPromises();
    expect(screen.getByText(app().t("elfOk"))).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: app().t("open") }));
    expect(open.mock.calls[0][0]).toMatch(/[^\\/]$/);
  });

  it("lists the card's saves with their art, makes a backup and restores it after confirmation", async () => {
    const backend = mockBackend("?saves=demo");
    const restore = vi.spyOn(backend, "restoreSaveBackup");
    const { app } = await renderApp(backend, <SavesSection />);
    await flushPromises();
    const slots = screen.getAllByTestId("save-slot");
    expect(slots).toHaveLength(2);
    expect(within(slots[0]).getByRole("img").getAttribute("src")).toMatch(/^data:image\//);
    expect(slots[1].querySelector("img")).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: app().t("savesBackupNow") })[0]);
    await flushPromises();
    expect(screen.getAllByTestId("save-backup")).toHaveLength(2);
    const first = screen.getAllByTestId("save-backup")[1];
    fireEvent.click(within(first).getByRole("button", { name: app().t("savesRestore") }), { detail: 1 });
    // The second click of a double-click on Restore lands on the confirmation, which waits for a click of its own.
    await act(async () => fireEvent.click(within(first).getByRole("button", { name: app().t("savesRestoreYes") }), { detail: 2 }));
    expect(restore).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(within(first).getByRole("button", { name: app().t("savesRestoreYes") })));
    expect(restore).toHaveBeenCalledWith(app().settings.elf, "20261101-101500");
    expect(screen.getByTestId("saves-message").textContent).toBe(app().t("savesRestoreDone"));
  });

  it("asks before loading into a running game, and shows the backend's refusal inside its text", async () => {
    const backend = mockBackend("?saves=demo");
    const start = vi.spyOn(backend, "startGame");
    const { app } = await renderApp(backend, <SavesSection />);
    await flushPromises();
    await act(async () => backend.emit("game-running", true));
    fireEvent.click(screen.getAllByRole("button", { name: app().t("savesLoad") })[0]);
    expect(screen.getByText(app().f("savesLoadConfirm", 1))).toBeTruthy();
    vi.spyOn(backend, "loadSaveSlot").mockResolvedValueOnce(true);
    // The confirmation's button comes after the cards' own Load buttons.
    await act(async () => fireEvent.click(screen.getAllByRole("button", { name: app().t("savesLoadYes") }).at(-1)!));
    expect(screen.getByTestId("saves-message").textContent).toBe(app().f("savesLoadAsked", 1));
    expect(start).not.toHaveBeenCalled();
    vi.spyOn(backend, "restoreSaveBackup").mockRejectedValueOnce("<b>the game is running</b>");
    await act(async () => backend.emit("game-running", false));
    const row = screen.getAllByTestId("save-backup")[0];
    fireEvent.click(within(row).getByRole("button", { name: app().t("savesRestore") }));
    await act(async () => fireEvent.click(within(row).getByRole("button", { name: app().t("savesRestoreYes") })));
    expect(screen.getByTestId("saves-message").textContent).toBe(app().f("savesRestoreFailed", "<b>the game is running</b>"));
    expect(screen.getByTestId("saves-message").querySelector("b")).toBeNull();
  });
});

describe("other and RetroAchievements sections", () => {
  it("shows the export's file name", async () => {
    const { app } = await renderApp(mockBackend(), <OtherSection />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: app().t("reportExportButton") })));
    expect(app().toast).toBe(app().f("reportSaved", "qor-report-20260101-120000.zip"));
  });

  it("opens the password field for a name being typed, commits the name on the way there and saves under it", async () => {
    const backend = mockBackend();
    const save = vi.spyOn(backend, "raSaveCredential");
    const { app } = await renderApp(backend, <RetroSection />);
    act(() => app().patch({ retroAchievementsEnabled: true, retroAchievementsUser: "" }));
    await flushPromises();
    const user = screen.getByRole("textbox", { name: app().t("raUser") });
    const password = screen.getByLabelText(app().t("raPassword")) as HTMLInputElement;
    act(() => user.focus());
    expect(password.disabled).toBe(true);
    fireEvent.change(user, { target: { value: "   " } });
    expect(password.disabled).toBe(true);
    // Tab or a click reaches the field while the name is still being typed.
    fireEvent.change(user, { target: { value: "  player " } });
    expect(password.disabled).toBe(false);
    act(() => password.focus());
    await flushPromises();
    expect(document.activeElement).toBe(password);
    expect(app().settings.retroAchievementsUser).toBe("player");
    fireEvent.change(password, { target: { value: "secret" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: app().t("raSave") })));
    expect(save).toHaveBeenCalledWith("player", "secret");
    expect(sw(app().t("raHardcore"))).toHaveProperty("disabled", false);
    expect(JSON.stringify(app().settings)).not.toContain("secret");
  });
});

describe("controls and cheats", () => {
  it("captures a key, ignores repeats, cancels on Escape and clears on right-click", async () => {
    const { app } = await renderApp(mockBackend(), <KeyBindings />);
    const slot = () => screen.getByRole("button", { name: `${app().t("act_ls_up")} 2` });
    fireEvent.click(slot());
    fireEvent.keyDown(window, { code: "KeyI", key: "i", repeat: true });
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.keyDown(window, { code: "KeyI", key: "i" });
    expect((JSON.parse(app().settings.keys) as Record<string, number[]>).ls_up).toEqual([87, 73]);
    expect(slot().getAttribute("data-warning")).toBe("true");
    fireEvent.click(slot());
    fireEvent.keyDown(window, { code: "Escape", key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.contextMenu(slot());
    expect((JSON.parse(app().settings.keys) as Record<string, number[]>).ls_up).toEqual([87]);
    fireEvent.click(screen.getByRole("button", { name: app().t("keyboardReset") }));
    expect(app().settings.keys).toBe("");
  });

  it("captures the cheat menu's chord from the pad and cancels when the page closes", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const backend = mockBackend();
    const cancel = vi.spyOn(backend, "gamepadCancel");
    const { app, unmount } = await renderApp(backend, <CheatsSection />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: app().t("cheatsShortcutCapture") })));
    expect(screen.getByTestId("chord").textContent).toBe(app().t("cheatsShortcutCapturing"));
    await act(async () => void vi.advanceTimersByTime(1600));
    expect(app().settings.cheatsShortcut).toBe("9+11");
    expect(screen.getByTestId("chord-status").textContent).toBe("LB / L1 + RB / R1");
    await act(async () => backend.emit("gamepad-failed", { reason: "unsupported" }));
    expect(screen.getByTestId("chord-status").textContent).toBe(app().t("cheatsShortcutUnavailable"));
    fireEvent.click(sw(app().t("cheat_one_hit_kill")));
    expect(app().settings.cheats).toBe("one_hit_kill");
    unmount();
    expect(cancel).toHaveBeenCalled();
  });
});

const PAGES = {
  graphics: GraphicsSection, textures: TexturesSection, performance: PerformanceSection, files: FilesSection,
  saves: SavesSection, controls: ControlsSection, cheats: CheatsSection, other: OtherSection, retro: RetroSection,
};

describe("drawing", () => {
  it.each([
    ["key-binding rows", <KeyBindings key="keys" />, "[data-action]", 31, 0],
    ["graphics rows", <GraphicsSection key="graphics" />, ".qor-row", 16, 9],
  ])("draws the %s with the page where they can be seen, and after its first frame below the fold", async (_, page, selector, all, above) => {
    const rows = () => document.querySelectorAll(selector).length;
    const frames = holdFrames();
    try {
      const seen = await renderApp(mockBackend(), page, { pulls: false });
      expect(rows()).toBe(all);
      seen.unmount();
      vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue(new DOMRect(0, window.innerHeight + 1, 800, 300));
      await renderApp(mockBackend(), page, { pulls: false });
      expect(rows()).toBe(above);
      frames.draw();
      await waitFor(() => expect(rows()).toBe(all));
    } finally {
      vi.restoreAllMocks();
    }
  });

  it.each([
    ["optimizer", { captured: 5 }, ["performance"]],
    ["texture-pack-progress", { stage: "downloading", done: 1, total: 2, overall: 0.1 }, ["textures", "performance"]],
    ["update-state", { phase: "checking" }, []],
    ["game-running", true, ["saves", "performance"]],
  ])("draws no section again for a %s event unless it uses it", async (event, payload, users) => {
    const backend = mockBackend();
    const counts: Record<string, number> = {};
    // Each page is called from a counting component, which therefore draws exactly when the page does.
    const tree: ReactNode = Object.entries(PAGES).map(([id, page]) => {
      const Counted = memo(() => {
        counts[id] = (counts[id] ?? 0) + 1;
        return page();
      });
      return <Counted key={id} />;
    });
    await renderApp(backend, tree);
    await flushPromises();
    const before = { ...counts };
    // The records go out whole, as the launcher sends them (a partial one does not read and is dropped).
    const current: Record<string, () => Promise<object>> = {
      optimizer: () => backend.optimizerSnapshot(), "update-state": () => backend.updateState(),
    };
    const full = event in current ? { ...(await current[event]()), ...(payload as object) } : payload;
    await act(async () => backend.emit(event as string, full));
    const drawn = Object.keys(counts).filter((id) => counts[id] !== before[id]);
    expect(drawn.filter((id) => !(users as string[]).includes(id))).toEqual([]);
  });
});
