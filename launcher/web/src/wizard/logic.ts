// The setup wizard's rules without any drawing: which texts a verdict shows, when a step may be left, which
// steps are shown, and how installation stages add up to one rising progress.
import type { ChdPlan, DestinationCheck, IsoCheck, WizardInfo } from "../backend/types";
import type { Locale } from "../catalog/catalog";

export const EMPTY_VERDICT: IsoCheck = { ok: false, reason: "empty", hash: "", translation: false, edition: "" };
export const EMPTY_DESTINATION: DestinationCheck = { ok: false, reason: "empty", freeGb: 0 };
export const TYPING_DELAY_MS = 350;
export const MIN_FREE_GB = 20;
// The CHD plan's space margin: an ISO needs its own size and a quarter gigabyte more.
export const CHD_MARGIN_GB = 0.25;

export const DEFAULT_WIZARD_INFO: WizardInfo = {
  environment: {
    vs: true, cmakeUnusable: false, git: true, installer: true, missing: [], missingPackages: [], installCommand: "",
    cpuMissing: [], kitMissing: [], portableToolchain: false,
  },
  hasManifest: false,
  defaultDestination: "",
};

// A disc-image job (the CHD conversion, the patch): not running, or running with the share done so far.
export type JobProgress = { kind: "idle" } | { kind: "running"; fraction: number };
export const JOB_IDLE: JobProgress = { kind: "idle" };
// The share done of a job, for a progress bar (0 while it does not run).
export const jobFraction = (job: JobProgress) => (job.kind === "running" ? job.fraction : 0);

export const isChdPath = (path: string) => path.trim().toLowerCase().endsWith(".chd");
export const fileName = (path: string) => path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
export function predictedPatchOutput(patchPath: string): string {
  const name = fileName(patchPath);
  const dot = name.lastIndexOf(".");
  return (dot >= 0 ? name.slice(0, dot) : name) + ".iso";
}

// The status line of the disc image: the catalogue key and its one argument, or null for no text.
export function isoStatus(
  verdict: IsoCheck, path: string, auto: boolean, searching: boolean,
): { key: string; arg?: string } | null {
  const chd = isChdPath(path);
  if (verdict.ok) {
    if (verdict.translation) return { key: "wizIsoTranslation" };
    if (chd) return { key: auto ? "wizChdFound" : "wizChdOk" };
    return { key: auto ? "wizIsoFound" : "wizIsoOk" };
  }
  if (path === "") return { key: searching ? "wizSearchingHint" : "wizDragHint" };
  switch (verdict.reason) {
    case "not-found": return { key: "wizIsoNotFound" };
    case "unreadable": return { key: "wizIsoUnreadable" };
    case "format": return { key: "wizIsoFormat" };
    case "other-game": return { key: "wizIsoOtherGame" };
    case "no-executable": return { key: "wizIsoNoExe" };
    case "modified": return { key: "wizIsoModified", arg: verdict.hash };
    case "other-edition": return { key: "wizIsoOtherEdition", arg: verdict.edition ?? "" };
    case "chd": return { key: "wizIsoChd" };
    default: return null;
  }
}

