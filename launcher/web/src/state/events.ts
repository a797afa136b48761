// What the launcher's events and answers mean for the interface's state, as plain functions: each reads a
// payload without trusting its shape and gives the reactions to it, in order. A reaction is an action for the
// reducers, a toast, or a new look at the rebuild state (the two things only the live session can do).
// Texts are written in the interface language of the state they react to.
import type {
  OptimizerSnapshot, PackStatus, RebuildState, Settings, TexturePackProgress, UpdateStatus,
} from "../backend/types";
import { formatCount, formatDuration, formatGigabytes, formatText, lookupText, type Locale } from "../catalog/catalog";
import { IDLE_UPDATE_STATUS, INITIAL_OPTIMIZER_SNAPSHOT } from "./constants";
import { busyActivity } from "../backend/commands";
import { asText, errorText, isRecord } from "./errors";
import { localeOf, type AppAction, type AppState, type ErrorInfo } from "./reducers";

export type Reaction = AppAction | { type: "notify"; text: string } | { type: "refreshRebuild" };

// The launcher events the main window follows (the wizard follows its own while it is open).
export const APP_EVENTS = [
  "settings-changed", "game-running", "optimizer", "texture-pack-progress", "texture-pack-done", "close-blocked",
  "start-notice", "update-state", "install-progress", "install-done", "game-finished",
] as const;

const notify = (text: string): Reaction => ({ type: "notify", text });
const shown = (error: ErrorInfo): Reaction => ({ type: "error/shown", error });

// A run that ended badly: its exit code (? when there is none), its summary, and the failure kind as the hint.
export function runFailure(finished: unknown, locale: Locale): ErrorInfo | null {
  if (!isRecord(finished)) return null;
  const code = typeof finished.code === "number" ? finished.code : "?";
  const hint = typeof finished.failureKind === "string" && finished.failureKind ? lookupText(locale, finished.failureKind) : "";
  return { text: formatText(locale, "finishedFailure", code), detail: asText(finished.summary), hint };
}

// A game that did not start: the launcher's LaunchError, or any other failure as the generic start error.
export function launchFailure(launchError: unknown, locale: Locale): ErrorInfo {
  const { key, detail } = isRecord(launchError)
    ? { key: asText(launchError.key), detail: asText(launchError.detail) }
    : { key: "errorArranque", detail: errorText(launchError) };
  return { text: formatText(locale, key, detail), detail: key === "errorArranque" ? "" : detail, hint: "" };
}

// The outcome of a start the launcher made itself (a direct start): only a failure is shown.
export function noticeFailure(outcome: unknown, locale: Locale): ErrorInfo | null {
  if (!isRecord(outcome)) return null;
  if (isRecord(outcome.finished) && outcome.finished.failed === true) return runFailure(outcome.finished, locale);
  if (outcome.launchError) return launchFailure(outcome.launchError, locale);
  return null;
}

export function reactToEvent(event: string, payload: unknown, state: AppState): Reaction[] {
  const locale = localeOf(state);
  const t = (key: string) => lookupText(locale, key);
  switch (event) {
    case "settings-changed":
      return isRecord(payload) ? [{ type: "settings/adopted", settings: payload as Settings }] : [];
    case "game-running":
      return [{ type: "game/running", running: payload === true }];
    case "optimizer": {
      if (!isRecord(payload)) return [];
      const next = { ...INITIAL_OPTIMIZER_SNAPSHOT, ...(payload as OptimizerSnapshot) };
      const reactions: Reaction[] = [{ type: "optimizer/snapshot", snapshot: next }];
      if (state.optimizer.compiling === true && !next.compiling) {
        reactions.push({ type: "refreshRebuild" });
        if (next.status === "error") reactions.push(notify(t("rebuildFailedToast")));
      }
      // A close refused for a profiling run has no reason left once the run is over.
      if (!next.profiling && !state.textures.active) reactions.push({ type: "close/released" });
      return reactions;
    }
    case "texture-pack-progress":
      return isRecord(payload) ? [{ type: "textures/progress", progress: payload as TexturePackProgress }] : [];
    case "texture-pack-done": {
      const done = isRecord(payload) ? payload : {};
      const reactions: Reaction[] = [{ type: "close/released" }];
      if (done.ok === true && isRecord(done.status)) {
        const status = done.status as PackStatus;
        const files = formatCount(Number(status.files) || 0, locale);
        const size = formatGigabytes(Number(status.bytes) || 0, locale);
        reactions.push({ type: "textures/installed", status }, notify(formatText(locale, "texturePackInstalled", files, size)));
      } else {
        reactions.push({ type: "textures/stopped" });
        if (done.code === "noGame") reactions.push(notify(t("texturePackNeedsGame")));
        else reactions.push(shown({ text: t("texturePackFailed"), detail: asText(done.error), hint: "" }));
      }
      return reactions;
    }
    case "close-blocked":
      return [{ type: "close/blocked" }];
    case "start-notice": {
      const failure = noticeFailure(payload, locale);
      return failure ? [shown(failure)] : [];
    }
    case "update-state":
      return isRecord(payload) ? [{ type: "update/status", status: { ...IDLE_UPDATE_STATUS, ...(payload as UpdateStatus) } }] : [];
    case "install-progress":
      return [{ type: "installation/running", running: true }];
    case "install-done":
      return [{ type: "installation/running", running: false }, { type: "refreshRebuild" }];
    case "game-finished": {
      if (!isRecord(payload)) return [];
      if (payload.failed !== true) {
        return [notify(formatText(locale, "finishedOk", formatDuration(locale, Number(payload.seconds) || 0)))];
      }
      const failure = runFailure(payload, locale);
      return failure ? [shown(failure)] : [];
    }
    default:
      return [];
  }
}

// The optimizer's state as pulled at start: taken as it is, with no build that just ended.
export function optimizerPulled(snapshot: unknown): Reaction[] {
  if (!isRecord(snapshot)) return [];
  return [{ type: "optimizer/snapshot", snapshot: { ...INITIAL_OPTIMIZER_SNAPSHOT, ...(snapshot as OptimizerSnapshot) } }];
}

// A fresh rebuild state: a rebuild that is no longer needed is announced as done (except in the first look at
// start), and the launcher's own announcement is passed on.
export function rebuildLoaded(next: RebuildState, initial: boolean, state: AppState): Reaction[] {
  const t = (key: string) => lookupText(localeOf(state), key);
  const reactions: Reaction[] = [{ type: "rebuild/state", rebuild: next }];
  if (state.rebuild.needed && !next.needed && !initial) reactions.push(notify(t("rebuildDone")));
  if (next.announce) reactions.push(notify(t(next.legacy ? "rebuildLegacyToast" : "rebuildToast")));
  return reactions;
}


export function updateRefused(failure: string, state: AppState): Reaction {
  const t = (key: string) => lookupText(localeOf(state), key);
  const busy = busyActivity(failure);
  // An update installation that already runs has no blocker text of its own: say that it installs.
  if (busy === "update") return notify(t("updateInstalling"));
  if (busy !== null) return notify(t("updateBlocked_" + busy));
  return { type: "update/failed", error: failure };
}

// The toast for a rebuild or profiling run the launcher did not start.
export function jobRefusedText(failure: string, failKey: string, state: AppState): string {
  const busy = busyActivity(failure);
  return lookupText(localeOf(state), busy !== null ? "rebuildBlocked_" + busy : failKey);
}
