import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  chdText, discReady, EMPTY_VERDICT, freeSpaceText, isoStatus, JOB_IDLE, predictedPatchOutput, shownSteps,
  weightedProgress,
} from "../src/wizard/logic";
import { SetupWizard } from "../src/wizard/SetupWizard";
import type { MockWizardScript } from "../src/mock/mock";
import type { IsoCheck } from "../src/backend/types";
import { lookupText } from "../src/catalog/catalog";
import { useAppSlice } from "../src/state/AppProvider";
import { EMPTY_BUILD_ACTIVITY } from "../src/state/constants";
import { flushPromises, mockBackend, renderApp } from "./helpers";
import { infoWith } from "./wizard-info";

// The wizard as the main window places it: drawn while it is open.
function Placed() {
  return useAppSlice(["wizardOpen"]).wizardOpen ? <SetupWizard /> : null;
}

const OK = { ok: true, reason: null, hash: "h", translation: false, edition: "" };
const refused = (reason: string, more: Partial<IsoCheck> = {}): IsoCheck => ({ ...OK, ok: false, hash: "", reason, ...more });

describe("wizard rules", () => {
  it.each([
    [true, 5, 0.25, 37], [false, 5, 0.25, 31], [true, 6, -1, 99], [false, 6, -1, 74], [true, -1, 0.5, 0],
    [false, 7, 1, 100], [false, 9, 0, 100], [true, 0, -1, 0],
  ])("manifest %s, stage %i at %f gives %i %%", (manifest, stage, fraction, shown) => {
    expect(Math.round(weightedProgress(manifest, stage, fraction) * 100)).toBe(shown);
  });

  it.each([
    [412.3, "412"], [20.4, "20"], [19.6, "19.6"], [19.96, "19.9"], [19.4, "19"], [0, "0"],
  ])("free space %f reads %s, never hiding a shortfall", (gb, text) => {
    expect(freeSpaceText(gb, "en")).toBe(text);
  });

  it.each([
    [{ ...OK, translation: true }, "x.chd", true, "wizIsoTranslation"],
    [OK, "x.CHD ", true, "wizChdFound"], [OK, "x.chd", false, "wizChdOk"], [OK, "x.iso", true, "wizIsoFound"],
    [OK, "x.iso", false, "wizIsoOk"], [EMPTY_VERDICT, "", false, "wizDragHint"],
    [refused("format"), "a", false, "wizIsoFormat"],
    [refused("no-executable"), "a", false, "wizIsoNoExe"],
    [refused("chd"), "a.chd", false, "wizIsoChd"],
  ])("verdict %j for %s (found %s) reads %s", (verdict, path, auto, key) => {
    expect(isoStatus(verdict, path, auto, false)?.key).toBe(key);
  });

  it("fills the hash and the edition, and shows nothing for an empty field", () => {
    expect(isoStatus(refused("modified", { hash: "abc" }), "a", false, false)).toEqual({ key: "wizIsoModified", arg: "abc" });
    expect(isoStatus(refused("other-edition"), "a", false, false)?.arg).toBe("");
    expect(isoStatus(refused("empty"), "  ", false, false)).toBeNull();
    expect(isoStatus(EMPTY_VERDICT, "", false, true)?.key).toBe("wizSearchingHint");
  });

  it("writes CHD sizes with one decimal in the interface language, with the margin on a shortfall", () => {
    const plan = { output: "D:\\g\\Disc.iso", isoGb: 7.94, freeGb: 3, enoughSpace: false, existing: false };
    expect(chdText(plan, JOB_IDLE, "pt-BR")).toEqual({ key: "wizChdSpace", args: ["8,2", "3,0"], bad: true });
    expect(chdText({ ...plan, enoughSpace: true }, JOB_IDLE, "en").args).toEqual(["Disc.iso", "7.9"]);
    expect(chdText({ ...plan, existing: true }, JOB_IDLE, "en").key).toBe("wizChdExisting");
    expect(chdText(plan, { kind: "running", fraction: 0.996 }, "en").args).toEqual([100]);
    expect(chdText(null, JOB_IDLE, "en").key).toBe("wizChdReading");
  });

  it("predicts the patch output and shows the components step only when something is missing", () => {
    expect(predictedPatchOutput("D:\\p\\translation.xdelta")).toBe("translation.iso");
    expect(predictedPatchOutput("/p/a.b.vcdiff")).toBe("a.b.iso");
    expect(shownSteps(infoWith({ git: false }))).toEqual(["disc", "location", "components", "summary"]);
    expect(shownSteps(infoWith())).toEqual(["disc", "location", "summary"]);
    expect(shownSteps(infoWith({ missing: ["cmake"] }))).toEqual(["disc", "location", "components", "summary"]);
  });

  it("lets the disc step go on only with a current verdict and no job or half-chosen patch", () => {
    const base = {
      verdict: OK, verdictCurrent: true, cpuSupported: true, patching: false, patchWanted: false, patched: false,
      path: "a.iso", converting: false,
    };
    expect(discReady(base)).toBe(true);
    for (const change of [
      { verdictCurrent: false }, { cpuSupported: false }, { patching: true }, { patchWanted: true }, { path: "a.chd" },
      { converting: true }, { verdict: EMPTY_VERDICT },
    ]) expect(discReady({ ...base, ...change })).toBe(false);
    expect(discReady({ ...base, patchWanted: true, patched: true })).toBe(true);
  });
});

