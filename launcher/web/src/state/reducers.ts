// The launcher's state as the interface keeps it, one reducer per domain: the settings (with the changes not
// sent yet), the game, the installer run, the optimizer, the rebuild, the texture pack, the update, and the
// window's own notices and dialogs. Actions carry records already read from the launcher's payloads
// (events.ts reads them); a reducer only decides what the state becomes.
import type {
  GameStatus, OptimizerSnapshot, PackStatus, RebuildState, Settings, TexturePackProgress, UpdateStatus,
} from "../backend/types";
import { raiseFraction, resolveLocale, type Locale } from "../catalog/catalog";
import { IDLE_UPDATE_STATUS, INITIAL_OPTIMIZER_SNAPSHOT, INITIAL_REBUILD_STATE } from "./constants";

export type ErrorInfo = { text: string; detail: string; hint: string };
export type TextureInstallState = { active: boolean; progress: TexturePackProgress | null; installed: PackStatus | null };
// What keeps the rebuild and the update from starting now.
export type Blocker = "game" | "installation" | "optimizer" | "texturePack" | null;

// `pending` holds the changes made here that the launcher has not been sent yet: they stay on top of every
// record the launcher sends until they go out.
export type SettingsState = { current: Settings; pending: Partial<Settings> };
export type GameState = { status: GameStatus | null; running: boolean };
export type InstallationState = { running: boolean };
export type WindowState = {
  toast: string;
  error: ErrorInfo | null;
  wizardOpen: boolean;
  // The launcher refused to close while a texture pack or a profiling run is under way.
  closeBlocked: boolean;
  profileConfirmOpen: boolean;
  profileOfferDismissed: boolean;
};

export type AppState = {
  settings: SettingsState;
  game: GameState;
  installation: InstallationState;
  optimizer: OptimizerSnapshot;
  rebuild: RebuildState;
  textures: TextureInstallState;
  update: UpdateStatus;
  window: WindowState;
};

export type AppAction =
  | { type: "settings/adopted"; settings: Settings }
  | { type: "settings/patched"; keys: Partial<Settings> }
  | { type: "settings/pendingCleared" }
  | { type: "game/status"; status: GameStatus }
  | { type: "game/running"; running: boolean }
  | { type: "installation/running"; running: boolean }
  | { type: "optimizer/snapshot"; snapshot: OptimizerSnapshot }
  | { type: "rebuild/state"; rebuild: RebuildState }
  | { type: "textures/started"; totalBytes: number }
  | { type: "textures/progress"; progress: TexturePackProgress }
  | { type: "textures/installed"; status: PackStatus }
  | { type: "textures/stopped" }
  | { type: "update/status"; status: UpdateStatus }
  | { type: "update/failed"; error: string }
  | { type: "toast/shown"; text: string }
  | { type: "toast/cleared" }
  | { type: "error/shown"; error: ErrorInfo }
  | { type: "error/dismissed" }
  | { type: "wizard/opened" }
  | { type: "wizard/closed" }
  | { type: "close/blocked" }
  | { type: "close/released" }
  | { type: "profile/confirmOpened" }
  | { type: "profile/confirmClosed" }
  | { type: "profile/offerDismissed" };

export function initialAppState(settings: Settings, profileOfferDismissed: boolean): AppState {
  return {
    settings: { current: settings, pending: {} },
    game: { status: null, running: false },
    installation: { running: false },
    optimizer: INITIAL_OPTIMIZER_SNAPSHOT,
    rebuild: INITIAL_REBUILD_STATE,
    textures: { active: false, progress: null, installed: null },
    update: IDLE_UPDATE_STATUS,
    window: {
      toast: "", error: null, wizardOpen: false, closeBlocked: false, profileConfirmOpen: false, profileOfferDismissed,
    },
  };
}

