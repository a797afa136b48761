import { act, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppProvider, startBoot, useAppSlice } from "../src/state/AppProvider";
import { PULL_WITHOUT_FRAME_MS } from "../src/state/session";
import { BelowFold, useRowDrawn } from "../src/widgets/belowFold";
import { ErrorDialog, CloseBlockedDialog } from "../src/window/dialogs";
import { PULLS, flushPromises, holdFrames, mockBackend, renderApp } from "./helpers";

afterEach(() => vi.useRealTimers());

describe("state provider", () => {
  it("throws outside the provider", () => {
    function Bare() {
      useAppSlice(["t"]);
      return null;
    }
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Bare />)).toThrow("useAppSlice outside of AppProvider");
  });

  it("sends changes made within 200 ms as one patch with the union of their keys", async () => {
    const backend = mockBackend();
    const spy = vi.spyOn(backend, "patchSettings");
    const { app } = await renderApp(backend);
    vi.useFakeTimers();
    act(() => app().patch({ vsync: true }));
    act(() => void vi.advanceTimersByTime(100));
    act(() => app().patch({ fxaa: false, vsync: false }));
    act(() => void vi.advanceTimersByTime(100));
    act(() => app().patch({ gamma: 40 }));
    expect(spy).not.toHaveBeenCalled();
    expect(app().settings).toMatchObject({ vsync: false, fxaa: false, gamma: 40 });
    act(() => void vi.advanceTimersByTime(200));
    expect(spy.mock.calls).toEqual([[{ vsync: false, fxaa: false, gamma: 40 }]]);
  });

  it("keeps pending keys over a record from the launcher, and reset drops them", async () => {
    const backend = mockBackend();
    const patchSpy = vi.spyOn(backend, "patchSettings");
    const { app } = await renderApp(backend);
    vi.useFakeTimers();
    act(() => app().patch({ gamma: 10 }));
    await act(async () => backend.emit("settings-changed", { ...app().settings, gamma: 50, secondsPlayed: 99 }));
    expect(app().settings).toMatchObject({ gamma: 10, secondsPlayed: 99 });
    await act(async () => app().reset());
    act(() => void vi.advanceTimersByTime(300));
    expect(patchSpy).not.toHaveBeenCalled();
    expect(app().settings.gamma).toBe(50);
  });

  it("shows a failed run with ? for a missing exit code and the failure kind as hint", async () => {
    const backend = mockBackend();
    const { app } = await renderApp(backend);
    await act(async () =>
      backend.emit("game-finished", { code: null, failed: true, seconds: 3, summary: "<b>boom</b>", failureKind: "failureOpenGl" }),
    );
    expect(app().error?.text).toBe("The game closed unexpectedly (code ?).");
    expect(app().error?.detail).toBe("<b>boom</b>");
    expect(app().error?.hint).toMatch(/^The graphics driver/);
  });

  it.each([
    [{ key: "errorArranque", detail: "spawn failed" }, "The game could not start: spawn failed", ""],
    [{ key: "errorInstrumented", detail: "C:\\x.exe" }, expect.stringMatching(/^This is the slow test version/), "C:\\x.exe"],
    ["something odd", "The game could not start: something odd", ""],
  ])("shows the launch error %j", async (rejection, text, detail) => {
    const backend = mockBackend();
    backend.startGame = async () => Promise.reject(rejection);
    const { app } = await renderApp(backend);
    await act(async () => app().play());
    expect(app().error?.text).toEqual(text);
    expect(app().error?.detail).toBe(detail);
  });

  it("keeps texture progress rising and unlocks on failure", async () => {
    const backend = mockBackend();
    const { app } = await renderApp(backend);
    const send = (p: unknown) => act(async () => backend.emit("texture-pack-progress", p));
    await send({ stage: "downloading", done: 1, total: 2, overall: 0.5 });
    await send({ stage: "downloading", done: 1, total: 2, overall: 0.3 });
    expect(app().textureInstall.progress?.overall).toBe(0.5);
    await send({ stage: "extracting", done: 1, total: 2, overall: "x" });
    expect(app().textureInstall.progress?.overall).toBe(0.5);
    await send({ stage: "extracting", done: 1, total: 2, overall: 7 });
    expect(app().textureInstall.progress?.overall).toBe(1);
    expect(app().textureInstall.active).toBe(true);
    await act(async () => backend.emit("texture-pack-done", { ok: false, status: null, error: "disk full", code: "io" }));
    expect(app().textureInstall.active).toBe(false);
    expect(app().error).toMatchObject({ text: "The texture pack could not be installed", detail: "disk full" });
  });

  it("refreshes the rebuild state when a build ends and toasts a failure", async () => {
    const backend = mockBackend();
    const spy = vi.spyOn(backend, "rebuildState");
    const { app } = await renderApp(backend);
    const calls = spy.mock.calls.length;
    const snap = await backend.optimizerSnapshot();
    await act(async () => backend.emit("optimizer", { ...snap, compiling: false }));
    expect(spy.mock.calls.length).toBe(calls);
    await act(async () => backend.emit("optimizer", { ...snap, compiling: true }));
    await act(async () => backend.emit("optimizer", { ...snap, compiling: false, status: "error" }));
    await flushPromises();
    expect(spy.mock.calls.length).toBe(calls + 1);
    expect(app().toast).toBe("The rebuild failed; the previous build is kept.");
  });

  it("turns update refusals into the blocker's text or an error phase", async () => {
    const backend = mockBackend("?update=automatic");
    const { app } = await renderApp(backend);
    backend.updateInstall = async () => Promise.reject("busy:optimizer");
    await act(async () => app().installUpdate());
    expect(app().toast).toBe("Wait for the optimization to finish.");
    expect(app().update.phase).toBe("available");
    backend.updateInstall = async () => Promise.reject("busy:update");
    await act(async () => app().installUpdate());
    expect(app().toast).toBe("Installing the update…");
    backend.updateInstall = async () => Promise.reject("notAvailable");
    await act(async () => app().installUpdate());
    expect(app().update).toMatchObject({ phase: "error", error: "notAvailable" });
  });

  it("opens the wizard at start when the game is not ready, or when asked even with play", async () => {
    const missing = mockBackend("?state=missing");
    const start = vi.spyOn(missing, "startGame");
    expect((await renderApp(missing)).app().wizardOpen).toBe(true);
    const both = mockBackend();
    const boot = await both.bootstrap();
    both.bootstrap = async () => ({ ...boot, arguments: { play: true, wizard: true } });
    const started = vi.spyOn(both, "startGame");
    expect((await renderApp(both)).app().wizardOpen).toBe(true);
    expect(start).not.toHaveBeenCalled();
    expect(started).not.toHaveBeenCalled();
  });

  it("shows the close dialog only while a reason holds, and lowers it when the profiling run ends", async () => {
    const backend = mockBackend("?profile=training");
    const { app } = await renderApp(backend, <CloseBlockedDialog />);
    await act(async () => backend.emit("close-blocked", null));
    expect(screen.getByRole("dialog")).toHaveProperty("textContent", expect.stringContaining("The speed profile is running"));
    await act(async () => backend.emit("optimizer", { ...(await backend.optimizerSnapshot()), profiling: false, compiling: false }));
    expect(app().closeBlocked).toBe(false);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("ignores events with payloads of the wrong shape and shows markup as text", async () => {
    const backend = mockBackend();
    const { app } = await renderApp(backend, <ErrorDialog />);
    await act(async () => {
      await backend.emit("optimizer", "nonsense");
      await backend.emit("update-state", 42);
      await backend.emit("game-finished", null);
      await backend.emit("settings-changed", [1, 2]);
      await backend.emit("start-notice", { finished: null, launchError: { key: "errorArranque", detail: "<img src=x onerror=alert(1)>" } });
    });
    expect(app().update.phase).toBe("idle");
    expect(app().settings.language).toBe("en");
    expect(screen.getByRole("dialog").textContent).toContain("<img src=x onerror=alert(1)>");
    expect(document.querySelector("img")).toBeNull();
  });
});

