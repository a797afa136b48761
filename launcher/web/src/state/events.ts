// What the launcher's events and answers mean for the interface's state, as plain functions: each takes a
// payload the backend has already read as the event's record and gives the reactions to it, in order. A
// reaction is an action for the reducers, a toast, or a new look at the rebuild state (the two things only the
// live session can do). Texts are written in the interface language of the state they react to.
import type { EventPayload } from "../backend/commands";
import type { LaunchError, RebuildState, RunFinished, RunOutcome } from "../backend/types";
import { formatCount, formatDuration, formatGigabytes, formatText, lookupText, type Locale } from "../catalog/catalog";
import { busyActivity } from "../backend/commands";
import { errorText } from "./errors";
import { localeOf, type AppAction, type AppState, type ErrorInfo } from "./reducers";

export type Reaction = AppAction | { type: "notify"; text: string } | { type: "refreshRebuild" };

// The launcher events the main window follows (the wizard follows its own while it is open).
export const APP_EVENTS = [
  "settings-changed", "game-running", "optimizer", "texture-pack-progress", "texture-pack-done", "close-blocked",
  "start-notice", "update-state", "install-progress", "install-done", "game-finished",
] as const;
export type AppEventName = (typeof APP_EVENTS)[number];

const notify = (text: string): Reaction => ({ type: "notify", text });
const shown = (error: ErrorInfo): Reaction => ({ type: "error/shown", error });

// A run that ended badly: its exit code (? when there is none), its summary, and the failure kind as the hint.
export function runFailure(finished: RunFinished, locale: Locale): ErrorInfo {
  const code = finished.code ?? "?";
  const hint = finished.failureKind ? lookupText(locale, finished.failureKind) : "";
  return { text: formatText(locale, "finishedFailure", code), detail: finished.summary, hint };
}

// A game that did not start: the launcher's LaunchError, or any other failure as the generic start error.
export function launchFailure(launchError: unknown, locale: Locale): ErrorInfo {
  const { key, detail } = isLaunchError(launchError)
    ? launchError
    : { key: "errorArranque", detail: errorText(launchError) };
  return { text: formatText(locale, key, detail), detail: key === "errorArranque" ? "" : detail, hint: "" };
}

// A refused start_game rejects with the launcher's LaunchError; anything else is some other failure.
function isLaunchError(error: unknown): error is LaunchError {
  if (typeof error !== "object" || error === null) return false;
  const { key, detail } = error as Partial<Record<keyof LaunchError, unknown>>;
  return typeof key === "string" && typeof detail === "string";
}

// The outcome of a start the launcher made itself (a direct start): only a failure is shown.
export function noticeFailure(outcome: RunOutcome | null, locale: Locale): ErrorInfo | null {
  if (outcome === null) return null;
  if (outcome.finished?.failed === true) return runFailure(outcome.finished, locale);
  if (outcome.launchError) return launchFailure(outcome.launchError, locale);
  return null;
}

type Handlers = { [E in AppEventName]: (payload: EventPayload<E>, state: AppState) => Reaction[] };

const HANDLERS: Handlers = {
  "settings-changed": (settings) => [{ type: "settings/adopted", settings }],
  "game-running": (running) => [{ type: "game/running", running }],
  optimizer: (next, state) => {
    const t = (key: string) => lookupText(localeOf(state), key);
    const reactions: Reaction[] = [{ type: "optimizer/snapshot", snapshot: next }];
    if (state.optimizer.compiling && !next.compiling) {
      reactions.push({ type: "refreshRebuild" });
      if (next.status === "error") reactions.push(notify(t("rebuildFailedToast")));
    }
    // A close refused for a profiling run has no reason left once the run is over.
    if (!next.profiling && !state.textures.active) reactions.push({ type: "close/released" });
    return reactions;
  },
  "texture-pack-progress": (progress) => [{ type: "textures/progress", progress }],
  "texture-pack-done": (done, state) => {
    const locale = localeOf(state);
    const t = (key: string) => lookupText(locale, key);
    const reactions: Reaction[] = [{ type: "close/released" }];
    if (done.ok && done.status !== null) {
      const status = done.status;
      const files = formatCount(status.files, locale);
      const size = formatGigabytes(status.bytes, locale);
      reactions.push({ type: "textures/installed", status }, notify(formatText(locale, "texturePackInstalled", files, size)));
    } else {
      reactions.push({ type: "textures/stopped" });
      if (done.code === "noGame") reactions.push(notify(t("texturePackNeedsGame")));
      else reactions.push(shown({ text: t("texturePackFailed"), detail: done.error ?? "", hint: "" }));
    }
    return reactions;
  },
  "close-blocked": () => [{ type: "close/blocked" }],
  "start-notice": (outcome, state) => {
    const failure = noticeFailure(outcome, localeOf(state));
    return failure ? [shown(failure)] : [];
  },
  "update-state": (status) => [{ type: "update/status", status }],
  "install-progress": () => [{ type: "installation/running", running: true }],
  "install-done": () => [{ type: "installation/running", running: false }, { type: "refreshRebuild" }],
  "game-finished": (finished, state) => {
    const locale = localeOf(state);
    if (!finished.failed) return [notify(formatText(locale, "finishedOk", formatDuration(locale, finished.seconds)))];
    return [shown(runFailure(finished, locale))];
  },
};

export function reactToEvent<E extends AppEventName>(event: E, payload: EventPayload<E>, state: AppState): Reaction[] {
  const handler: Handlers[E] = HANDLERS[event];
  return handler(payload, state);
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