export const oneDecimal = (value: number, lang: Locale) =>
  new Intl.NumberFormat(lang, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(value);

// The CHD card's text while no error stands: key and arguments.
export function chdText(plan: ChdPlan | null, job: JobProgress, lang: Locale): { key: string; args: unknown[]; bad: boolean } {
  if (job.kind === "running") return { key: "wizChdProgress", args: [percent(job.fraction)], bad: false };
  if (!plan) return { key: "wizChdReading", args: [], bad: false };
  if (plan.existing) return { key: "wizChdExisting", args: [fileName(plan.output)], bad: false };
  if (plan.enoughSpace) return { key: "wizChdWillCreate", args: [fileName(plan.output), oneDecimal(plan.isoGb, lang)], bad: false };
  return { key: "wizChdSpace", args: [oneDecimal(plan.isoGb + CHD_MARGIN_GB, lang), oneDecimal(plan.freeGb, lang)], bad: true };
}

export const percent = (fraction: number) => Math.min(100, Math.round(Math.max(0, fraction) * 100));

export type DiscReadiness = {
  verdict: IsoCheck; verdictCurrent: boolean; cpuSupported: boolean; patching: boolean; patchWanted: boolean;
  patched: boolean; path: string; converting: boolean;
};
// The disc step may be left only with a verified image that is the one in the field, on a processor that can
// run the game, with no job running and no patch left half-chosen.
export function discReady(s: DiscReadiness): boolean {
  return (
    s.verdict.ok && s.verdictCurrent && s.cpuSupported && !s.patching && (!s.patchWanted || s.patched) &&
    !isChdPath(s.path) && !s.converting
  );
}

// Free space in whole gigabytes, unless rounding up would hide a shortfall: then one decimal, rounded down,
// so 19.6 GB free never reads as the 20 GB that are needed.
export function freeSpaceText(freeGb: number, lang: Locale): string {
  const whole = Math.round(freeGb);
  if (freeGb < MIN_FREE_GB && whole >= MIN_FREE_GB) return oneDecimal(Math.floor(freeGb * 10) / 10, lang);
  return String(whole);
}

export function destinationStatus(v: DestinationCheck, lang: Locale): { key: string; arg?: string } {
  if (v.ok) return { key: "wizSpaceFree", arg: freeSpaceText(v.freeGb, lang) };
  if (v.reason === "space") return { key: "wizDestinationSpace", arg: freeSpaceText(v.freeGb, lang) };
  if (v.reason === "characters") return { key: "wizDestinationCharacters" };
  return { key: "wizDestinationEmpty" };
}

export const packagesMissing = (info: WizardInfo) => info.environment.missing.length > 0;
export const buildToolsMissing = (info: WizardInfo) => !info.environment.vs;
// Missing system packages also need the components step: it is the only place that names them and their command.
export const componentsNeeded = (info: WizardInfo) =>
  packagesMissing(info) || buildToolsMissing(info) || !info.environment.git;
export type Components = { tools: boolean; git: boolean };
export function componentsComplete(info: WizardInfo, c: Components): boolean {
  return !packagesMissing(info) && (info.environment.vs || c.tools) && (info.environment.git || c.git);
}
// The steps the indicator shows: the components step only when something is missing.
export const shownSteps = (info: WizardInfo) =>
  componentsNeeded(info) ? (["disc", "location", "components", "summary"] as const) : (["disc", "location", "summary"] as const);
export const locationReady = (info: WizardInfo, v: DestinationCheck) =>
  v.ok && info.environment.installer && info.environment.kitMissing.length === 0;
export const installTools = (info: WizardInfo, c: Components) =>
  !packagesMissing(info) && buildToolsMissing(info) && c.tools;

export function summaryComponents(info: WizardInfo, c: Components): string[] {
  const keys: string[] = [];
  if (installTools(info, c)) keys.push("wizCompVs");
  if (!info.environment.git && c.git) keys.push("wizCompGit");
  return keys;
}

const WEIGHTS_WITH_MANIFEST = [0.01, 0.03, 0.02, 0.07, 0.03, 0.83, 0, 0.01];
const WEIGHTS_WITHOUT_MANIFEST = [0.01, 0.03, 0.02, 0.07, 0.03, 0.58, 0.25, 0.01];
export const stageWeights = (hasManifest: boolean) => (hasManifest ? WEIGHTS_WITH_MANIFEST : WEIGHTS_WITHOUT_MANIFEST);
export const stageRows = (hasManifest: boolean) => (hasManifest ? 6 : 7);

// The installation's share done after a progress event for `stage` at `stageProgress` (-1 at a stage's start).
export function weightedProgress(hasManifest: boolean, stage: number, stageProgress: number): number {
  if (!Number.isFinite(stage) || stage < 0) return 0;
  const weights = stageWeights(hasManifest);
  let sum = 0;
  for (let i = 0; i < Math.min(stage, weights.length); i++) sum += weights[i];
  if (stage < weights.length) sum += weights[Math.floor(stage)] * Math.max(0, Number.isFinite(stageProgress) ? stageProgress : 0);
  return Math.min(1, sum);
}