describe("boot failures", () => {
  it.each([
    ["a text", "the launcher is gone"],
    ["an object", { message: "bootstrap exploded" }],
  ])("keeps the loading screen when bootstrap fails with %s", async (_kind, failure) => {
    const backend = mockBackend();
    backend.bootstrap = async () => Promise.reject(failure);
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <AppProvider backend={() => Promise.resolve(backend)}>
        <p>main window</p>
      </AppProvider>,
    );
    await flushPromises();
    expect(screen.getByRole("status").textContent).toBe("LOADING THE LAUNCHER");
    expect(screen.queryByText("main window")).toBeNull();
  });

  it("shows the main window from first calls begun before its first render, without calling them again", async () => {
    const backend = mockBackend();
    const bootstrap = vi.spyOn(backend, "bootstrap");
    const detect = vi.spyOn(backend, "detectPaths");
    const booting = startBoot(() => Promise.resolve(backend));
    expect(bootstrap).toHaveBeenCalledTimes(0); // the backend comes first
    await flushPromises();
    expect(bootstrap).toHaveBeenCalledTimes(1);
    render(
      <AppProvider booting={booting}>
        <p>main window</p>
      </AppProvider>,
    );
    await flushPromises();
    expect(screen.getByText("main window")).toBeTruthy();
    expect(bootstrap).toHaveBeenCalledTimes(1);
    expect(detect.mock.calls).toEqual([[false]]);
  });

  it("draws the main window in its first render when the first calls finished before it, then reports the start", async () => {
    const backend = mockBackend();
    const ready = vi.spyOn(backend, "startupReady");
    const booted = await startBoot(() => Promise.resolve(backend));
    const onFirstFrame = vi.fn();
    render(
      <AppProvider booted={booted} onFirstFrame={onFirstFrame}>
        <p>main window</p>
      </AppProvider>,
    );
    expect(screen.getByText("main window")).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
    await waitFor(() => expect(onFirstFrame).toHaveBeenCalledTimes(1));
    expect(ready.mock.calls).toEqual([[expect.any(Number), booted.ms]]);
  });

  it("reports the start before the rows it draws after the first frame", async () => {
    function Row() {
      return <p>{useRowDrawn() ? "row drawn" : "row waiting"}</p>;
    }
    const backend = mockBackend();
    const booted = await startBoot(() => Promise.resolve(backend));
    const frames = holdFrames();
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue(new DOMRect(0, window.innerHeight + 1, 800, 300));
    const rowsAtReport: string[] = [];
    vi.spyOn(backend, "startupReady").mockImplementation(async () => {
      rowsAtReport.push(document.body.textContent ?? "");
    });
    try {
      render(
        <AppProvider booted={booted}>
          <BelowFold className="rows">
            <Row />
          </BelowFold>
        </AppProvider>,
      );
      expect(screen.getByText("row waiting")).toBeTruthy();
      frames.draw();
      await waitFor(() => expect(screen.getByText("row drawn")).toBeTruthy());
      expect(rowsAtReport).toEqual(["row waiting"]);
    } finally {
      vi.restoreAllMocks();
    }
  });

  it("pulls the launcher's state after the start-up report, whose frame does not show it", async () => {
    const backend = mockBackend();
    const booted = await startBoot(() => Promise.resolve(backend));
    const asked = PULLS.map((name) => vi.spyOn(backend, name));
    const askedAtReport: number[] = [];
    vi.spyOn(backend, "startupReady").mockImplementation(async () => {
      askedAtReport.push(asked.filter((spy) => spy.mock.calls.length > 0).length);
    });
    render(
      <AppProvider booted={booted}>
        <p>main window</p>
      </AppProvider>,
    );
    await waitFor(() => expect(asked.every((spy) => spy.mock.calls.length === 1)).toBe(true));
    expect(askedAtReport).toEqual([0]);
  });

  it("pulls the launcher's state a while later when no frame comes, as in a window that starts hidden", async () => {
    const backend = mockBackend();
    const booted = await startBoot(() => Promise.resolve(backend));
    const asked = PULLS.map((name) => vi.spyOn(backend, name));
    vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    vi.useFakeTimers();
    try {
      render(
        <AppProvider booted={booted}>
          <p>main window</p>
        </AppProvider>,
      );
      act(() => void vi.advanceTimersByTime(PULL_WITHOUT_FRAME_MS - 1));
      expect(asked.filter((spy) => spy.mock.calls.length > 0)).toEqual([]);
      act(() => void vi.advanceTimersByTime(1));
      expect(asked.map((spy) => spy.mock.calls.length)).toEqual(PULLS.map(() => 1));
    } finally {
      vi.restoreAllMocks();
    }
  });

  it("keeps the loading screen when the first calls begun before its first render fail", async () => {
    const backend = mockBackend();
    backend.detectPaths = async () => Promise.reject("detect_paths failed");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const booting = startBoot(() => Promise.resolve(backend));
    booting.catch(() => {});
    render(
      <AppProvider booting={booting}>
        <p>main window</p>
      </AppProvider>,
    );
    await flushPromises();
    expect(screen.getByRole("status").textContent).toBe("LOADING THE LAUNCHER");
    expect(screen.queryByText("main window")).toBeNull();
  });

  it("keeps the loading screen when the host modules cannot be loaded", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <AppProvider backend={() => Promise.reject(new Error("the launcher's host bridge is not available"))}>
        <p>main window</p>
      </AppProvider>,
    );
    await flushPromises();
    expect(screen.getByRole("status").textContent).toBe("LOADING THE LAUNCHER");
  });
});