async function openWizard(script: MockWizardScript = {}, query = "?state=missing") {
  window.__QOR_MOCK_WIZARD__ = script;
  const backend = mockBackend(query);
  delete window.__QOR_MOCK_WIZARD__;
  const view = await renderApp(backend, <Placed />);
  await flushPromises();
  return { backend, ...view };
}
const next = () => screen.getByRole("button", { name: "NEXT" });
const stepOf = () => Number(document.querySelector("[data-wizard-step]")?.getAttribute("data-wizard-step"));

describe("setup wizard", () => {
  afterEach(() => vi.useRealTimers());

  it("validates a stored image without asking for the detected one, and starts no search when it is fine", async () => {
    const script = { isoVerdicts: { "/games/qor.iso": OK } };
    window.__QOR_MOCK_WIZARD__ = script;
    const backend = mockBackend("?state=missing");
    delete window.__QOR_MOCK_WIZARD__;
    await backend.patchSettings({ iso: "/games/qor.iso" });
    const detected = vi.spyOn(backend, "detectedIso");
    const find = vi.spyOn(backend, "findIso");
    await renderApp(backend, <Placed />);
    await flushPromises();
    expect(screen.getByTestId("iso-status").textContent).toBe(lookupText("en", "wizIsoOk"));
    expect(detected).not.toHaveBeenCalled();
    expect(find).not.toHaveBeenCalled();
    expect(next().hasAttribute("disabled")).toBe(false);
  });

  it("validates a typed path 350 ms after the last keystroke and keeps Next off before", async () => {
    const { backend } = await openWizard({ found: null });
    const validate = vi.spyOn(backend, "validateIso");
    vi.useFakeTimers();
    const field = screen.getByRole("textbox", { name: "Path to the ISO or CHD file" });
    fireEvent.change(field, { target: { value: "D:\\qor" } });
    act(() => void vi.advanceTimersByTime(200));
    fireEvent.change(field, { target: { value: "D:\\qor.iso" } });
    act(() => void vi.advanceTimersByTime(349));
    expect(validate).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(1));
    expect(validate).toHaveBeenCalledExactlyOnceWith("D:\\qor.iso");
    vi.useRealTimers();
    await flushPromises();
    expect(next().hasAttribute("disabled")).toBe(false);
    // A field of blanks sends nothing and shows nothing.
    vi.useFakeTimers();
    fireEvent.change(field, { target: { value: "   " } });
    act(() => void vi.advanceTimersByTime(400));
    expect(validate).toHaveBeenCalledOnce();
    expect(screen.queryByTestId("iso-status")).toBeNull();
    expect(next().hasAttribute("disabled")).toBe(true);
  });

  it("takes the first dropped path at the disc step and ignores drops later", async () => {
    const { backend } = await openWizard({ found: null });
    act(() => backend.dragOver(true));
    expect(screen.getByTestId("iso-card").getAttribute("data-drop-hover")).toBe("true");
    await act(async () => backend.dropFiles(["/d/qor.iso", "/d/other.iso"]));
    await flushPromises();
    expect(screen.getByTestId("iso-card").getAttribute("data-drop-hover")).toBeNull();
    expect(screen.getByTestId("iso-name").textContent).toBe("qor.iso");
    fireEvent.click(next());
    expect(stepOf()).toBe(1);
    act(() => backend.dragOver(true));
    await act(async () => backend.dropFiles(["/d/elsewhere.iso"]));
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByTestId("iso-name").textContent).toBe("qor.iso");
  });

  it("ignores a search result once the player has a valid image", async () => {
    const { backend } = await openWizard({ found: null });
    await act(async () => backend.dropFiles(["/d/qor.iso"]));
    await flushPromises();
    await act(async () => backend.emit("iso-found", "/elsewhere/qor-found.iso"));
    expect(screen.getByTestId("iso-name").textContent).toBe("qor.iso");
  });

  it("with only Git missing shows only its row, and unticking it blocks Next", async () => {
    const install = vi.fn().mockResolvedValue(undefined);
    const { backend } = await openWizard({ info: { environment: { vs: true, git: false } }, detected: "/d/qor.iso" });
    backend.installStart = install as never;
    fireEvent.click(next());
    fireEvent.click(next());
    expect(screen.getByText("Portable Git")).toBeTruthy();
    expect(screen.queryByText("Visual Studio Build Tools (C++)")).toBeNull();
    fireEvent.click(screen.getByText("Portable Git"));
    expect(screen.getByText("Tick every component to continue.")).toBeTruthy();
    expect(next().hasAttribute("disabled")).toBe(true);
    fireEvent.click(screen.getByText("Portable Git"));
    fireEvent.click(next());
    // 8 GB: ticking it unticks 4 GB; clicking the ticked row leaves it ticked.
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.click(screen.getByText("Limit the installer to 8 GB of RAM"));
    fireEvent.click(screen.getByText("Limit the installer to 8 GB of RAM"));
    expect((screen.getAllByRole("checkbox") as HTMLInputElement[]).map((c) => c.checked)).toEqual([false, true]);
    fireEvent.click(next());
    fireEvent.click(next());
    expect(document.querySelector('[data-summary="wizSummaryRam"]')?.textContent).toBe("8 GB");
    expect(document.querySelector('[data-summary="wizSummaryComp"]')?.textContent).toBe("Portable Git");
    fireEvent.keyDown(window, { key: "Enter" });
    expect(install).toHaveBeenCalledWith({ iso: "/d/qor.iso", destination: "C:\\QorValen-PC", installTools: false, vu1MemoryLimitGb: 8 });
  });

  it("keeps the shown progress rising and confirms a cancel until the cancelled run is reported", async () => {
    const { backend } = await openWizard({ detected: "/d/qor.iso", info: { environment: { vs: true, git: true }, hasManifest: false }, installStepMs: 60000 });
    fireEvent.click(next());
    fireEvent.click(next());
    expect(screen.getByText(/During the optimization step/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "INSTALL" }));
    const progress = (stage: number, stageProgress: number) =>
      act(async () => backend.emit("install-progress", { stage, stageProgress, recentLines: [], activity: EMPTY_BUILD_ACTIVITY }));
    await progress(5, 0.5);
    expect(screen.getByTestId("install-percent").textContent).toBe("45 %");
    await progress(5, -1);
    expect(screen.getByTestId("install-percent").textContent).toBe("45 %");
    expect(screen.getAllByRole("listitem").filter((li) => li.closest("ol[aria-label='Compiling the game']"))).toHaveLength(7);
    await progress(6, -1);
    expect(screen.getByText(/During the optimization step/)).toBeTruthy();
    fireEvent.keyDown(window, { key: "Enter" });
    expect(stepOf()).toBe(4);
    fireEvent.click(screen.getByRole("button", { name: "Cancel installation" }));
    fireEvent.click(screen.getByRole("button", { name: "Yes, cancel" }));
    expect(screen.getByText(/Cancel the installation\?/)).toBeTruthy();
    await act(async () => backend.emit("install-done", { ok: false, cancelled: true, error: "", elf: "", executable: "", failureKind: null }));
    expect(stepOf()).toBe(3);
    expect(screen.getByText("Installation canceled. You can compile again; finished steps are skipped.")).toBeTruthy();
  });

  it("cancels a running conversion when the dialog closes", async () => {
    const { backend, app } = await openWizard({
      found: null, isoVerdicts: { "/d/qor.chd": OK },
      chdPlans: { "/d/qor.chd": { output: "/d/qor.iso", isoGb: 7.9, freeGb: 100, enoughSpace: true, existing: false } },
    });
    await act(async () => backend.dropFiles(["/d/qor.chd"]));
    await flushPromises();
    expect(screen.getByTestId("chd-text").textContent).toBe("Writes qor.iso (7.9 GB) in the CHD’s folder. The CHD is not changed. Takes about a minute.");
    fireEvent.click(screen.getByRole("button", { name: "Convert" }));
    await act(async () => backend.emit("iso-chd-progress", 0.5));
    await act(async () => backend.emit("iso-chd-progress", 0.3));
    expect(screen.getByTestId("chd-text").textContent).toBe("Converting the CHD: 50 %");
    const cancel = vi.spyOn(backend, "isoChdCancel");
    await act(async () => app().closeWizard());
    expect(cancel).toHaveBeenCalledOnce();
  });
});

