// The live session with the launcher once it has answered the first calls: the state's store, the actions every
// screen calls, the subscription to the launcher's events and the start-up steps. Nothing here is React: the
// provider (AppProvider.tsx) starts it and hands its value to the screens.
import type { Backend } from "../backend/bridge";
import type {
  BootstrapInfo, GameStatus, OptimizerSnapshot, RebuildState, Settings, UpdateStatus,
} from "../backend/types";
import { formatDuration, formatText, lookupText, type Locale } from "../catalog/catalog";
import type { BootResult } from "./boot";
import { INITIAL_REBUILD_STATE, PATCH_DEBOUNCE_MS, PROFILE_OFFER_KEY, TOAST_MS } from "./constants";
import { errorText } from "./errors";
import {
  APP_EVENTS, jobRefusedText, launchFailure, noticeFailure, reactToEvent, rebuildLoaded, updateRefused,
  type AppEventName, type Reaction,
} from "./events";
import {
  appReducer, blockerOf, initialAppState, localeOf, type AppAction, type AppState, type Blocker, type ErrorInfo,
  type TextureInstallState,
} from "./reducers";
import { createStore, type Store } from "./store";

export type Info = Omit<BootstrapInfo, "settings" | "arguments">;

// What a screen can read and call (useAppSlice picks members of it).
export type AppValue = {
  api: Backend;
  info: Info;
  settings: Settings;
  patch(keys: Partial<Settings>): void;
  flush(): Promise<void>;
  reset(): Promise<void>;
  lang: Locale;
  t(key: string): string;
  f(key: string, ...args: unknown[]): string;
  duration(seconds: number): string;
  status: GameStatus | null;
  refreshStatus(): Promise<void>;
  detectPaths(force: boolean): Promise<void>;
  gameRunning: boolean;
  optimizer: OptimizerSnapshot;
  play(): Promise<void>;
  stop(): Promise<void>;
  toast: string;
  notify(text: string): void;
  error: ErrorInfo | null;
  showError(text: string, detail?: string, hint?: string): void;
  dismissError(): void;
  wizardOpen: boolean;
  openWizard(): void;
  closeWizard(): void;
  adoptSettings(settings: Settings): void;
  textureInstall: TextureInstallState;
  installTexturePack(totalBytes: number): Promise<void>;
  closeBlocked: boolean;
  keepInstalling(): void;
  closeAnyway(): Promise<void>;
  update: UpdateStatus;
  updateBlocker: Blocker;
  installUpdate(): Promise<void>;
  openUpdatePage(): Promise<void>;
  rebuild: RebuildState;
  rebuildBlocker: Blocker;
  startRebuild(): Promise<void>;
  startProfile(): Promise<void>;
  profileOfferDismissed: boolean;
  dismissProfileOffer(): void;
  profileConfirmOpen: boolean;
  requestProfile(): void;
  closeProfileConfirm(): void;
  cancelProfile(): Promise<void>;
};

export type AppSession = {
  store: Store<AppState, AppAction>;
  // The value of the state as it is now; the same object while the state does not change.
  value(): AppValue;
  // Follows the launcher's events and pulls its current state; the returned function stops following.
  start(): () => void;
  // The pending notice of a direct start, once.
  showStartNotice(): void;
  // The start-up action, once the game's status is known: the wizard when the game is not ready or was asked
  // for, else a requested direct play.
  takeStartAction(status: GameStatus): void;
  // Tells the launcher, once, that the main window is drawn (scriptMs: when the page's script ran), then runs
  // `drawn`.
  reportStartup(scriptMs: number, drawn?: () => void): void;
};

const PATH_KEYS = ["elf", "iso", "executable"] as const;

function readOfferDismissed(): boolean {
  try {
    return localStorage.getItem(PROFILE_OFFER_KEY) === "1";
  } catch {
    return false;
  }
}

type Texts = Pick<AppValue, "lang" | "t" | "f" | "duration">;
const textsFor = (lang: Locale): Texts => ({
  lang,
  t: (key: string) => lookupText(lang, key),
  f: (key: string, ...args: unknown[]) => formatText(lang, key, ...args),
  duration: (seconds: number) => formatDuration(lang, seconds),
});

// Runs `run` once the next frame is drawn: its frame callback comes before the drawing, the task it posts after.
// The answer cancels what has not run yet.
export function afterNextFrame(run: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => (timer = setTimeout(run, 0)));
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

// How long the launcher's state waits for the first frame before it is pulled anyway: a window that starts
// hidden or minimized draws no frame.
export const PULL_WITHOUT_FRAME_MS = 1000;

