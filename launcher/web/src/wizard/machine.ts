// The setup wizard as a state machine: the step it is at (with what only that step holds), the disc image being
// chosen, the install choices, and the reducer that moves between them. The steps run disc → location →
// (components, when something is missing) → summary → installing → success or failure; a cancelled run goes
// back to the summary, and a failed one may be tried again. What the launcher's events mean for it is here too
// (wizardEventAction). No drawing and no backend calls: useWizard.ts does those.
import type { EventPayload } from "../backend/commands";
import type {
  BuildActivity, ChdPlan, DestinationCheck, InstallOutcome, IsoCheck, JobDone, WizardInfo,
} from "../backend/types";
import { raiseFraction } from "../catalog/catalog";
import { EMPTY_BUILD_ACTIVITY } from "../state/constants";
import {
  componentsComplete, componentsNeeded, DEFAULT_WIZARD_INFO, discReady, EMPTY_DESTINATION, EMPTY_VERDICT, isChdPath,
  JOB_IDLE, locationReady, weightedProgress, type Components, type JobProgress,
} from "./logic";

export type WizardStep =
  | { name: "disc" }
  | { name: "location" }
  | { name: "components" }
  | { name: "summary" }
  // stage: the installer's stage (-1 before the first report); overall: the shown share done, never falling.
  | { name: "installing"; overall: number; stage: number; elapsed: number; confirmingCancel: boolean }
  | { name: "success"; outcome: InstallOutcome; elapsed: number }
  | { name: "failure"; message: string; failureKey: string };
export type StepName = WizardStep["name"];

// The steps in their order; the page marks the dialog with the step's place in it (data-wizard-step).
export const STEP_ORDER: readonly StepName[] = [
  "disc", "location", "components", "summary", "installing", "success", "failure",
];
export const stepNumber = (step: WizardStep) => STEP_ORDER.indexOf(step.name);

type PathPair<A extends string, B extends string> = { [K in A | B]: string };

const JOB_STARTED: JobProgress = { kind: "running", fraction: 0 };
// A job's new progress report: the share shown never falls, and a job that is not running stays so.
const raiseJob = (job: JobProgress, fraction: unknown): JobProgress =>
  job.kind === "running" ? { kind: "running", fraction: raiseFraction(job.fraction, fraction) } : job;
// The share done of a job, for a progress bar (0 while it does not run).

export type DiscState = {
  imagePath: string;
  // The image is the one the launcher's search found.
  auto: boolean;
  searching: boolean;
  verdict: IsoCheck;
  // The path the verdict was given for: a verdict never stands for a path typed after it.
  verdictPath: string;
  dropHover: boolean;
  plan: ChdPlan | null;
  chdJob: JobProgress;
  chdError: string | null;
  chdSource: string;
  chdResult: PathPair<"chd", "iso"> | null;
  patchWanted: boolean;
  patchPath: string;
  patchVerdict: string | null;
  patchJob: JobProgress;
  unpatchedPath: string;
  patchResult: PathPair<"unpatched", "patched"> | null;
};

export type WizardState = {
  step: WizardStep;
  disc: DiscState;
  info: WizardInfo;
  checkingAgain: boolean;
  destination: string;
  destinationVerdict: DestinationCheck;
  components: Components;
  memoryLimit: 4 | 8;
  // The installer's last reported activity; a new run shows it until the installer reports again.
  activity: BuildActivity;
  // "wizCancelled" after a cancelled run, until the next run starts.
  summaryNotice: string;
};

export const INITIAL_WIZARD_STATE: WizardState = {
  step: { name: "disc" },
  disc: {
    imagePath: "", auto: false, searching: false, verdict: EMPTY_VERDICT, verdictPath: "", dropHover: false, plan: null,
    chdJob: JOB_IDLE, chdError: null, chdSource: "", chdResult: null, patchWanted: false, patchPath: "",
    patchVerdict: null, patchJob: JOB_IDLE, unpatchedPath: "", patchResult: null,
  },
  info: DEFAULT_WIZARD_INFO,
  checkingAgain: false,
  destination: "",
  destinationVerdict: EMPTY_DESTINATION,
  components: { tools: true, git: true },
  memoryLimit: 4,
  activity: EMPTY_BUILD_ACTIVITY,
  summaryNotice: "",
};

