// The records that travel between the interface and the launcher, as the launcher writes them: every member
// always present, in the launcher's order. Each record is a table of its members' types, and its TypeScript
// type is derived from that table, so tests/contract.test.ts can hold the tables against the records the
// launcher really writes.
//
// A member's type is "string", "number", "boolean", "null", a record's name, "T[]" for a list, "[A,B]" for a
// pair, "{T}" for an object keyed by text, or alternatives joined by "|".
export const RECORDS = {
  Settings: {
    language: "string", gpu: "string", displayMode: "string", widthPx: "number", heightPx: "number",
    aspectMode: "string", widescreen: "boolean", stretch: "boolean", filter: "string", sharpness: "number",
    fxaa: "boolean", brightness: "number", contrast: "number", gamma: "number", saturation: "number",
    progressive480p: "boolean", internalResolution: "string", fpsLimit: "number", vsync: "boolean",
    showFps: "boolean", showGpu: "boolean", showCpu: "boolean", showRam: "boolean", earlyFinish: "boolean",
    fxShadows: "boolean", fxAdditive: "boolean", fxFilter: "boolean", elf: "string", iso: "string",
    executable: "string", skipVideos: "boolean", fastBoot: "boolean", customTextures: "boolean",
    asyncTextures: "boolean", settingsVersion: "number", dmc5Controls: "boolean", padButtons: "string",
    padMap: "string", padDevice: "string", padDeviceName: "string", padSdlMap: "string",
    cancelAnimations: "boolean", escQuits: "boolean", minimizeOnPlay: "boolean", skipLauncher: "boolean",
    secondsPlayed: "number", lastSession: "number", keys: "string", cheats: "string", cheatsShortcut: "string",
    retroAchievementsEnabled: "boolean", retroAchievementsUser: "string", retroAchievementsHardcore: "boolean",
    retroAchievementsNotifications: "boolean", optimizationDestination: "string", optimizationEnabled: "boolean",
    optimizeDuringGame: "boolean", optimizationCompiled: "number", autoUpdate: "boolean",
  },
  DisplayInfo: { widthPx: "number", heightPx: "number", hz: "number" },
  GpuChoice: {
    id: "string", kind: "string", displayName: "string", manufacturer: "string", driver: "string",
    isDefault: "boolean",
  },
  StartupArguments: { play: "boolean", wizard: "boolean" },
  LaunchError: { key: "string", detail: "string" },
  RunFinished: {
    code: "number|null", failed: "boolean", seconds: "number", summary: "string", failureKind: "string|null",
  },
  RunOutcome: { finished: "RunFinished|null", launchError: "LaunchError|null" },
  BootstrapInfo: {
    settings: "Settings", version: "string", platform: "string", display: "DisplayInfo",
    graphicsCards: "GpuChoice[]", dataDirectory: "string", arguments: "StartupArguments", launcherPath: "string",
    notice: "RunOutcome|null",
  },
  GameElf: { exists: "boolean", valid: "boolean", modified: "boolean", crc: "string" },
  GameData: { ok: "boolean", iso: "string", extracted: "boolean", chosenIsoMissing: "boolean" },
  GameExecutable: { exists: "boolean", executable: "boolean" },
  GameStatus: { game: "GameElf", data: "GameData", executable: "GameExecutable", ready: "boolean" },
  BuildActivity: {
    step: "string", filesDone: "number", filesTotal: "number", lastFinished: "string", recentLines: "string[]",
    startedAtMs: "number", lastOutputMs: "number", cpuPercent: "number", lastBusyMs: "number",
  },
  OptimizerSnapshot: {
    configured: "boolean", compiling: "boolean", captured: "number", compiled: "number",
    completionRatio: "number", buildProgress: "number", status: "string", profiling: "boolean",
    profileReady: "boolean", profileSupported: "boolean", profileStage: "string", instrumented: "boolean",
    activity: "BuildActivity",
  },
  UpdateStatus: {
    phase: "string", mode: "string", version: "string", pageUrl: "string", done: "number", total: "number",
    error: "string",
  },
  RebuildState: { needed: "boolean", kit: "string", built: "string", announce: "boolean", legacy: "boolean" },
  PackMeta: { size: "number", etag: "string", uploaded: "string" },
  PackStatus: { installed: "boolean", files: "number", bytes: "number", etag: "string", uploaded: "string" },
  TexturePackInfo: { meta: "PackMeta|null", status: "PackStatus" },
  TexturePackProgress: { stage: "string", done: "number", total: "number", overall: "number" },
  TexturePackDone: { ok: "boolean", status: "PackStatus|null", error: "string|null", code: "string|null" },
  SaveSlot: {
    index: "number", file: "string", modifiedUnix: "number", zone: "string", playSeconds: "number",
    savePoint: "number", difficulty: "number",
  },
  SaveBackup: { id: "string", created: "string", createdUnix: "number", source: "string", size: "number" },
  SaveArt: { places: "{string}", difficulties: "string[]", thumbnails: "{string}" },
  IsoCheck: { ok: "boolean", reason: "string|null", hash: "string", translation: "boolean", edition: "string" },
  ChdPlan: { output: "string", isoGb: "number", freeGb: "number", enoughSpace: "boolean", existing: "boolean" },
  DestinationCheck: { ok: "boolean", reason: "string|null", freeGb: "number" },
  JobDone: {
    ok: "boolean", path: "string", validation: "IsoCheck|null", error: "string|null", detail: "string",
  },
  InstallArguments: {
    iso: "string", destination: "string", installTools: "boolean", vu1MemoryLimitGb: "number",
  },
  CompleteArguments: { destination: "string", elf: "string", executable: "string" },
  InstallProgress: {
    stage: "number", stageProgress: "number", recentLines: "string[]", activity: "BuildActivity",
  },
  InstallOutcome: {
    ok: "boolean", cancelled: "boolean", error: "string", elf: "string", executable: "string",
    failureKind: "string|null",
  },
  PadDevice: {
    index: "number", name: "string", guid: "string", mapped: "boolean", buttons: "number", hats: "number",
    axes: "number",
  },
  PadDeviceList: {
    schema: "number", preferred: "string", choice: "string", active: "number", devices: "PadDevice[]",
    seenAt: "number",
  },
  LiveDevice: {
    index: "number", guid: "string", buttons: "number[]", hats: "[number,number][]",
    axes: "[number,number][]",
  },
  LiveState: { schema: "number", beat: "number", devices: "LiveDevice[]", ageMs: "number" },
  GamepadCaptured: { binding: "string", label: "string" },
  GamepadFailed: { reason: "string" },
  WizardEnvironment: {
    vs: "boolean", cmakeUnusable: "boolean", git: "boolean", installer: "boolean", missing: "string[]",
    missingPackages: "string[]", installCommand: "string", cpuMissing: "string[]", kitMissing: "string[]",
    portableToolchain: "boolean",
  },
  WizardInfo: { environment: "WizardEnvironment", hasManifest: "boolean", defaultDestination: "string" },
} as const satisfies Record<string, Record<string, string>>;

