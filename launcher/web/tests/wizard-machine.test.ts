// @vitest-environment node
// The setup wizard's state machine without React: its steps, the answers it keeps, and the launcher's events.
import { describe, expect, it } from "vitest";
import type { EventPayload } from "../src/backend/commands";
import { EMPTY_BUILD_ACTIVITY } from "../src/state/constants";
import { JOB_IDLE } from "../src/wizard/logic";
import {
  droppedImage, foundImage, INITIAL_WIZARD_STATE, primaryEnabled, stepNumber, wizardEventAction, wizardReducer,
  type WizardAction, type WizardEventName, type WizardState,
} from "../src/wizard/machine";
import { infoWith } from "./wizard-info";

const OK = { ok: true, reason: null, hash: "h", translation: false, edition: "" };
const run = (state: WizardState, ...actions: WizardAction[]) => actions.reduce(wizardReducer, state);
const withImage = (path: string) =>
  run(INITIAL_WIZARD_STATE, { type: "path/changed", path }, { type: "path/checked", path, verdict: OK });
const atLocation = (info = infoWith()) =>
  run(withImage("/d/qor.iso"), { type: "info/loaded", info }, { type: "step/next" }, { type: "destination/changed", path: "/g" },
    { type: "destination/checked", path: "/g", verdict: { ok: true, reason: null, freeGb: 100 } });
const outcome = { ok: true, cancelled: false, error: "", elf: "/g/x.elf", executable: "/g/x", failureKind: null };

describe("wizard steps", () => {
  it("goes from the disc through location and summary to a finished installation", () => {
    let s = atLocation();
    expect(s.step).toEqual({ name: "location" });
    s = run(s, { type: "step/next" });
    expect(s.step).toEqual({ name: "summary" });
    s = run(s, { type: "install/started" }, { type: "install/tick" }, { type: "install/tick" },
      { type: "install/progress", stage: 5, stageProgress: 0.5, activity: s.activity },
      { type: "install/progress", stage: 5, stageProgress: -1, activity: s.activity });
    expect(s.step).toEqual({ name: "installing", overall: expect.closeTo(0.45, 5) as number, stage: 5, elapsed: 2, confirmingCancel: false });
    expect(primaryEnabled(s)).toBe(false);
    s = run(s, { type: "install/done", outcome });
    expect(s.step).toEqual({ name: "success", outcome, elapsed: 2 });
    expect(stepNumber(s.step)).toBe(5);
  });

  it("shows the components step only when something is missing, also on the way back", () => {
    const s = run(atLocation(infoWith({ git: false })), { type: "step/next" });
    expect(s.step.name).toBe("components");
    expect(run(s, { type: "components/changed", change: { git: false } }, { type: "step/next" }).step.name).toBe("components");
    expect(run(s, { type: "step/next" }, { type: "step/back" }).step.name).toBe("components");
    expect(run(atLocation(), { type: "step/next" }, { type: "step/back" }).step.name).toBe("location");
  });

  it("leaves the disc step only with the verdict of the path in the field", () => {
    const typed = run(withImage("/d/qor.iso"), { type: "path/changed", path: "/d/other.iso", auto: false });
    expect(run(typed, { type: "step/next" }).step.name).toBe("disc");
    // A late answer for the earlier path does not stand for the new one.
    const late = run(typed, { type: "path/checked", path: "/d/qor.iso", verdict: OK });
    expect(late.disc.verdictPath).toBe("/d/qor.iso");
    expect(primaryEnabled(late)).toBe(false);
    expect(run(withImage("/d/qor.iso"), { type: "step/next" }).step.name).toBe("location");
  });

  it("returns a cancelled run to the summary with its notice until the next run starts", () => {
    const cancelled = run(atLocation(), { type: "step/next" }, { type: "install/started" },
      { type: "install/done", outcome: { ...outcome, ok: false, cancelled: true } });
    expect(cancelled.step.name).toBe("summary");
    expect(run(cancelled, { type: "step/back" }, { type: "step/next" }).summaryNotice).toBe("wizCancelled");
    expect(run(cancelled, { type: "install/started" }).summaryNotice).toBe("");
  });

  it("fails with the installer's error and failure kind, or with the refusal to start", () => {
    const failed = run(atLocation(), { type: "install/started" },
      { type: "install/done", outcome: { ...outcome, ok: false, error: "boom", failureKind: "failureKitMissing" } });
    expect(failed.step).toEqual({ name: "failure", message: "boom", failureKey: "failureKitMissing" });
    expect(primaryEnabled(failed)).toBe(true);
    expect(run(atLocation(), { type: "install/started" }, { type: "install/refused", message: "no" }).step)
      .toEqual({ name: "failure", message: "no", failureKey: "" });
  });
});