export type WizardAction =
  // A new text in the image field; auto says whether the search found it (left as it is when absent).
  | { type: "path/changed"; path: string; auto?: boolean }
  // An image a conversion or patch job wrote, with the verdict it came with.
  | { type: "path/made"; path: string; verdict: IsoCheck }
  // The launcher's verdict for a path: kept only while that path is still in the field.
  | { type: "path/checked"; path: string; verdict: IsoCheck }
  | { type: "search/changed"; searching: boolean }
  | { type: "drop/changed"; paths: string[]; hovering: boolean }
  | { type: "plan/loaded"; plan: ChdPlan | null }
  | { type: "chd/started"; source: string }
  | { type: "chd/progress"; fraction: number }
  | { type: "chd/done"; done: JobDone }
  | { type: "chd/refused" }
  | { type: "patch/wanted"; wanted: boolean }
  | { type: "patch/chosen"; path: string }
  | { type: "patch/checked"; verdict: string | null }
  | { type: "patch/started" }
  | { type: "patch/progress"; fraction: number }
  | { type: "patch/done"; done: JobDone }
  | { type: "patch/refused" }
  | { type: "patch/dropped" }
  | { type: "info/loaded"; info: WizardInfo }
  | { type: "info/checking"; checking: boolean }
  | { type: "destination/changed"; path: string }
  | { type: "destination/checked"; path: string; verdict: DestinationCheck }
  | { type: "components/changed"; change: Partial<Components> }
  | { type: "memoryLimit/chosen"; limit: 4 | 8 }
  | { type: "step/next" }
  | { type: "step/back" }
  | { type: "install/started" }
  | { type: "install/progress"; stage: number; stageProgress: number; activity: BuildActivity }
  | { type: "install/done"; outcome: InstallOutcome }
  | { type: "install/refused"; message: string }
  | { type: "install/confirmingCancel"; confirming: boolean }
  | { type: "install/tick" };

// ---- what the state allows

export const isConverting = (s: WizardState) => s.disc.chdJob.kind === "running";
export const isPatching = (s: WizardState) => s.disc.patchJob.kind === "running";
export const cpuSupported = (s: WizardState) => s.info.environment.cpuMissing.length === 0;
// The translation patch is offered for a verified original ISO that has not been patched here yet.
export const patchOffered = (s: WizardState) =>
  s.disc.verdict.ok && !s.disc.verdict.translation && !s.disc.patchResult && !isChdPath(s.disc.imagePath);
export const patchApplicable = (s: WizardState) =>
  s.disc.patchPath !== "" && (s.disc.patchVerdict === null || s.disc.patchVerdict === "cancelled") && !isPatching(s);
export const chdConvertible = (s: WizardState) =>
  s.disc.verdict.ok && s.disc.plan !== null && (s.disc.plan.enoughSpace || s.disc.plan.existing);
export const discIsReady = (s: WizardState) =>
  discReady({
    verdict: s.disc.verdict, verdictCurrent: s.disc.verdictPath === s.disc.imagePath, cpuSupported: cpuSupported(s),
    patching: isPatching(s), patchWanted: s.disc.patchWanted, patched: s.disc.patchResult !== null,
    path: s.disc.imagePath, converting: isConverting(s),
  });

// Whether the primary button (Next, Install, OK, Try again) may be pressed; the installing step has none.
export function primaryEnabled(s: WizardState): boolean {
  switch (s.step.name) {
    case "disc": return discIsReady(s);
    case "location": return locationReady(s.info, s.destinationVerdict);
    case "components": return componentsComplete(s.info, s.components);
    case "installing": return false;
    default: return true;
  }
}

// A path the launcher's search found is taken only while the disc step has no valid image.
export function foundImage(s: WizardState, path: string): string | null {
  return path !== "" && s.step.name === "disc" && !s.disc.verdict.ok ? path : null;
}

