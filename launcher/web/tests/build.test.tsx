import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { buildSample } from "../src/mock/mock";
import { EMPTY_BUILD_ACTIVITY } from "../src/state/constants";
import { buildStepKey, classifyBuildActivity, shortenBuildLine } from "../src/window/build";
import { BuildDetailsDialog, ProfileConfirmDialog, ProfileOverlay } from "../src/window/dialogs";
import { mockBackend, renderApp } from "./helpers";

const NOW = 1_800_000_000_000;

describe("build activity", () => {
  it.each([
    ["download", "downloading"],
    ["working", "working"],
    ["quiet", "working"],
    ["other", "stuck"],
  ])("classifies the mock's %s sample as %s", (sample, kind) => {
    expect(classifyBuildActivity(buildSample(sample, NOW), NOW)).toBe(kind);
  });

  it.each([
    [{ cpuPercent: -1 }, "unknown"],
    [{ cpuPercent: 4.9, lastBusyMs: NOW - 1000 }, "waiting"],
    [{ cpuPercent: 0, startedAtMs: NOW - 11 * 60000 }, "stuck"],
    [{ cpuPercent: 0, startedAtMs: NOW - 11 * 60000, lastOutputMs: NOW - 1000 }, "waiting"],
  ])("classifies %j as %s", (fields, kind) => {
    expect(classifyBuildActivity({ ...EMPTY_BUILD_ACTIVITY, step: "Building the game", ...fields }, NOW)).toBe(kind);
  });

  it("shortens paths to their file names", () => {
    expect(shortenBuildLine("Generating vu1_generated/program0.cpp, vu1_generated/program1.cpp")).toBe(
      "Generating program0.cpp, program1.cpp",
    );
  });

  it.each([
    ["Downloading portable Git 2.45", "buildStepDownloadGit"],
    ["Downloading portable CMake", "buildStepDownloadTool"],
    ["Building the game with the speed profile", "buildStepProfiled"],
    ["Building the game (the first time takes a while: ~6,400 files; VU1 RAM profile: 4 GB)", "buildStepBuild"],
    ["Something else", null],
  ])("maps the step %s", (step, key) => {
    expect(buildStepKey(step)).toBe(key);
  });

  it.each([
    ["en", 150, "1.5 processor cores"],
    ["pt-BR", 150, "1,5 núcleos"],
    ["en", 149.6, "150% of one processor core"],
  ])("tells the processor use in %s for %d per cent", async (lang, cpu, text) => {
    await renderApp(
      mockBackend(`?lang=${lang}`),
      <BuildDetailsDialog activity={{ ...buildSample("working"), cpuPercent: cpu }} onOpenLog={() => {}} onClose={() => {}} />,
    );
    expect(screen.getByRole("status").textContent).toContain(text);
  });
});

describe("speed profile dialogs", () => {
  it("marks the first step current while the stage is still none", async () => {
    const backend = mockBackend("?profile=training");
    await renderApp(backend, <ProfileOverlay />);
    expect(screen.getByRole("alert").textContent).toContain("Do not touch the game");
    await act(async () => backend.emit("optimizer", { ...(await backend.optimizerSnapshot()), profileStage: "none", buildProgress: 0.487 }));
    const current = document.querySelector("[aria-current='step']");
    expect(current?.textContent).toBe("1. Build the test versionAbout 10 minutes; you can keep using the PC.");
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("49");
  });

  it("starts the profile after the confirmation", async () => {
    const backend = mockBackend();
    const { app } = await renderApp(backend, <ProfileConfirmDialog />);
    act(() => app().requestProfile());
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Start" })));
    expect(app().profileConfirmOpen).toBe(false);
    expect(app().toast).toBe("The speed profile started.");
  });
});
