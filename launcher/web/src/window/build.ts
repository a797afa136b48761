// Reading a build's live progress: what it is doing now, and a shorter form of its compile lines.
import type { BuildActivity } from "../backend/types";

export const QUIET_HINT_MS = 60000;
export const STUCK_MS = 600000;
export const BUSY_PERCENT = 5;

export type BuildClass = "downloading" | "unknown" | "working" | "waiting" | "stuck";

export function classifyBuildActivity(a: BuildActivity, now: number): BuildClass {
  if (a.step.startsWith("Downloading")) return "downloading";
  if (a.cpuPercent < 0) return "unknown";
  if (a.cpuPercent >= BUSY_PERCENT) return "working";
  const busyRef = a.lastBusyMs || a.startedAtMs;
  const outRef = a.lastOutputMs || a.startedAtMs;
  if (now - busyRef >= STUCK_MS && now - outRef >= STUCK_MS) return "stuck";
  return "waiting";
}

// Paths inside a line are cut to their last part; a trailing comma stays.
export function shortenBuildLine(text: string): string {
  return text
    .split(" ")
    .map((piece) => {
      if (!piece.includes("/")) return piece;
      const comma = piece.endsWith(",");
      const body = comma ? piece.slice(0, -1) : piece;
      return body.slice(body.lastIndexOf("/") + 1) + (comma ? "," : "");
    })
    .join(" ");
}

// The first prefix that starts the step text names its key; the order matters.
export const BUILD_STEP_TABLE: [string, string][] = [
  ["Checking tools", "buildStepTools"],
  ["Downloading the compiler", "buildStepDownloadCompiler"],
  ["Downloading portable Git", "buildStepDownloadGit"],
  ["Downloading portable", "buildStepDownloadTool"],
  ["Building the Ferrite tools", "buildStepFerriteTools"],
  ["Game data", "buildStepGameData"],
  ["Translating", "buildStepTranslate"],
  ["VU1 microcode", "buildStepVu1"],
  ["Configuring the build", "buildStepConfigure"],
  ["Building the game with instrumentation", "buildStepInstrumented"],
  ["Building the game with the speed profile", "buildStepProfiled"],
  ["Building the game", "buildStepBuild"],
  ["Optimization:", "buildStepTraining"],
  ["Done", "buildStepDone"],
];

export function buildStepKey(step: string): string | null {
  return BUILD_STEP_TABLE.find(([prefix]) => step.startsWith(prefix))?.[1] ?? null;
}

// The rebuild's progress in words: the nearest whole per cent, at most 100, or "running" while unmeasured.
export function rebuildProgressText(progress: number, f: (key: string, ...args: unknown[]) => string): string {
  return progress >= 0 ? f("rebuildProgress", Math.min(100, Math.round(progress * 100))) : f("rebuildRunning");
}