// Files dropped on the window are taken only at the disc step, the first of them.
export function droppedImage(s: WizardState, paths: string[]): string | null {
  return s.step.name === "disc" && paths.length > 0 ? paths[0] : null;
}

// ---- the launcher's events

// The events the wizard follows while it is open, as actions (iso-found goes through foundImage).
export const WIZARD_EVENTS = [
  "iso-searching", "iso-chd-progress", "iso-chd-done", "iso-patch-progress", "iso-patch-done", "install-progress",
  "install-done",
] as const;
export type WizardEventName = (typeof WIZARD_EVENTS)[number];

const EVENT_ACTIONS: { [E in WizardEventName]: (payload: EventPayload<E>) => WizardAction } = {
  "iso-searching": (searching) => ({ type: "search/changed", searching }),
  "iso-chd-progress": (fraction) => ({ type: "chd/progress", fraction }),
  "iso-chd-done": (done) => ({ type: "chd/done", done }),
  "iso-patch-progress": (fraction) => ({ type: "patch/progress", fraction }),
  "iso-patch-done": (done) => ({ type: "patch/done", done }),
  "install-progress": ({ stage, stageProgress, activity }) => ({ type: "install/progress", stage, stageProgress, activity }),
  "install-done": (outcome) => ({ type: "install/done", outcome }),
};

export function wizardEventAction<E extends WizardEventName>(event: E, payload: EventPayload<E>): WizardAction {
  const action: (typeof EVENT_ACTIONS)[E] = EVENT_ACTIONS[event];
  return action(payload);
}

// ---- the reducer

function discReducer(d: DiscState, a: WizardAction): DiscState {
  switch (a.type) {
    case "path/changed":
      return { ...d, imagePath: a.path, auto: a.auto ?? d.auto };
    case "path/made":
      return { ...d, imagePath: a.path, auto: false, verdict: a.verdict, verdictPath: a.path };
    case "path/checked":
      return d.imagePath === a.path ? { ...d, verdict: a.verdict, verdictPath: a.path } : d;
    case "search/changed":
      return { ...d, searching: a.searching };
    case "plan/loaded":
      return { ...d, plan: a.plan };
    case "chd/started":
      return { ...d, chdSource: a.source, chdError: null, chdJob: JOB_STARTED };
    case "chd/progress":
      return d.chdJob.kind === "running" ? { ...d, chdJob: raiseJob(d.chdJob, a.fraction) } : d;
    case "chd/done":
      if (a.done.ok && a.done.validation) {
        const made = { ...d, chdJob: JOB_IDLE, chdResult: { chd: d.chdSource, iso: a.done.path }, chdError: null };
        return discReducer(made, { type: "path/made", path: a.done.path, verdict: a.done.validation });
      }
      return { ...d, chdJob: JOB_IDLE, chdError: a.done.error ?? "write", verdict: a.done.validation ?? d.verdict };
    case "chd/refused":
      return { ...d, chdJob: JOB_IDLE, chdError: "write" };
    case "patch/wanted":
      return { ...d, patchWanted: a.wanted, patchVerdict: d.patchPath ? d.patchVerdict : null };
    case "patch/chosen":
      return { ...d, patchPath: a.path, patchVerdict: null };
    case "patch/checked":
      return { ...d, patchVerdict: a.verdict };
    case "patch/started":
      return { ...d, unpatchedPath: d.imagePath, patchVerdict: null, patchJob: JOB_STARTED };
    case "patch/progress":
      return d.patchJob.kind === "running" ? { ...d, patchJob: raiseJob(d.patchJob, a.fraction) } : d;
    case "patch/done":
      if (a.done.ok && a.done.validation) {
        const patchResult = { unpatched: d.unpatchedPath, patched: a.done.path };
        const made = { ...d, patchJob: JOB_IDLE, patchResult, patchVerdict: null };
        return discReducer(made, { type: "path/made", path: a.done.path, verdict: a.done.validation });
      }
      return { ...d, patchJob: JOB_IDLE, patchVerdict: a.done.error ?? "write" };
    case "patch/refused":
      return { ...d, patchJob: JOB_IDLE, patchVerdict: "write" };
    case "patch/dropped":
      return { ...d, patchResult: null, patchWanted: false };
    default:
      return d;
  }
}