// ---- where the focus goes and what a press does as the steps change
const TOOLS_MISSING: MockWizardScript = { detected: "/d/qor.iso", found: null, info: { environment: { vs: false, git: true } } };
const NOTHING_MISSING: MockWizardScript = { detected: "/d/qor.iso", found: null, info: { environment: { vs: true, git: true } } };
const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }), { detail: 1 });
const enterIn = (el: Element) => fireEvent.keyDown(el, { key: "Enter" });
const isoField = () => screen.getByRole("textbox", { name: "Path to the ISO or CHD file" });
const destinationField = () => screen.getByRole("textbox", { name: "Location" });
const heading = () => screen.getByRole("heading", { level: 2 });
const done = (backend: ReturnType<typeof mockBackend>, outcome: object) =>
  act(async () => backend.emit("install-done", { ok: false, cancelled: false, error: "", elf: "", executable: "", failureKind: null, ...outcome }));
type Backend = ReturnType<typeof mockBackend>;

// The wizard as the Files section opens it: from a button that gets the focus back when the wizard closes.
function Opener() {
  const { openWizard } = useAppSlice(["openWizard"]);
  return <button type="button" onClick={openWizard}>open</button>;
}

describe("setup wizard focus and presses", () => {
  it.each<[string, MockWizardScript, (b: Backend) => unknown, number, () => Element]>([
    ["Enter in the image field", NOTHING_MISSING, () => enterIn(isoField()), 1, destinationField],
    ["NEXT to the components", TOOLS_MISSING, () => (press("NEXT"), press("NEXT")), 2, () => screen.getAllByRole("checkbox")[0]],
    ["Enter to the summary", NOTHING_MISSING, () => (press("NEXT"), enterIn(destinationField())), 3, heading],
    ["Back to the disc step", NOTHING_MISSING, () => (press("NEXT"), press("Back")), 0, isoField],
    ["INSTALL", NOTHING_MISSING, () => (press("NEXT"), press("NEXT"), press("INSTALL")), 4, heading],
    ["the end of the build", NOTHING_MISSING, (b) => (press("NEXT"), press("NEXT"), press("INSTALL"), done(b, { ok: true })), 5, heading],
    ["a failed build", NOTHING_MISSING, (b) => (press("NEXT"), press("NEXT"), press("INSTALL"), done(b, { error: "x" })), 6, heading],
    ["a cancelled build", NOTHING_MISSING, (b) => (press("NEXT"), press("NEXT"), press("INSTALL"), done(b, { cancelled: true })), 3, heading],
    ["a refused start", { ...NOTHING_MISSING, installStartError: "busy" }, () => (press("NEXT"), press("NEXT"), press("INSTALL")), 6, heading],
  ])("after %s the new step has the focus", async (_, script, steps, at, target) => {
    const { backend } = await openWizard({ installStepMs: 60000, ...script });
    await steps(backend);
    await flushPromises();
    expect(stepOf()).toBe(at);
    expect(document.activeElement).toBe(target());
  });

  it("gives the focus back to what opened it when it closes", async () => {
    window.__QOR_MOCK_WIZARD__ = NOTHING_MISSING;
    const backend = mockBackend();
    delete window.__QOR_MOCK_WIZARD__;
    await renderApp(backend, <><Opener /><Placed /></>);
    const opener = screen.getByRole("button", { name: "open" });
    act(() => opener.focus());
    fireEvent.click(opener);
    await flushPromises();
    expect(document.activeElement).toBe(isoField());
    press("Cancel");
    await flushPromises();
    expect(document.activeElement).toBe(opener);
  });

  it.each<[string, MockWizardScript, string[], number]>([
    ["NEXT on the components step", TOOLS_MISSING, ["NEXT", "NEXT"], 3],
    ["NEXT on the location step when nothing is missing", NOTHING_MISSING, ["NEXT"], 3],
    ["NEXT on the disc step", TOOLS_MISSING, [], 1],
    ["Back on the summary", TOOLS_MISSING, ["NEXT", "NEXT", "NEXT"], 2],
  ])("a double-click on %s moves one step", async (_, script, before, at) => {
    const { backend } = await openWizard(script);
    const install = vi.spyOn(backend, "installStart");
    for (const name of before) press(name);
    const button = screen.getByRole("button", { name: at === 2 ? "Back" : "NEXT" });
    fireEvent.click(button, { detail: 1 });
    fireEvent.click(button, { detail: 2 });
    await flushPromises();
    expect(stepOf()).toBe(at);
    expect(install).not.toHaveBeenCalled();
  });

  it("asks before cancelling a run on a double-click, and a held Enter key does not install", async () => {
    const { backend } = await openWizard({ ...NOTHING_MISSING, installStepMs: 60000 });
    const install = vi.spyOn(backend, "installStart");
    const cancel = vi.spyOn(backend, "installCancel");
    press("NEXT");
    enterIn(destinationField());
    fireEvent.keyDown(heading(), { key: "Enter", repeat: true });
    expect(stepOf()).toBe(3);
    expect(install).not.toHaveBeenCalled();
    enterIn(heading());
    expect(stepOf()).toBe(4);
    const ask = screen.getByRole("button", { name: "Cancel installation" });
    fireEvent.click(ask, { detail: 1 });
    // The second click lands where Yes, cancel now stands.
    fireEvent.click(screen.getByRole("button", { name: "Yes, cancel" }), { detail: 2 });
    expect(cancel).not.toHaveBeenCalled();
    expect(screen.getByText(/Cancel the installation\?/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Yes, cancel" }));
    expect(cancel).toHaveBeenCalledOnce();
  });
});