describe("disc image", () => {
  it("forgets the CHD error, the plan and the results that no longer describe a new path", () => {
    const plan = { output: "/d/qor.iso", isoGb: 1, freeGb: 9, enoughSpace: true, existing: false };
    let s = run(withImage("/d/qor.chd"), { type: "plan/loaded", plan },
      { type: "chd/started", source: "/d/qor.chd" }, { type: "chd/progress", fraction: 0.5 }, { type: "chd/progress", fraction: 0.2 });
    expect(s.disc.chdJob).toEqual({ kind: "running", fraction: 0.5 });
    s = run(s, { type: "chd/done", done: { ok: true, path: "/d/qor.iso", validation: OK, error: null, detail: "" } });
    expect(s.disc).toMatchObject({
      imagePath: "/d/qor.iso", verdictPath: "/d/qor.iso", chdJob: JOB_IDLE, plan: null,
      chdResult: { chd: "/d/qor.chd", iso: "/d/qor.iso" },
    });
    const failed = run(s, { type: "chd/started", source: "/d/qor.iso" }, { type: "chd/refused" });
    expect(failed.disc.chdError).toBe("write");
    expect(run(failed, { type: "path/changed", path: "/d/new.iso" }).disc).toMatchObject({ chdError: null, chdResult: null });
  });

  it("keeps a patched image's result until the original is taken back", () => {
    let s = run(withImage("/d/qor.iso"), { type: "patch/wanted", wanted: true }, { type: "patch/chosen", path: "/p/t.xdelta" },
      { type: "patch/started" });
    expect(primaryEnabled(s)).toBe(false);
    s = run(s, { type: "patch/done", done: { ok: true, path: "/d/t.iso", validation: OK, error: null, detail: "" } });
    expect(s.disc.patchResult).toEqual({ unpatched: "/d/qor.iso", patched: "/d/t.iso" });
    expect(primaryEnabled(s)).toBe(true);
    s = run(s, { type: "patch/dropped" }, { type: "path/changed", path: "/d/qor.iso", auto: false });
    expect(s.disc).toMatchObject({ patchResult: null, patchWanted: false, imagePath: "/d/qor.iso" });
  });

  it("takes a found or dropped image only at the disc step, a found one only without a valid image", () => {
    expect(foundImage(INITIAL_WIZARD_STATE, "/f.iso")).toBe("/f.iso");
    expect(foundImage(INITIAL_WIZARD_STATE, "")).toBeNull();
    expect(foundImage(withImage("/d/qor.iso"), "/f.iso")).toBeNull();
    expect(droppedImage(INITIAL_WIZARD_STATE, ["/a.iso", "/b.iso"])).toBe("/a.iso");
    expect(droppedImage(atLocation(), ["/a.iso"])).toBeNull();
    expect(run(INITIAL_WIZARD_STATE, { type: "drop/changed", paths: [], hovering: true }).disc.dropHover).toBe(true);
    expect(run(atLocation(), { type: "drop/changed", paths: [], hovering: true }).disc.dropHover).toBe(false);
  });
});

describe("wizard events", () => {
  const failed = { ok: false, path: "", validation: null, error: "cancelled", detail: "" };
  const progress = { stage: 2, stageProgress: 0.5, recentLines: [], activity: EMPTY_BUILD_ACTIVITY };
  it.each<[WizardEventName, unknown, WizardAction]>([
    ["iso-searching", true, { type: "search/changed", searching: true }],
    ["iso-chd-progress", 0.25, { type: "chd/progress", fraction: 0.25 }],
    ["iso-chd-done", failed, { type: "chd/done", done: failed }],
    ["iso-patch-done", failed, { type: "patch/done", done: failed }],
    ["install-progress", progress, { type: "install/progress", stage: 2, stageProgress: 0.5, activity: EMPTY_BUILD_ACTIVITY }],
    ["install-done", outcome, { type: "install/done", outcome }],
  ])("reads %s carrying %j", (event, payload, action) => {
    expect(wizardEventAction(event, payload as EventPayload<typeof event>)).toEqual(action);
  });

  it("keeps a job that is not running idle when a late progress report comes", () => {
    expect(run(INITIAL_WIZARD_STATE, { type: "chd/progress", fraction: 0.5 }, { type: "patch/progress", fraction: 0.5 }).disc)
      .toMatchObject({ chdJob: JOB_IDLE, patchJob: JOB_IDLE });
  });
});