// What follows a new image path: the CHD error goes, and so do the conversion and patch results that no longer
// describe the path; the CHD plan is asked for again when the path or the verdict changes.
function followPath(before: DiscState, after: DiscState): DiscState {
  let d = after;
  if (d.imagePath !== before.imagePath) {
    d = {
      ...d,
      chdError: null,
      chdResult: d.chdResult && d.chdResult.iso !== d.imagePath ? null : d.chdResult,
      patchResult: d.patchResult && d.patchResult.patched !== d.imagePath ? null : d.patchResult,
    };
  }
  if (d.plan !== null && (d.imagePath !== before.imagePath || d.verdict.ok !== before.verdict.ok)) d = { ...d, plan: null };
  return d;
}

function stepReducer(s: WizardState, a: WizardAction): WizardState {
  const step = s.step;
  const needed = componentsNeeded(s.info);
  switch (a.type) {
    case "step/next":
      if (!primaryEnabled(s)) return s;
      if (step.name === "disc") return { ...s, step: { name: "location" } };
      if (step.name === "location") return { ...s, step: { name: needed ? "components" : "summary" } };
      if (step.name === "components") return { ...s, step: { name: "summary" } };
      return s;
    case "step/back":
      if (step.name === "location") return { ...s, step: { name: "disc" } };
      if (step.name === "components") return { ...s, step: { name: "location" } };
      if (step.name === "summary") return { ...s, step: { name: needed ? "components" : "location" } };
      return s;
    case "install/started":
      return {
        ...s, summaryNotice: "", step: { name: "installing", overall: 0, stage: -1, elapsed: 0, confirmingCancel: false },
      };
    case "install/progress": {
      const activity = a.activity;
      if (step.name !== "installing") return { ...s, activity };
      const overall = Math.max(step.overall, weightedProgress(s.info.hasManifest, a.stage, a.stageProgress));
      return { ...s, activity, step: { ...step, stage: a.stage, overall } };
    }
    case "install/done": {
      const o = a.outcome;
      if (o.cancelled) return { ...s, summaryNotice: "wizCancelled", step: { name: "summary" } };
      if (o.ok) {
        return { ...s, step: { name: "success", outcome: o, elapsed: step.name === "installing" ? step.elapsed : 0 } };
      }
      return { ...s, step: { name: "failure", message: o.error, failureKey: o.failureKind ?? "" } };
    }
    case "install/refused":
      return { ...s, step: { name: "failure", message: a.message, failureKey: "" } };
    case "install/confirmingCancel":
      return step.name === "installing" ? { ...s, step: { ...step, confirmingCancel: a.confirming } } : s;
    case "install/tick":
      return step.name === "installing" ? { ...s, step: { ...step, elapsed: step.elapsed + 1 } } : s;
    default:
      return s;
  }
}

export function wizardReducer(s: WizardState, a: WizardAction): WizardState {
  switch (a.type) {
    case "drop/changed": {
      const dropHover = s.step.name === "disc" && a.paths.length === 0 && a.hovering;
      return dropHover === s.disc.dropHover ? s : { ...s, disc: { ...s.disc, dropHover } };
    }
    case "info/loaded":
      return { ...s, info: a.info };
    case "info/checking":
      return { ...s, checkingAgain: a.checking };
    case "destination/changed":
      return { ...s, destination: a.path };
    case "destination/checked":
      return s.destination === a.path ? { ...s, destinationVerdict: a.verdict } : s;
    case "components/changed":
      return { ...s, components: { ...s.components, ...a.change } };
    case "memoryLimit/chosen":
      return { ...s, memoryLimit: a.limit };
  }
  const disc = discReducer(s.disc, a);
  if (disc !== s.disc) return { ...s, disc: followPath(s.disc, disc) };
  return stepReducer(s, a);
}