function settingsReducer(s: SettingsState, a: AppAction): SettingsState {
  switch (a.type) {
    case "settings/adopted":
      return { ...s, current: { ...a.settings, ...s.pending } };
    case "settings/patched":
      return { current: { ...s.current, ...a.keys }, pending: { ...s.pending, ...a.keys } };
    case "settings/pendingCleared":
      return Object.keys(s.pending).length === 0 ? s : { ...s, pending: {} };
    default:
      return s;
  }
}

function gameReducer(s: GameState, a: AppAction): GameState {
  if (a.type === "game/status") return { ...s, status: a.status };
  if (a.type === "game/running" && a.running !== s.running) return { ...s, running: a.running };
  return s;
}

function installationReducer(s: InstallationState, a: AppAction): InstallationState {
  return a.type === "installation/running" && a.running !== s.running ? { running: a.running } : s;
}

function optimizerReducer(s: OptimizerSnapshot, a: AppAction): OptimizerSnapshot {
  return a.type === "optimizer/snapshot" ? a.snapshot : s;
}

function rebuildReducer(s: RebuildState, a: AppAction): RebuildState {
  return a.type === "rebuild/state" ? a.rebuild : s;
}

// The shown progress never goes back while one installation runs.
function texturesReducer(s: TextureInstallState, a: AppAction): TextureInstallState {
  switch (a.type) {
    case "textures/started":
      return { active: true, installed: null, progress: { stage: "downloading", done: 0, total: a.totalBytes, overall: 0 } };
    case "textures/progress":
      return {
        active: true,
        installed: s.installed,
        progress: { ...a.progress, overall: raiseFraction(s.progress?.overall ?? 0, a.progress.overall) },
      };
    case "textures/installed":
      return { active: false, progress: null, installed: a.status };
    case "textures/stopped":
      return { active: false, progress: null, installed: s.installed };
    default:
      return s;
  }
}

function updateReducer(s: UpdateStatus, a: AppAction): UpdateStatus {
  if (a.type === "update/status") return a.status;
  if (a.type === "update/failed") return { ...s, phase: "error", error: a.error };
  return s;
}

function windowReducer(s: WindowState, a: AppAction): WindowState {
  const set = <K extends keyof WindowState>(key: K, value: WindowState[K]) =>
    s[key] === value ? s : { ...s, [key]: value };
  switch (a.type) {
    case "toast/shown": return set("toast", a.text);
    case "toast/cleared": return set("toast", "");
    case "error/shown": return { ...s, error: a.error };
    case "error/dismissed": return set("error", null);
    case "wizard/opened": return set("wizardOpen", true);
    case "wizard/closed": return set("wizardOpen", false);
    case "close/blocked": return set("closeBlocked", true);
    case "close/released": return set("closeBlocked", false);
    case "profile/confirmOpened": return set("profileConfirmOpen", true);
    case "profile/confirmClosed": return set("profileConfirmOpen", false);
    case "profile/offerDismissed": return set("profileOfferDismissed", true);
    default: return s;
  }
}

export function appReducer(state: AppState, action: AppAction): AppState {
  const next: AppState = {
    settings: settingsReducer(state.settings, action),
    game: gameReducer(state.game, action),
    installation: installationReducer(state.installation, action),
    optimizer: optimizerReducer(state.optimizer, action),
    rebuild: rebuildReducer(state.rebuild, action),
    textures: texturesReducer(state.textures, action),
    update: updateReducer(state.update, action),
    window: windowReducer(state.window, action),
  };
  const keys = Object.keys(next) as (keyof AppState)[];
  return keys.every((key) => next[key] === state[key]) ? state : next;
}

export const localeOf = (state: AppState): Locale => resolveLocale(state.settings.current.language);

export function blockerOf(state: AppState): Blocker {
  if (state.game.running) return "game";
  if (state.installation.running) return "installation";
  if (state.optimizer.compiling) return "optimizer";
  if (state.textures.active) return "texturePack";
  return null;
}
