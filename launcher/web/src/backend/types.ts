// The records that travel between the interface and the launcher, as the launcher writes them.

export type Settings = {
  language: string; gpu: string; displayMode: string; widthPx: number; heightPx: number; aspectMode: string;
  widescreen: boolean; stretch: boolean; filter: string; sharpness: number; fxaa: boolean; brightness: number;
  contrast: number; gamma: number; saturation: number; progressive480p: boolean; internalResolution: string;
  fpsLimit: number; vsync: boolean; showFps: boolean; showGpu: boolean; showCpu: boolean; showRam: boolean;
  earlyFinish: boolean; fxShadows: boolean; fxAdditive: boolean; fxFilter: boolean; elf: string; iso: string;
  executable: string; skipVideos: boolean; fastBoot: boolean; customTextures: boolean; asyncTextures: boolean;
  settingsVersion: number; dmc5Controls: boolean; padButtons: string; padMap: string; padDevice: string;
  padDeviceName: string; padSdlMap: string; cancelAnimations: boolean; escQuits: boolean; minimizeOnPlay: boolean;
  skipLauncher: boolean; secondsPlayed: number; lastSession: number; keys: string; cheats: string;
  cheatsShortcut: string; retroAchievementsEnabled: boolean; retroAchievementsUser: string;
  retroAchievementsHardcore: boolean; retroAchievementsNotifications: boolean; optimizationDestination: string;
  optimizationEnabled: boolean; optimizeDuringGame: boolean; optimizationCompiled: number; autoUpdate: boolean;
};

export type DisplayInfo = { widthPx: number; heightPx: number; hz: number };
export type GpuChoice = {
  id: string; kind: string; displayName: string; manufacturer: string; driver: string; isDefault: boolean;
};
export type StartupArguments = { play: boolean; wizard: boolean };
export type LaunchError = { key: string; detail: string };
export type RunFinished = {
  code: number | null; failed: boolean; seconds: number; summary: string; failureKind: string | null;
};
export type RunOutcome = { finished: RunFinished | null; launchError: LaunchError | null };
export type BootstrapInfo = {
  settings: Settings; version: string; platform: string; display: DisplayInfo; graphicsCards: GpuChoice[];
  dataDirectory: string; arguments: StartupArguments; launcherPath: string; notice: RunOutcome | null;
};
export type GameStatus = {
  game: { exists: boolean; valid: boolean; modified: boolean; crc: string };
  data: { ok: boolean; iso: string; extracted: boolean; chosenIsoMissing: boolean };
  executable: { exists: boolean; executable: boolean };
  ready: boolean;
};
export type BuildActivity = {
  step: string; filesDone: number; filesTotal: number; lastFinished: string; recentLines: string[];
  startedAtMs: number; lastOutputMs: number; cpuPercent: number; lastBusyMs: number;
};
export type OptimizerSnapshot = {
  configured: boolean; compiling: boolean; captured: number; compiled: number; completionRatio: number;
  buildProgress: number; status: string; profiling: boolean; profileReady: boolean; profileSupported: boolean;
  profileStage: string; instrumented: boolean; activity: BuildActivity;
};
export type UpdateStatus = {
  phase: string; mode: string; version: string; pageUrl: string; done: number; total: number; error: string;
};
export type RebuildState = { needed: boolean; kit: string; built: string; announce: boolean; legacy?: boolean };
export type PackMeta = { size: number; etag: string; uploaded: string };
export type PackStatus = { installed: boolean; files: number; bytes: number; etag: string; uploaded: string };
export type TexturePackProgress = { stage: string; done: number; total: number; overall: number };
export type TexturePackDone = { ok: boolean; status: PackStatus | null; error: string | null; code: string | null };
export type SaveSlot = {
  index: number; file: string; modifiedUnix: number; zone: string; playSeconds: number; savePoint: number;
  difficulty: number;
};
export type SaveBackup = { id: string; created: string; createdUnix: number; source: string; size: number };
export type SaveArt = {
  places: Record<string, string>; difficulties: string[]; thumbnails: Record<string, string>;
};
export type IsoCheck = {
  ok: boolean; reason: string | null; hash: string; translation?: boolean; edition?: string | null;
};
export type ChdPlan = { output: string; isoGb: number; freeGb: number; enoughSpace: boolean; existing: boolean };
export type DestinationCheck = { ok: boolean; reason: string | null; freeGb: number };
export type JobDone = {
  ok: boolean; path: string; validation: IsoCheck | null; error: string | null; detail: string;
};
export type InstallArguments = { iso: string; destination: string; installTools: boolean; vu1MemoryLimitGb: number };
export type CompleteArguments = { destination: string; elf: string; executable: string };
export type InstallProgress = { stage: number; stageProgress: number; recentLines: string[]; activity: BuildActivity };
export type InstallOutcome = {
  ok: boolean; cancelled: boolean; error: string; elf: string; executable: string; failureKind: string | null;
};
export type PadDevice = {
  index: number; name: string; guid: string; mapped: boolean; buttons: number; hats: number; axes: number;
};
export type PadDeviceList = {
  schema?: number; preferred?: string; choice: string; active: number; devices: PadDevice[]; seenAt: number;
};
export type WizardInfo = {
  environment: Record<string, unknown>; hasManifest: boolean; defaultDestination: string;
};

export type FileFilter = { name: string; extensions: string[] };
export type PickOptions = { title: string; directory?: boolean; filters?: FileFilter[]; defaultPath?: string };
export type FileDropHandler = (paths: string[], hovering: boolean) => void;
export type Unsubscribe = () => void | Promise<void>;