// Runs `run` once, after the next frame is drawn or after PULL_WITHOUT_FRAME_MS, whichever comes first. The answer
// cancels it.
export function afterNextFrameOrAWhile(run: () => void): () => void {
  let cancelFrame = () => {};
  const cancel = () => {
    cancelFrame();
    clearTimeout(timer);
  };
  const once = () => {
    cancel();
    run();
  };
  cancelFrame = afterNextFrame(once);
  const timer = setTimeout(once, PULL_WITHOUT_FRAME_MS);
  return cancel;
}

export function createSession(boot: BootResult): AppSession {
  const api = boot.backend;
  const store = createStore(appReducer, initialAppState(boot.settings, readOfferDismissed()));
  const { settings: _settings, arguments: startArguments, ...info } = boot.info;
  const dispatch = store.dispatch;
  const t = (key: string) => lookupText(localeOf(store.getState()), key);
  let patchTimer: ReturnType<typeof setTimeout> | undefined;
  let toastTimer: ReturnType<typeof setTimeout> | undefined;

  const notify = (text: string) => {
    dispatch({ type: "toast/shown", text });
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => dispatch({ type: "toast/cleared" }), TOAST_MS);
  };
  const showError = (text: string, detail = "", hint = "") => dispatch({ type: "error/shown", error: { text, detail, hint } });

  const run = (reactions: Reaction[]) => {
    for (const reaction of reactions) {
      if (reaction.type === "notify") notify(reaction.text);
      else if (reaction.type === "refreshRebuild") void refreshRebuild();
      else dispatch(reaction);
    }
  };

  const refreshStatus = async () => {
    try {
      dispatch({ type: "game/status", status: await api.gameStatus() });
    } catch (e) {
      console.error("game_status failed:", errorText(e));
    }
  };

  const adoptSettings = (incoming: Settings) => dispatch({ type: "settings/adopted", settings: incoming });

  const flush = async () => {
    clearTimeout(patchTimer);
    const keys = store.getState().settings.pending;
    if (Object.keys(keys).length === 0) return;
    dispatch({ type: "settings/pendingCleared" });
    try {
      await api.patchSettings(keys);
    } catch (e) {
      console.error("patch_settings failed:", errorText(e));
    }
    if (PATH_KEYS.some((k) => k in keys)) await refreshStatus();
  };

  // Changes made close together go out as one patch_settings.
  const patch = (keys: Partial<Settings>) => {
    dispatch({ type: "settings/patched", keys });
    clearTimeout(patchTimer);
    patchTimer = setTimeout(() => void flush(), PATCH_DEBOUNCE_MS);
  };

  const reset = async () => {
    dispatch({ type: "settings/pendingCleared" });
    adoptSettings(await api.resetGameOptions());
  };

  const detectPaths = async (force: boolean) => adoptSettings(await api.detectPaths(force));

  async function refreshRebuild(initial = false) {
    let next: RebuildState;
    try {
      next = await api.rebuildState();
    } catch {
      next = INITIAL_REBUILD_STATE;
    }
    run(rebuildLoaded(next, initial, store.getState()));
  }

  const play = async () => {
    await flush();
    try {
      await api.startGame();
    } catch (e) {
      dispatch({ type: "error/shown", error: launchFailure(e, localeOf(store.getState())) });
    }
  };

  const installTexturePack = async (totalBytes: number) => {
    if (store.getState().textures.active) return;
    dispatch({ type: "textures/started", totalBytes });
    try {
      await api.installTexturePack();
    } catch (e) {
      dispatch({ type: "textures/stopped" });
      showError(t("texturePackFailed"), errorText(e));
    }
  };

  const installUpdate = async () => {
    try {
      await api.updateInstall();
    } catch (e) {
      run([updateRefused(errorText(e), store.getState())]);
    }
  };

  const startJob = async (call: () => Promise<unknown>, okKey: string, failKey: string) => {
    try {
      await call();
      notify(t(okKey));
    } catch (e) {
      notify(jobRefusedText(errorText(e), failKey, store.getState()));
    }
  };

  const actions = {
    patch, flush, reset, refreshStatus, detectPaths, play, notify, showError, adoptSettings, installTexturePack,
    installUpdate,
    stop: async () => {
      await api.stopGame().catch((e: unknown) => console.error("stop_game failed:", errorText(e)));
    },
    dismissError: () => dispatch({ type: "error/dismissed" }),
    openWizard: () => dispatch({ type: "wizard/opened" }),
    closeWizard: () => dispatch({ type: "wizard/closed" }),
    keepInstalling: () => dispatch({ type: "close/released" }),
    closeAnyway: async () => {
      dispatch({ type: "close/released" });
      await api.forceClose().catch(() => {});
    },
    openUpdatePage: async () => {
      await api.updateOpenRelease().catch(() => {});
    },
    startRebuild: () => startJob(() => api.rebuildStart(), "rebuildStarted", "rebuildUnavailable"),
    startProfile: () => startJob(() => api.profileStart(), "profileStarted", "profileUnavailable"),
    cancelProfile: async () => {
      await api.profileCancel().catch(() => {});
    },
    dismissProfileOffer: () => {
      dispatch({ type: "profile/offerDismissed" });
      try {
        localStorage.setItem(PROFILE_OFFER_KEY, "1");
      } catch {
        // storage refused: the dismissal lasts for this page only
      }
    },
    requestProfile: () => dispatch({ type: "profile/confirmOpened" }),
    closeProfileConfirm: () => dispatch({ type: "profile/confirmClosed" }),
  };

  // The value changes only with the state; the language's text functions only with the language, so a page
  // that picks them is not drawn again for every event.
  let texts = textsFor(localeOf(store.getState()));
  let valueState: AppState | null = null;
  let current: AppValue | null = null;
  const value = (): AppValue => {
    const state = store.getState();
    if (current && state === valueState) return current;
    const lang = localeOf(state);
    if (texts.lang !== lang) texts = textsFor(lang);
    const blocker = blockerOf(state);
    current = {
      api, info, ...actions, ...texts,
      settings: state.settings.current,
      status: state.game.status,
      gameRunning: state.game.running,
      optimizer: state.optimizer,
      toast: state.window.toast,
      error: state.window.error,
      wizardOpen: state.window.wizardOpen,
      textureInstall: state.textures,
      closeBlocked: state.window.closeBlocked,
      update: state.update,
      updateBlocker: blocker,
      rebuild: state.rebuild,
      rebuildBlocker: blocker,
      profileOfferDismissed: state.window.profileOfferDismissed,
      profileConfirmOpen: state.window.profileConfirmOpen,
    };
    valueState = state;
    return current;
  };

  const start = () => {
    const follow = <E extends AppEventName>(event: E) => {
      const subscription = api.on(event, (payload) => {
        try {
          run(reactToEvent(event, payload, store.getState()));
        } catch (e) {
          console.error(`the ${event} event could not be handled:`, errorText(e));
        }
      });
      subscription.catch((e: unknown) => console.error(`subscribing to ${event} failed:`, errorText(e)));
      return subscription;
    };
    const subscriptions = APP_EVENTS.map(follow);
    const pull = async <T>(call: () => Promise<T>, react: (answer: T) => Reaction[]) => {
      try {
        run(react(await call()));
      } catch (e) {
        console.error("pulling the launcher's state failed:", errorText(e));
      }
    };
    // The pulls go out once the next frame is drawn (or a while later where none comes): the main window's first
    // frame does not show what they bring, and answers handled before the start-up report would hold the report
    // back.
    const cancelPulls = afterNextFrameOrAWhile(() => {
      void pull(() => api.isGameRunning(), (running) => reactToEvent("game-running", running, store.getState()));
      // The optimizer's state as pulled at start is taken as it is, with no build that just ended.
      void pull(() => api.optimizerSnapshot(), (snapshot) => [{ type: "optimizer/snapshot", snapshot }]);
      void pull(() => api.updateState(), (update) => reactToEvent("update-state", update, store.getState()));
      void refreshRebuild(true);
    });
    return () => {
      cancelPulls();
      for (const s of subscriptions) s.then((stop) => stop()).catch(() => {});
    };
  };

  let noticeShown = false;
  let actionTaken = false;
  let reported = false;
  return {
    store,
    value,
    start,
    showStartNotice() {
      if (noticeShown) return;
      noticeShown = true;
      const failure = noticeFailure(info.notice, localeOf(store.getState()));
      if (failure) dispatch({ type: "error/shown", error: failure });
    },
    takeStartAction(status) {
      if (actionTaken) return;
      actionTaken = true;
      if (!status.ready || startArguments.wizard) actions.openWizard();
      else if (startArguments.play) void play();
    },
    reportStartup(scriptMs, drawn) {
      if (reported) return;
      reported = true;
      // The frame callback is asked for before the main window's first frame is drawn; the report follows it.
      afterNextFrame(() => {
        performance.mark?.("qor-main-window");
        api.startupReady(scriptMs, boot.ms).catch(() => {});
        drawn?.();
      });
    },
  };
}