export type RecordName = keyof typeof RECORDS;

type Scalars = { string: string; number: number; boolean: boolean; null: null };

// The TypeScript type a member's type text stands for.
export type FieldType<T extends string> = T extends `${infer A}|${infer B}`
  ? FieldType<A> | FieldType<B>
  : T extends `${infer E}[]`
    ? FieldType<E>[]
    : T extends `{${infer V}}`
      ? Record<string, FieldType<V>>
      : T extends `[${infer A},${infer B}]`
        ? [FieldType<A>, FieldType<B>]
        : T extends keyof Scalars
          ? Scalars[T]
          : T extends RecordName
            ? RecordType<T>
            : never;

type RecordType<N extends RecordName> = {
  -readonly [K in keyof (typeof RECORDS)[N]]: (typeof RECORDS)[N][K] extends string
    ? FieldType<(typeof RECORDS)[N][K]>
    : never;
};

// The records the interface names; the others it only meets inside these, as an event's payload or a command's
// answer.
export type Settings = RecordType<"Settings">;
export type DisplayInfo = RecordType<"DisplayInfo">;
export type LaunchError = RecordType<"LaunchError">;
export type RunFinished = RecordType<"RunFinished">;
export type RunOutcome = RecordType<"RunOutcome">;
export type BootstrapInfo = RecordType<"BootstrapInfo">;
export type GameStatus = RecordType<"GameStatus">;
export type BuildActivity = RecordType<"BuildActivity">;
export type OptimizerSnapshot = RecordType<"OptimizerSnapshot">;
export type UpdateStatus = RecordType<"UpdateStatus">;
export type RebuildState = RecordType<"RebuildState">;
export type PackStatus = RecordType<"PackStatus">;
export type TexturePackInfo = RecordType<"TexturePackInfo">;
export type TexturePackProgress = RecordType<"TexturePackProgress">;
export type SaveSlot = RecordType<"SaveSlot">;
export type SaveBackup = RecordType<"SaveBackup">;
export type SaveArt = RecordType<"SaveArt">;
export type IsoCheck = RecordType<"IsoCheck">;
export type ChdPlan = RecordType<"ChdPlan">;
export type DestinationCheck = RecordType<"DestinationCheck">;
export type JobDone = RecordType<"JobDone">;
export type InstallArguments = RecordType<"InstallArguments">;
export type CompleteArguments = RecordType<"CompleteArguments">;
export type InstallProgress = RecordType<"InstallProgress">;
export type InstallOutcome = RecordType<"InstallOutcome">;
export type PadDevice = RecordType<"PadDevice">;
export type PadDeviceList = RecordType<"PadDeviceList">;
export type LiveDevice = RecordType<"LiveDevice">;
export type LiveState = RecordType<"LiveState">;
export type GamepadCaptured = RecordType<"GamepadCaptured">;
export type GamepadFailed = RecordType<"GamepadFailed">;
export type WizardEnvironment = RecordType<"WizardEnvironment">;
export type WizardInfo = RecordType<"WizardInfo">;

// The host's own calls (file dialog, file drops), not launcher commands.
export type FileFilter = { name: string; extensions: string[] };
export type PickOptions = { title: string; directory?: boolean; filters?: FileFilter[]; defaultPath?: string };
export type FileDropHandler = (paths: string[], hovering: boolean) => void;
export type Unsubscribe = () => void | Promise<void>;
