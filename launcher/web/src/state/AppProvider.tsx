// AppProvider: the root of the interface and the only holder of its shared state. It boots the Backend,
// follows the launcher's events and hands every screen one value through useApp.
import {
  createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState,
  useSyncExternalStore, type ReactNode,
} from "react";
import type { Backend } from "../backend/bridge";
import { busyActivity, type EventName } from "../backend/commands";
import { getBackend } from "../backend/bridge";
import type {
  BootstrapInfo, GameStatus, LaunchError, OptimizerSnapshot, PackStatus, RebuildState, RunOutcome, Settings,
  TexturePackProgress, UpdateStatus,
} from "../backend/types";
import {
  browserLanguage, formatCount, formatDuration, formatGigabytes, formatText, lookupText, raiseFraction,
  resolveLocale, type Locale,
} from "../catalog/catalog";
import { BootSplash } from "./BootSplash";
import {
  IDLE_UPDATE_STATUS, INITIAL_OPTIMIZER_SNAPSHOT, INITIAL_REBUILD_STATE, PATCH_DEBOUNCE_MS, PROFILE_OFFER_KEY,
  TOAST_MS,
} from "./constants";
import { asText, errorText, isRecord } from "./errors";

export type ErrorInfo = { text: string; detail: string; hint: string };
export type TextureInstallState = { active: boolean; progress: TexturePackProgress | null; installed: PackStatus | null };
export type Blocker = "game" | "installation" | "optimizer" | "texturePack" | null;
export type Info = Omit<BootstrapInfo, "settings" | "arguments">;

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

const AppContext = createContext<AppValue | null>(null);

export function useApp(): AppValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useApp outside of AppProvider");
  return value;
}

// The page clock when the interface's script was evaluated.
export const PAGE_SCRIPT_MS = typeof performance !== "undefined" ? performance.now() : 0;

function readOfferDismissed(): boolean {
  try {
    return localStorage.getItem(PROFILE_OFFER_KEY) === "1";
  } catch {
    return false;
  }
}

const PATH_KEYS = ["elf", "iso", "executable"] as const;

export type BootResult = { backend: Backend; info: BootstrapInfo; settings: Settings; ms: number };

// The first calls: the backend, bootstrap with the web view's language, then detect_paths. The page's entry
// begins them before React's first render, so the host modules load and the launcher answers while the
// loading screen is being drawn; ms is how long they took.
export async function startBoot(backend: () => Promise<Backend>): Promise<BootResult> {
  const started = performance.now();
  const backendNow = await backend();
  const info = (await backendNow.bootstrap(browserLanguage())) as BootstrapInfo;
  const detected = (await backendNow.detectPaths(false)) as Settings;
  if (!isRecord(info) || !isRecord(detected)) throw new Error("the launcher answered bootstrap without its records");
  return { backend: backendNow, info, settings: detected, ms: performance.now() - started };
}

