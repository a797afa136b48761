import type { BuildActivity, OptimizerSnapshot, RebuildState, UpdateStatus } from "../backend/types";

export const EMPTY_BUILD_ACTIVITY: BuildActivity = {
  step: "", filesDone: 0, filesTotal: 0, lastFinished: "", recentLines: [], startedAtMs: 0, lastOutputMs: 0,
  cpuPercent: -1, lastBusyMs: 0,
};
export const INITIAL_OPTIMIZER_SNAPSHOT: OptimizerSnapshot = {
  configured: false, compiling: false, captured: 0, compiled: 0, completionRatio: 1, buildProgress: -1,
  status: "disabled", profiling: false, profileReady: false, profileSupported: false, profileStage: "none",
  instrumented: false, activity: EMPTY_BUILD_ACTIVITY,
};
export const IDLE_UPDATE_STATUS: UpdateStatus = {
  phase: "idle", mode: "automatic", version: "", pageUrl: "", done: 0, total: 0, error: "",
};
export const INITIAL_REBUILD_STATE: RebuildState = { needed: false, kit: "", built: "", announce: false, legacy: false };
export const PATCH_DEBOUNCE_MS = 200;
export const TOAST_MS = 4800;
export const PROFILE_OFFER_KEY = "qor.profileOfferDismissed";
