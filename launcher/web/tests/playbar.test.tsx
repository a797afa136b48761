import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { PlayBar, plaqueState } from "../src/window/PlayBar";
import { mockBackend, renderApp } from "./helpers";

const base = { running: false, textureBusy: false, ready: true, profiling: false, instrumented: false };

describe("PLAY plaque", () => {
  it.each([
    [{ running: true, textureBusy: true }, { label: "running", disabled: true, tooltip: null }],
    [{ textureBusy: true }, { label: "texturePackPlayBlocked", disabled: true, tooltip: null }],
    [{ profiling: true }, { label: "playLockedProfile", disabled: true, tooltip: "errorProfiling" }],
    [{ instrumented: true }, { label: "playLockedBuild", disabled: true, tooltip: "instrumentedDesc" }],
    [{ running: true, instrumented: true }, { label: "running", disabled: true, tooltip: "instrumentedDesc" }],
    [{}, { label: "play", disabled: false, tooltip: null }],
    [{ ready: false, profiling: true }, { label: "wizInstall", disabled: false, tooltip: null }],
  ])("%j", (state, expected) => {
    expect(plaqueState({ ...base, ...state })).toEqual(expected);
  });

  it("asks first while a rebuild runs, offering to pause it unless optimizing during the game is on", async () => {
    const backend = mockBackend("?rebuild=needed&build=working");
    const start = vi.spyOn(backend, "startGame");
    const { app } = await renderApp(backend, <PlayBar />);
    fireEvent.click(screen.getByRole("button", { name: "PLAY" }));
    expect(screen.getByRole("dialog").textContent).toContain("Pause and play");
    fireEvent.click(screen.getByRole("button", { name: "Wait" }));
    act(() => app().patch({ optimizeDuringGame: true }));
    fireEvent.click(screen.getByRole("button", { name: "PLAY" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Play anyway" })));
    expect(start).toHaveBeenCalledOnce();
  });

  it("shows the rebuild's progress, indeterminate before the first measure", async () => {
    const backend = mockBackend("?rebuild=needed&build=working");
    await renderApp(backend, <PlayBar />);
    const snap = await backend.optimizerSnapshot();
    await act(async () => backend.emit("optimizer", { ...snap, buildProgress: -1 }));
    expect(screen.getByText("Rebuilding the game…")).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBeNull();
    await act(async () => backend.emit("optimizer", { ...snap, buildProgress: 0.996 }));
    expect(screen.getByText("Rebuilding the game: 100 %")).toBeTruthy();
  });

  it("opens the wizard when the game is not installed", async () => {
    const { app } = await renderApp(mockBackend("?state=missing"), <PlayBar />);
    act(() => app().closeWizard());
    fireEvent.click(screen.getByRole("button", { name: "INSTALL" }));
    expect(app().wizardOpen).toBe(true);
  });
});