export function AppProvider({
  children, backend, booting,
}: { children: ReactNode; backend?: () => Promise<Backend>; booting?: Promise<BootResult> }) {
  const [api, setApi] = useState<Backend | null>(null);
  const [boot, setBoot] = useState<BootstrapInfo | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [status, setStatus] = useState<GameStatus | null>(null);
  const [gameRunning, setGameRunning] = useState(false);
  const [optimizer, setOptimizer] = useState<OptimizerSnapshot>(INITIAL_OPTIMIZER_SNAPSHOT);
  const [toast, setToast] = useState("");
  const [error, setError] = useState<ErrorInfo | null>(null);
  const [wizardOpen, setWizardOpen] = useState(false);
  const [textureInstall, setTextureInstall] = useState<TextureInstallState>({ active: false, progress: null, installed: null });
  const [closeBlocked, setCloseBlocked] = useState(false);
  const [update, setUpdate] = useState<UpdateStatus>(IDLE_UPDATE_STATUS);
  const [installing, setInstalling] = useState(false);
  const [rebuild, setRebuild] = useState<RebuildState>(INITIAL_REBUILD_STATE);
  const [profileConfirmOpen, setProfileConfirmOpen] = useState(false);
  const [profileOfferDismissed, setProfileOfferDismissed] = useState(readOfferDismissed);

  const pending = useRef<Partial<Settings>>({});
  const patchTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const wasCompiling = useRef(false);
  const textureActive = useRef(false);
  const latestSettings = useRef<Settings | null>(null);
  const latestOptimizer = useRef(optimizer);
  const bootMs = useRef(0);
  const reported = useRef(false);
  const actionTaken = useRef(false);
  const rebuildRef = useRef(rebuild);
  latestSettings.current = settings;
  latestOptimizer.current = optimizer;
  rebuildRef.current = rebuild;

  const lang = resolveLocale(settings?.language);
  const langNow = () => resolveLocale(latestSettings.current?.language);
  const tNow = (key: string) => lookupText(langNow(), key);
  const fNow = (key: string, ...args: unknown[]) => formatText(langNow(), key, ...args);

  const notify = useCallback((text: string) => {
    setToast(text);
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(""), TOAST_MS);
  }, []);
  const showError = useCallback((text: string, detail = "", hint = "") => setError({ text, detail, hint }), []);
  const dismissError = useCallback(() => setError(null), []);

  // Boot: the first calls begun by the page's entry (or begun here); nothing is stored once the provider is
  // gone, and a failure leaves the loading screen up.
  useEffect(() => {
    let live = true;
    (booting ?? startBoot(backend ?? getBackend))
      .then((b) => {
        if (!live) return;
        bootMs.current = b.ms;
        setApi(b.backend);
        setBoot(b.info);
        setSettings(b.settings);
      })
      .catch((e) => console.error("the interface could not start:", errorText(e)));
    return () => {
      live = false;
    };
  }, [backend, booting]);

  const refreshStatus = useCallback(async () => {
    if (!api) return;
    try {
      const s = await api.gameStatus();
      if (isRecord(s)) setStatus(s as GameStatus);
    } catch (e) {
      console.error("game_status failed:", errorText(e));
    }
  }, [api]);

  const adoptSettings = useCallback((incoming: Settings) => {
    if (!isRecord(incoming)) return;
    setSettings({ ...incoming, ...pending.current });
  }, []);

  const flush = useCallback(async () => {
    clearTimeout(patchTimer.current);
    if (!api) return;
    const keys = pending.current;
    if (Object.keys(keys).length === 0) return;
    pending.current = {};
    try {
      await api.patchSettings(keys);
    } catch (e) {
      console.error("patch_settings failed:", errorText(e));
    }
    if (PATH_KEYS.some((k) => k in keys)) await refreshStatus();
  }, [api, refreshStatus]);
  const flushRef = useRef(flush);
  flushRef.current = flush;

  const patch = useCallback((keys: Partial<Settings>) => {
    setSettings((s) => (s ? { ...s, ...keys } : s));
    pending.current = { ...pending.current, ...keys };
    clearTimeout(patchTimer.current);
    patchTimer.current = setTimeout(() => void flushRef.current(), PATCH_DEBOUNCE_MS);
  }, []);

  const reset = useCallback(async () => {
    pending.current = {};
    if (!api) return;
    adoptSettings((await api.resetGameOptions()) as Settings);
  }, [api, adoptSettings]);

  const detectPaths = useCallback(
    async (force: boolean) => {
      if (!api) return;
      adoptSettings((await api.detectPaths(force)) as Settings);
    },
    [api, adoptSettings],
  );

  const refreshRebuild = useCallback(
    async (initial = false) => {
      if (!api) return;
      let next: RebuildState;
      try {
        const r = await api.rebuildState();
        next = isRecord(r) ? (r as RebuildState) : INITIAL_REBUILD_STATE;
      } catch {
        next = INITIAL_REBUILD_STATE;
      }
      const old = rebuildRef.current;
      rebuildRef.current = next;
      setRebuild(next);
      if (old.needed && !next.needed && !initial) notify(tNow("rebuildDone"));
      if (next.announce) notify(tNow(next.legacy ? "rebuildLegacyToast" : "rebuildToast"));
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [api, notify],
  );

  const showRunFailure = useCallback(
    (finished: unknown) => {
      if (!isRecord(finished)) return;
      const code = typeof finished.code === "number" ? finished.code : "?";
      const kind = typeof finished.failureKind === "string" && finished.failureKind ? tNow(finished.failureKind) : "";
      showError(fNow("finishedFailure", code), asText(finished.summary), kind);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [showError],
  );
  const showLaunchError = useCallback(
    (launchError: unknown) => {
      const le: LaunchError = isRecord(launchError)
        ? { key: asText(launchError.key), detail: asText(launchError.detail) }
        : { key: "errorArranque", detail: errorText(launchError) };
      showError(fNow(le.key, le.detail), le.key === "errorArranque" ? "" : le.detail);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [showError],
  );
  const showNotice = useCallback(
    (outcome: RunOutcome | null | undefined) => {
      if (!isRecord(outcome)) return;
      if (isRecord(outcome.finished) && outcome.finished.failed === true) showRunFailure(outcome.finished);
      else if (outcome.launchError) showLaunchError(outcome.launchError);
    },
    [showRunFailure, showLaunchError],
  );

  // Events, then the pull of the current state.
  useEffect(() => {
    if (!api) return;
    const subscriptions: Promise<() => void | Promise<void>>[] = [];
    const on = (event: EventName, handler: (payload: any) => void) => {
      const p = api.on(event, (payload: unknown) => {
        try {
          handler(payload);
        } catch (e) {
          console.error(`the ${event} event could not be handled:`, errorText(e));
        }
      });
      subscriptions.push(p);
      p.catch((e) => console.error(`subscribing to ${event} failed:`, errorText(e)));
    };
    on("settings-changed", (s) => adoptSettings(s));
    on("game-running", (running) => setGameRunning(running === true));
    on("optimizer", (snapshot) => {
      if (!isRecord(snapshot)) return;
      const next = { ...INITIAL_OPTIMIZER_SNAPSHOT, ...(snapshot as OptimizerSnapshot) };
      setOptimizer(next);
      if (wasCompiling.current && !next.compiling) {
        void refreshRebuild();
        if (next.status === "error") notify(tNow("rebuildFailedToast"));
      }
      wasCompiling.current = next.compiling === true;
      // A close refused for a profiling run has no reason left once the run is over.
      if (!next.profiling && !textureActive.current) setCloseBlocked(false);
    });
    on("texture-pack-progress", (progress) => {
      if (!isRecord(progress)) return;
      textureActive.current = true;
      setTextureInstall((s) => ({
        active: true,
        installed: s.installed,
        progress: { ...(progress as TexturePackProgress), overall: raiseFraction(s.progress?.overall ?? 0, progress.overall) },
      }));
    });
    on("texture-pack-done", (done) => {
      textureActive.current = false;
      setCloseBlocked(false);
      const d = isRecord(done) ? done : {};
      if (d.ok === true && isRecord(d.status)) {
        const status = d.status as PackStatus;
        setTextureInstall({ active: false, progress: null, installed: status });
        const l = langNow();
        notify(fNow("texturePackInstalled", formatCount(Number(status.files) || 0, l), formatGigabytes(Number(status.bytes) || 0, l)));
      } else {
        setTextureInstall((s) => ({ active: false, progress: null, installed: s.installed }));
        if (d.code === "noGame") notify(tNow("texturePackNeedsGame"));
        else showError(tNow("texturePackFailed"), asText(d.error));
      }
    });
    on("close-blocked", () => setCloseBlocked(true));
    on("start-notice", (outcome) => showNotice(outcome));
    on("update-state", (u) => {
      if (isRecord(u)) setUpdate({ ...IDLE_UPDATE_STATUS, ...(u as UpdateStatus) });
    });
    on("install-progress", () => setInstalling(true));
    on("install-done", () => {
      setInstalling(false);
      void refreshRebuild();
    });
    on("game-finished", (finished) => {
      if (!isRecord(finished)) return;
      if (finished.failed === true) showRunFailure(finished);
      else notify(fNow("finishedOk", formatDuration(langNow(), Number(finished.seconds) || 0)));
    });

    const pull = async <T,>(call: () => Promise<T>, store: (v: T) => void) => {
      try {
        store(await call());
      } catch (e) {
        console.error("pulling the launcher's state failed:", errorText(e));
      }
    };
    void pull(() => api.isGameRunning(), (v) => setGameRunning(v === true));
    void pull(() => api.optimizerSnapshot(), (v) => {
      if (isRecord(v)) {
        setOptimizer({ ...INITIAL_OPTIMIZER_SNAPSHOT, ...(v as OptimizerSnapshot) });
        wasCompiling.current = (v as OptimizerSnapshot).compiling === true;
      }
    });
    void pull(() => api.updateState(), (v) => {
      if (isRecord(v)) setUpdate({ ...IDLE_UPDATE_STATUS, ...(v as UpdateStatus) });
    });
    void refreshRebuild(true);

    return () => {
      for (const s of subscriptions) s.then((stop) => stop()).catch(() => {});
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api]);

  // The status follows the three paths (and is first pulled when the backend arrives).
  const elf = settings?.elf, iso = settings?.iso, executable = settings?.executable;
  useEffect(() => {
    if (api) void refreshStatus();
  }, [api, elf, iso, executable, refreshStatus]);

  // The pending notice of a direct start, once.
  useEffect(() => {
    if (boot) showNotice(boot.notice);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [boot]);

  // Start-up report after the first frame that shows the main window: the frame callback is asked for as soon
  // as the main window is in the document, before that frame is drawn, and the report follows the drawing. (A
  // passive effect runs after that drawing already, and its frame callback would wait for one frame more.)
  useLayoutEffect(() => {
    if (!api || !boot || !settings || reported.current) return;
    reported.current = true;
    requestAnimationFrame(() =>
      setTimeout(() => {
        performance.mark?.("qor-main-window");
        api.startupReady(PAGE_SCRIPT_MS, bootMs.current).catch(() => {});
      }, 0),
    );
  }, [api, boot, settings]);

  const play = useCallback(async () => {
    if (!api) return;
    await flush();
    try {
      await api.startGame();
    } catch (e) {
      showLaunchError(e);
    }
  }, [api, flush, showLaunchError]);
  const stop = useCallback(async () => {
    if (api) await api.stopGame().catch((e: unknown) => console.error("stop_game failed:", errorText(e)));
  }, [api]);

  // Start-up action: the wizard when the game is not ready or was asked for, else a requested direct play.
  useEffect(() => {
    if (!api || !boot || !settings || !status || actionTaken.current) return;
    actionTaken.current = true;
    const args = isRecord(boot.arguments) ? boot.arguments : { play: false, wizard: false };
    if (!status.ready || args.wizard === true) setWizardOpen(true);
    else if (args.play === true) void play();
  }, [api, boot, settings, status, play]);

  const installTexturePack = useCallback(
    async (totalBytes: number) => {
      if (!api || textureActive.current) return;
      textureActive.current = true;
      setTextureInstall({ active: true, installed: null, progress: { stage: "downloading", done: 0, total: totalBytes, overall: 0 } });
      try {
        await api.installTexturePack();
      } catch (e) {
        textureActive.current = false;
        setTextureInstall((s) => ({ active: false, progress: null, installed: s.installed }));
        showError(tNow("texturePackFailed"), errorText(e));
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [api, showError],
  );

  const blocker: Blocker = gameRunning
    ? "game"
    : installing
      ? "installation"
      : optimizer.compiling
        ? "optimizer"
        : textureInstall.active
          ? "texturePack"
          : null;

  const installUpdate = useCallback(async () => {
    if (!api) return;
    try {
      await api.updateInstall();
    } catch (e) {
      const text = errorText(e);
      // An update installation that already runs has no blocker text of its own: say that it installs.
      const busy = busyActivity(text);
      if (busy === "update") notify(tNow("updateInstalling"));
      else if (busy) notify(tNow("updateBlocked_" + busy));
      else setUpdate((u) => ({ ...u, phase: "error", error: text }));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api, notify]);
  const openUpdatePage = useCallback(async () => {
    if (api) await api.updateOpenRelease().catch(() => {});
  }, [api]);
  const startJob = useCallback(
    async (call: () => Promise<unknown>, okKey: string, failKey: string) => {
      try {
        await call();
        notify(tNow(okKey));
      } catch (e) {
        const busy = busyActivity(errorText(e));
        notify(tNow(busy ? "rebuildBlocked_" + busy : failKey));
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [notify],
  );
  const startRebuild = useCallback(async () => {
    if (api) await startJob(() => api.rebuildStart(), "rebuildStarted", "rebuildUnavailable");
  }, [api, startJob]);
  const startProfile = useCallback(async () => {
    if (api) await startJob(() => api.profileStart(), "profileStarted", "profileUnavailable");
  }, [api, startJob]);
  const cancelProfile = useCallback(async () => {
    if (api) await api.profileCancel().catch(() => {});
  }, [api]);
  const dismissProfileOffer = useCallback(() => {
    setProfileOfferDismissed(true);
    try {
      localStorage.setItem(PROFILE_OFFER_KEY, "1");
    } catch {
      // storage refused: the dismissal lasts for this page only
    }
  }, []);
  const closeAnyway = useCallback(async () => {
    setCloseBlocked(false);
    if (api) await api.forceClose().catch(() => {});
  }, [api]);

  // The language's text functions and the bootstrap information change only with what they are made of, so a
  // page that picks them (useAppSlice) is not drawn again for every event.
  const texts = useMemo(
    () => ({
      t: (key: string) => lookupText(lang, key),
      f: (key: string, ...args: unknown[]) => formatText(lang, key, ...args),
      duration: (seconds: number) => formatDuration(lang, seconds),
    }),
    [lang],
  );
  const info = useMemo<Info | null>(() => {
    if (!boot) return null;
    const { settings: _s, arguments: _a, ...rest } = boot;
    return rest;
  }, [boot]);

  const openWizard = useCallback(() => setWizardOpen(true), []);
  const closeWizard = useCallback(() => setWizardOpen(false), []);
  const keepInstalling = useCallback(() => setCloseBlocked(false), []);
  const requestProfile = useCallback(() => setProfileConfirmOpen(true), []);
  const closeProfileConfirm = useCallback(() => setProfileConfirmOpen(false), []);

  const value = useMemo<AppValue | null>(() => {
    if (!api || !info || !settings) return null;
    return {
      api, info, settings, patch, flush, reset, lang, ...texts,
      status, refreshStatus, detectPaths, gameRunning, optimizer, play, stop, toast, notify, error, showError,
      dismissError, wizardOpen, openWizard, closeWizard,
      adoptSettings, textureInstall, installTexturePack, closeBlocked,
      keepInstalling, closeAnyway, update, updateBlocker: blocker, installUpdate,
      openUpdatePage, rebuild, rebuildBlocker: blocker, startRebuild, startProfile, profileOfferDismissed,
      dismissProfileOffer, profileConfirmOpen, requestProfile, closeProfileConfirm, cancelProfile,
    };
  }, [
    api, info, settings, patch, flush, reset, lang, texts, status, refreshStatus, detectPaths, gameRunning, optimizer, play,
    stop, toast, notify, error, showError, dismissError, wizardOpen, adoptSettings, textureInstall,
    installTexturePack, closeBlocked, closeAnyway, update, blocker, installUpdate, openUpdatePage, rebuild,
    startRebuild, startProfile, profileOfferDismissed, dismissProfileOffer, profileConfirmOpen, cancelProfile,
    openWizard, closeWizard, keepInstalling, requestProfile, closeProfileConfirm,
  ]);

  // The store behind useAppSlice: it holds the latest value and tells the slices after every commit.
  const [store] = useState(() => new AppStore());
  store.value = value;
  useLayoutEffect(() => store.changed(), [store, value]);

  if (!value) return <BootSplash />;
  return (
    <AppStoreContext.Provider value={store}>
      <AppContext.Provider value={value}>{children}</AppContext.Provider>
    </AppStoreContext.Provider>
  );
}

class AppStore {
  value: AppValue | null = null;
  private readonly listeners = new Set<() => void>();
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  changed() {
    for (const listener of [...this.listeners]) listener();
  }
}
const AppStoreContext = createContext<AppStore | null>(null);

// The members of the state a component names, drawn again only when one of them changes: a section that does
// not use the optimizer, the game state or the toast is not drawn for their events.
export function useAppSlice<K extends keyof AppValue>(keys: readonly K[]): Pick<AppValue, K> {
  const store = useContext(AppStoreContext);
  if (!store) throw new Error("useAppSlice outside of AppProvider");
  const last = useRef<Pick<AppValue, K> | null>(null);
  const snapshot = () => {
    const value = store.value!;
    const previous = last.current;
    if (previous && keys.every((k) => Object.is(previous[k], value[k]))) return previous;
    const slice = {} as Pick<AppValue, K>;
    for (const k of keys) slice[k] = value[k];
    last.current = slice;
    return slice;
  };
  return useSyncExternalStore(store.subscribe, snapshot, snapshot);
}
