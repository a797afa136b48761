// MockBackend: the launcher imitated in memory, for a plain browser page (the development server, the
// interface tests). Options come from the page address; long jobs are timers that send the launcher's events.
// Nothing is stored: a reload starts again from the options.
import type { Backend, EventName, EventPayload } from "../backend/commands";
import { decodedListener } from "../backend/decode";
import type {
  BuildActivity, ChdPlan, CompleteArguments, DestinationCheck, FileDropHandler, InstallOutcome, IsoCheck, JobDone,
  OptimizerSnapshot, PickOptions, RebuildState, SaveArt, SaveBackup, SaveSlot, Settings, UpdateStatus,
  WizardEnvironment,
} from "../backend/types";
import { EMPTY_BUILD_ACTIVITY, IDLE_UPDATE_STATUS } from "../state/constants";

export type MockOptions = {
  ready: boolean;
  update: UpdateStatus;
  rebuildNeeded: boolean;
  legacyBuild: boolean;
  language?: string;
  profile?: string;
  build?: string;
  saves?: MockSaves;
};
type MockSaves = { slots: SaveSlot[]; art: SaveArt };

// A job's end as a script gives it: its verdict may leave members out, like the scripted verdicts of a check.
type ScriptedJobDone = Omit<JobDone, "validation"> & { validation: Partial<IsoCheck> | null };
const scriptedDone = (done: ScriptedJobDone): JobDone => ({
  ...done, validation: done.validation === null ? null : check(done.validation),
});

// What the wizard's commands answer, for the browser tests: set as window.__QOR_MOCK_WIZARD__ before the page
// loads (or on __QOR_MOCK__.wizard later). Anything left out keeps the mock's own answer.
export type MockWizardScript = {
  info?: { environment?: Partial<WizardEnvironment>; hasManifest?: boolean; defaultDestination?: string };
  detected?: string;
  found?: string | null;
  isoVerdicts?: Record<string, Partial<IsoCheck>>;
  chdPlans?: Record<string, ChdPlan | null>;
  chdDone?: ScriptedJobDone;
  patchChecks?: Record<string, string | null>;
  patchDone?: ScriptedJobDone;
  destinations?: Record<string, DestinationCheck>;
  picks?: (string | null)[];
  installStartError?: string;
  installOutcome?: InstallOutcome;
  installStages?: number;
  installStepMs?: number;
};

const RELEASE_PAGE = "https://releases.invalid/qor-launcher/releases/tag/v0.2.0";
// What the launcher's checks expect of the reference game: the executable's check word and the disc digest.
export const REFERENCE_CRC = "6D2A41C3";
export const REFERENCE_DIGEST = "5f0e9d4c3b2a19087f6e5d4c3b2a1908";
const SAMPLE_PATCHED_DIGEST = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
const TITLE_WORD = "qor";
const MOCK_EXECUTABLE = "C:\\QorValen-PC\\active\\qor-2005.exe";

export const MOCK_DEFAULT_SETTINGS: Settings = {
  language: "", gpu: "auto", displayMode: "fullscreen", widthPx: 1280, heightPx: 800, aspectMode: "",
  widescreen: true, stretch: false, filter: "bilinear", sharpness: 0.8, fxaa: true, brightness: 50, contrast: 50,
  gamma: 50, saturation: 50, progressive480p: true, internalResolution: "2", fpsLimit: 60, vsync: false,
  showFps: false, showGpu: false, showCpu: false, showRam: false, earlyFinish: true, fxShadows: true,
  fxAdditive: true, fxFilter: true, elf: "", iso: "", executable: "", skipVideos: true, fastBoot: false,
  customTextures: false, asyncTextures: true, settingsVersion: 0, dmc5Controls: false, padButtons: "", padMap: "",
  padDevice: "", padDeviceName: "", padSdlMap: "", cancelAnimations: true, escQuits: false, minimizeOnPlay: true,
  skipLauncher: false, secondsPlayed: 0, lastSession: 0, keys: "", cheats: "", cheatsShortcut: "",
  retroAchievementsEnabled: false, retroAchievementsUser: "", retroAchievementsHardcore: false,
  retroAchievementsNotifications: true, optimizationDestination: "", optimizationEnabled: true,
  optimizeDuringGame: false, optimizationCompiled: 0, autoUpdate: false,
};

const THUMBNAIL_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="128" height="80"><defs><linearGradient id="g" x1="0" y1="0" ' +
  'x2="1" y2="1"><stop offset="0" stop-color="#7a4a22"/><stop offset="1" stop-color="#e2b46a"/></linearGradient>' +
  '</defs><rect width="128" height="80" fill="url(#g)"/><circle cx="96" cy="24" r="12" fill="#fff3c4"/></svg>';

export const MOCK_SAVES: MockSaves = {
  slots: [
    { index: 0, file: "data0.bin", modifiedUnix: 1793936917, zone: "Demo01A", playSeconds: 2902.96, savePoint: 1, difficulty: 0 },
    { index: 3, file: "data1.bin", modifiedUnix: 1794513846, zone: "Demo07C", playSeconds: 15340, savePoint: 7, difficulty: 2 },
  ],
  art: {
    places: { "1": "DEMO ALTAR", "7": "ANOTHER DEMO ALTAR" },
    difficulties: ["Easy", "Normal", "Hard", "Very Hard"],
    thumbnails: { "1": "data:image/svg+xml;base64," + btoa(THUMBNAIL_SVG) },
  },
};

const BUILDING_STEP = "Building the game (the first time takes a while: ~6,400 files; VU1 RAM profile: 4 GB)";
const GENERATING = "Generating vu1_generated/program0.cpp, vu1_generated/program1.cpp";

export function buildSample(name: string, now = Date.now()): BuildActivity {
  const m = 60000;
  const quietLines = [
    "[1045/1051] Building CXX object game/CMakeFiles/game.dir/translated/fn_0041c2a0.cpp.obj",
    "vu1n-gen: memory budget 4 GB, sampling every 2nd image",
    "vu1n-gen: 3120 pair functions, 812 blocks from 64 images",
    "[1046/1051] " + GENERATING,
  ];
  switch (name) {
    case "download":
      return {
        step: "Downloading the compiler (llvm-mingw 20261020, about 170 MB)", filesDone: 0, filesTotal: 0,
        lastFinished: "", startedAtMs: now - 3 * m, lastOutputMs: now - 2 * m, cpuPercent: 1, lastBusyMs: now - 2 * m,
        recentLines: [
          "==> Checking tools and downloads",
          "Compiler: clang",
          "==> Downloading the compiler (llvm-mingw 20261020, about 170 MB)",
        ],
      };
    case "working":
      return {
        step: BUILDING_STEP, filesDone: 512, filesTotal: 1051,
        lastFinished: "Building CXX object game/CMakeFiles/game.dir/translated/fn_0041c2a0.cpp.obj",
        startedAtMs: now - 7 * m, lastOutputMs: now - 2000, cpuPercent: 940, lastBusyMs: now,
        recentLines: [
          "==> " + BUILDING_STEP,
          "[510/1051] Building CXX object game/CMakeFiles/game.dir/translated/fn_0041b980.cpp.obj",
          "[511/1051] Building CXX object game/CMakeFiles/game.dir/translated/fn_0041bf10.cpp.obj",
          "[512/1051] Building CXX object game/CMakeFiles/game.dir/translated/fn_0041c2a0.cpp.obj",
        ],
      };
    case "quiet":
      return {
        step: BUILDING_STEP, filesDone: 1046, filesTotal: 1051, lastFinished: GENERATING,
        startedAtMs: now - 31 * m, lastOutputMs: now - 14 * m, cpuPercent: 100, lastBusyMs: now, recentLines: quietLines,
      };
    default:
      return {
        step: BUILDING_STEP, filesDone: 1046, filesTotal: 1051, lastFinished: GENERATING,
        startedAtMs: now - 31 * m, lastOutputMs: now - 25 * m, cpuPercent: 0, lastBusyMs: now - 24 * m,
        recentLines: quietLines,
      };
  }
}

export function readMockOptions(query: string): MockOptions {
  const p = new URLSearchParams(query);
  const updateMode = p.get("update");
  const update =
    updateMode === "automatic" || updateMode === "portable" || updateMode === "manual"
      ? { ...IDLE_UPDATE_STATUS, phase: "available", mode: updateMode, version: "0.2.0", pageUrl: RELEASE_PAGE }
      : { ...IDLE_UPDATE_STATUS };
  return {
    ready: p.get("state") !== "missing",
    update,
    rebuildNeeded: p.get("rebuild") === "needed",
    legacyBuild: p.get("rebuild") === "legacy",
    language: p.get("lang") ?? undefined,
    profile: p.get("profile") ?? undefined,
    build: p.get("build") ?? undefined,
    saves: p.get("saves") === "demo" ? MOCK_SAVES : undefined,
  };
}

const containsTitleWord = (path: unknown) => typeof path === "string" && path.toLowerCase().includes(TITLE_WORD);
const later = (ms: number, fn: () => void) => void setTimeout(fn, ms);
const folderOf = (path: string) => {
  const cut = Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/"));
  return cut >= 0 ? path.slice(0, cut + 1) : "";
};
const baseName = (path: string) => path.slice(Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/")) + 1);
const withoutExtension = (name: string) => (name.lastIndexOf(".") > 0 ? name.slice(0, name.lastIndexOf(".")) : name);

// A disc-image check as the launcher answers it, for the mock's own verdicts and the scripted ones.
const check = (verdict: Partial<IsoCheck>): IsoCheck => ({
  ok: false, reason: null, hash: "", translation: false, edition: "", ...verdict,
});

// Its own helpers are #private, so that its methods are the backend's and emit, dragOver and dropFiles only (a
// contract test holds them against the command table).
export class MockBackend implements Backend {
  private settings: Settings;
  private readonly ready: boolean;
  private readonly display = { widthPx: 1920, heightPx: 1080, hz: 144 };
  private update: UpdateStatus;
  private rebuild: RebuildState;
  private rebuildAnnounced = false;
  private gameRunning = false;
  private profileReady = false;
  private profileStage: string;
  private readonly instrumented: boolean;
  private readonly build?: string;
  private readonly saves?: MockSaves;
  private patchCancelled = false;
  private chdCancelled = false;
  private installCancelled = false;
  private dropHandler: FileDropHandler | null = null;
  readonly picked: PickOptions[] = [];
  wizard: MockWizardScript;
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(options: MockOptions) {
    this.ready = options.ready;
    this.settings = {
      ...MOCK_DEFAULT_SETTINGS,
      settingsVersion: 9,
      language: options.language ?? "en",
      aspectMode: "16:9",
      skipVideos: false,
      optimizationCompiled: 120,
      elf: options.ready ? "C:\\QorValen-PC\\game\\SCUS_912.04" : "",
      executable: options.ready ? MOCK_EXECUTABLE : "",
      secondsPlayed: options.ready ? 19200 : 0,
      optimizationDestination: options.ready ? "C:\\QorValen-PC" : "",
    };
    this.update = { ...options.update };
    const needed = options.rebuildNeeded || options.legacyBuild;
    this.rebuild = {
      needed, kit: "3fa9c1d20b7e", built: needed ? "9b1e44c07a52" : "3fa9c1d20b7e", announce: false,
      legacy: options.legacyBuild,
    };
    this.profileStage = options.profile && options.profile !== "leftover" ? options.profile : "none";
    this.instrumented = options.profile === "leftover";
    this.build = options.build;
    this.saves = options.saves;
    const script = typeof window !== "undefined" ? window.__QOR_MOCK_WIZARD__ : undefined;
    this.wizard = script && typeof script === "object" ? structuredClone(script) : {};
  }

  // The window's file drop, imitated: hovering on or off, or a drop carrying paths.
  dragOver(hovering: boolean) {
    this.dropHandler?.([], hovering);
  }
  dropFiles(paths: string[]) {
    this.dropHandler?.(paths, false);
  }

  // Fires an event by hand (the console, the tests): any name and any payload, as a faulty host might send.
  async emit(event: string, payload: unknown): Promise<void> {
    for (const callback of [...(this.listeners.get(event) ?? [])]) callback(payload);
  }
  // The mock's own events, as the launcher sends them.
  #send<E extends EventName>(event: E, payload: EventPayload<E>) {
    void this.emit(event, payload);
  }

  // A disc-image job: progress fractions every `step` ms while not cancelled, then its done event.
  #imitateJob(
    name: "iso-patch" | "iso-chd", fractions: number[], step: number, end: number, cancelled: () => boolean,
    success: () => JobDone,
  ) {
    fractions.forEach((fraction, i) =>
      later(step * (i + 1), () => {
        if (!cancelled()) this.#send(`${name}-progress`, fraction);
      }),
    );
    later(end, () =>
      this.#send(
        `${name}-done`,
        cancelled() ? { ok: false, path: "", validation: null, error: "cancelled", detail: "cancelled" } : success(),
      ),
    );
  }

  #snapshot(): OptimizerSnapshot {
    const profiling = this.profileStage !== "none";
    const compiling = profiling || this.build !== undefined;
    const activity =
      this.build !== undefined ? buildSample(this.build) : profiling ? buildSample("working") : { ...EMPTY_BUILD_ACTIVITY };
    let buildProgress = -1;
    if (this.profileStage === "training") buildProgress = -1;
    else if (compiling) buildProgress = activity.filesTotal === 0 ? 0.42 : activity.filesDone / activity.filesTotal;
    return {
      configured: this.ready, compiling, captured: 150, compiled: this.settings.optimizationCompiled,
      completionRatio: 0.8, buildProgress, status: compiling ? "compiling" : "idle", profiling,
      profileReady: this.profileReady, profileSupported: this.ready, profileStage: this.profileStage,
      instrumented: this.instrumented, activity,
    };
  }

  async startupReady() {}
  async bootstrap() {
    return {
      settings: { ...this.settings }, version: "0.4.0", platform: "windows", display: { ...this.display },
      graphicsCards: [
        { id: "ahorro", kind: "integrated", displayName: "", manufacturer: "", driver: "", isDefault: false },
        { id: "rendimiento", kind: "dedicated", displayName: "", manufacturer: "", driver: "", isDefault: false },
      ],
      dataDirectory: "C:\\Users\\player\\AppData\\Roaming\\QOR_PC\\Launcher",
      arguments: { play: false, wizard: false },
      launcherPath: "C:\\Users\\player\\AppData\\Local\\Qor Valen - PC Launcher\\qor-launcher.exe",
      notice: null,
    };
  }
  async patchSettings(patch: Partial<Settings>) {
    this.settings = { ...this.settings, ...patch };
    return { ...this.settings };
  }
  async resetGameOptions() {
    this.settings = {
      ...this.settings, gpu: "auto", displayMode: "fullscreen", filter: "bilinear", sharpness: 0.8, fxaa: true,
      brightness: 50, contrast: 50, gamma: 50, saturation: 50, internalResolution: "2", fpsLimit: 60, vsync: false,
      showFps: false, showGpu: false, showCpu: false, showRam: false, earlyFinish: true, fxShadows: true,
      fxAdditive: true, fxFilter: true, cheats: "", cheatsShortcut: "",
    };
    return { ...this.settings };
  }
  async gameStatus() {
    const ready = this.ready;
    return {
      game: { exists: ready, valid: ready, modified: false, crc: REFERENCE_CRC },
      data: { ok: ready, iso: "", extracted: ready, chosenIsoMissing: false },
      executable: { exists: ready, executable: ready },
      ready,
    };
  }
  async detectPaths() {
    return { ...this.settings };
  }
  async detectedIso() {
    return this.wizard.detected ?? "";
  }
  async memoryCardFile(elf: string) {
    if (!elf) return "";
    return folderOf(elf).replace(/[\\/]$/, "") + "\\Mcd001.ps2";
  }
  async cardSlots() {
    return this.saves ? this.saves.slots.map((s) => ({ ...s })) : [];
  }
  async saveArt() {
    return this.saves ? structuredClone(this.saves.art) : { places: {}, difficulties: [], thumbnails: {} };
  }
  // With demo saves the card has a history: one copy the game made, and whatever Back up now adds (newest first).
  private backups: SaveBackup[] = [];
  private backupsSeeded = false;
  #history(): SaveBackup[] {
    if (this.saves && !this.backupsSeeded) {
      this.backupsSeeded = true;
      this.backups = [{ id: "20261101-101500", created: "2026-11-01T10:15:00", createdUnix: 1793528100, source: "auto", size: 8650752 }];
    }
    return this.backups;
  }
  async saveBackups() {
    return this.#history().map((b) => ({ ...b }));
  }
  async saveBackupSlots(_elf: string, id: string) {
    return this.saves && this.#history().some((b) => b.id === id) ? this.saves.slots.slice(0, 1).map((s) => ({ ...s })) : [];
  }
  async backupCardNow() {
    const made = { id: "20260101-000000", created: "2026-01-01T00:00:00", createdUnix: 1767225600, source: "manual", size: 0 };
    if (this.saves) this.backups = [made, ...this.#history().filter((b) => b.id !== made.id)];
    return made;
  }
  async restoreSaveBackup(_elf: string, id: string) {
    if (this.gameRunning) throw "the game is running";
    if (!this.#history().some((b) => b.id === id)) throw "the backup is not there";
  }
  async stopGame() {}
  async openLog() {}
  async openInstallLog() {}
  async openOptimizerLog() {}
  async openDirectory() {}
  async padProbe() {}
  async gamepadCancel() {}
  async installCancel() {
    this.installCancelled = true;
  }
  async optimizeNow() {}
  async onFileDrop(handler: FileDropHandler) {
    this.dropHandler = handler;
    return () => {
      if (this.dropHandler === handler) this.dropHandler = null;
    };
  }
  async minimize() {}
  async toggleMaximize() {}
  async close() {}
  async forceClose() {}
  async loadSaveSlot() {
    return this.gameRunning;
  }
  async isGameRunning() {
    return this.gameRunning;
  }
  async startGame() {
    if (this.profileStage !== "none") throw { key: "errorProfiling", detail: "" };
    if (this.instrumented) throw { key: "errorInstrumented", detail: MOCK_EXECUTABLE };
    this.gameRunning = true;
    this.#send("game-running", true);
    later(2500, () => {
      this.gameRunning = false;
      this.#send("game-running", false);
      this.#send("game-finished", { code: 0, failed: false, seconds: 125, summary: "", failureKind: null });
    });
  }
  async reportExport() {
    return "qor-report-20260101-120000.zip";
  }
  async reportMark(text: string) {
    return String(text ?? "").trim() !== "";
  }
  async openTexturesFolder() {
    return true;
  }
  async createShortcut() {
    return true;
  }
  async raSaveCredential() {
    return true;
  }
  async raClearCredential() {
    return true;
  }
  async updateOpenRelease() {
    return true;
  }
  async texturePackInfo() {
    return {
      meta: { size: 3990828210, etag: "mock", uploaded: "2026-10-29T02:58:32.356Z" },
      status: { installed: false, files: 0, bytes: 0, etag: "", uploaded: "" },
    };
  }
  async installTexturePack() {
    later(200, () => this.#send("texture-pack-progress", { stage: "downloading", done: 2000000000, total: 3990828210, overall: 0.4 }));
    later(900, () => this.#send("texture-pack-progress", { stage: "extracting", done: 120, total: 420, overall: 0.9 }));
    later(1500, () =>
      this.#send("texture-pack-done", {
        ok: true,
        status: { installed: true, files: 420, bytes: 5100000000, etag: "mock", uploaded: "2026-10-29T02:58:32.356Z" },
        error: null,
        code: null,
      }),
    );
  }
  async raHasCredential(user: string) {
    return user === "player";
  }
  async padDevices() {
    return {
      schema: 1, preferred: "", choice: "automatic", active: 0, seenAt: 1790000000,
      devices: [
        { index: 0, name: "2.4G Consumer Control", guid: "0300aaaa5e040000a102000000010000", mapped: true, buttons: 1, hats: 0, axes: 0 },
        { index: 1, name: "2.4G Keyboard", guid: "0300bbbb5e040000a102000000010000", mapped: true, buttons: 1, hats: 0, axes: 0 },
        { index: 3, name: "Generic X-Box pad", guid: "0300dddd5e040000a102000000010000", mapped: false, buttons: 15, hats: 1, axes: 6 },
      ],
    };
  }
  async padLive() {
    return null;
  }
  async gamepadBegin() {
    later(1500, () => this.#send("gamepad-captured", { binding: "9+11", label: "LB / L1 + RB / R1" }));
    return true;
  }
  async wizardInfo() {
    const own = this.wizard.info ?? {};
    return {
      hasManifest: true,
      defaultDestination: "C:\\QorValen-PC",
      ...own,
      environment: {
        vs: false, cmakeUnusable: false, git: false, installer: true, missing: [], missingPackages: [],
        installCommand: "", cpuMissing: [], kitMissing: [], portableToolchain: false,
        ...(own.environment ?? {}),
      },
    };
  }
  async validateIso(path: string) {
    const scripted = this.wizard.isoVerdicts?.[path];
    if (scripted) return check(scripted);
    if (path.trim() === "") return check({ reason: "empty" });
    if (containsTitleWord(path)) return check({ ok: true, hash: REFERENCE_DIGEST });
    return check({ reason: "not-found" });
  }
  async isoPatchCheck(path: string) {
    const checks = this.wizard.patchChecks;
    if (checks && Object.hasOwn(checks, path)) return checks[path];
    return /\.(xdelta|vcdiff)$/i.test(String(path ?? "").trim()) ? null : "not-xdelta";
  }
  async isoPatchStart(iso: string, patch: string) {
    this.patchCancelled = false;
    const scripted = this.wizard.patchDone;
    this.#imitateJob("iso-patch", [0.18, 0.41, 0.66, 0.9], 350, 1800, () => this.patchCancelled, () => scripted ? scriptedDone(scripted) : ({
      ok: true, path: folderOf(iso) + withoutExtension(baseName(patch)) + ".iso", error: null, detail: "",
      validation: check({ ok: true, hash: SAMPLE_PATCHED_DIGEST, translation: true }),
    }));
  }
  async isoPatchCancel() {
    this.patchCancelled = true;
  }
  async isoChdPlan(path: string) {
    const plans = this.wizard.chdPlans;
    if (plans && Object.hasOwn(plans, path)) return plans[path];
    if (!containsTitleWord(path)) return null;
    return { output: path.replace(/\.chd$/i, ".iso"), isoGb: 7.9, freeGb: 412, enoughSpace: true, existing: false };
  }
  async isoChdStart(chd: string) {
    this.chdCancelled = false;
    const scripted = this.wizard.chdDone;
    this.#imitateJob("iso-chd", [0.2, 0.45, 0.7, 0.95], 300, 1500, () => this.chdCancelled, () => scripted ? scriptedDone(scripted) : ({
      ok: true, path: chd.replace(/\.chd$/i, ".iso"), error: null, detail: "",
      validation: check({ ok: true, hash: REFERENCE_DIGEST }),
    }));
  }
  async isoChdCancel() {
    this.chdCancelled = true;
  }
  async validateDestination(path: string) {
    const scripted = this.wizard.destinations?.[path];
    if (scripted) return { ...scripted };
    const p = String(path ?? "").trim();
    if (p === "") return { ok: false, reason: "empty", freeGb: 0 };
    if (/[^\x20-\x7e]/.test(p)) return { ok: false, reason: "characters", freeGb: 0 };
    return { ok: true, reason: null, freeGb: 412 };
  }
  async findIso() {
    this.#send("iso-searching", true);
    const found = this.wizard.found === undefined ? "D:\\Games\\Qor Valen (USA).iso" : this.wizard.found;
    later(1200, () => {
      this.#send("iso-searching", false);
      if (found) this.#send("iso-found", found);
    });
  }
  // The installer imitated: one progress event per stage, then its outcome; a cancel ends it at the next stage.
  async installStart() {
    if (this.wizard.installStartError) throw this.wizard.installStartError;
    this.installCancelled = false;
    const last = this.wizard.installStages ?? 7;
    const step = this.wizard.installStepMs ?? 600;
    const outcome: InstallOutcome = this.wizard.installOutcome ?? {
      ok: true, cancelled: false, error: "", elf: "C:\\QorValen-PC\\game\\SCUS_912.04",
      executable: "C:\\QorValen-PC\\build\\vrxRuntime\\qor-2005.exe", failureKind: null,
    };
    const run = (n: number) =>
      later(step, () => {
        if (this.installCancelled) {
          this.#send("install-done", { ok: false, cancelled: true, error: "cancelled", elf: "", executable: "", failureKind: null });
          return;
        }
        this.#send("install-progress", {
          stage: n, stageProgress: 0.5, recentLines: ["==> stage " + n, "[12/340] Building CXX object"],
          activity: buildSample(n <= 1 ? "download" : "working"),
        });
        if (n >= last) this.#send("install-done", { ...outcome });
        else run(n + 1);
      });
    run(0);
  }
  async installComplete(args: CompleteArguments) {
    this.settings = {
      ...this.settings, elf: args.elf, executable: args.executable, optimizationDestination: args.destination, iso: "",
    };
    return { ...this.settings };
  }
  async optimizerSnapshot() {
    return this.#snapshot();
  }
  async profileStart() {
    this.profileReady = true;
    this.#send("optimizer", this.#snapshot());
  }
  async profileCancel() {
    const was = this.profileStage !== "none";
    this.profileStage = "none";
    this.#send("optimizer", this.#snapshot());
    return was;
  }
  async rebuildState() {
    const announce = this.rebuild.needed && !this.rebuildAnnounced;
    if (announce) this.rebuildAnnounced = true;
    return { ...this.rebuild, announce };
  }
  async rebuildStart() {
    this.rebuild = { needed: false, kit: this.rebuild.kit, built: this.rebuild.kit, announce: false, legacy: false };
  }
  async updateState() {
    return { ...this.update };
  }
  async updateInstall() {
    this.update = { ...this.update, phase: "downloading", done: 0, total: 200000000, error: "" };
    this.#send("update-state", { ...this.update });
    later(150, () => {
      this.update = { ...this.update, done: 90000000 };
      this.#send("update-state", { ...this.update });
    });
    later(450, () => {
      this.update = { ...this.update, phase: "installing", done: 200000000 };
      this.#send("update-state", { ...this.update });
    });
  }
  async on<E extends EventName>(event: E, callback: (payload: EventPayload<E>) => void) {
    // What emit hands on is read as the event's payload, the way the host backend reads the launcher's.
    const listener = decodedListener(event, callback);
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(listener);
    return () => {
      this.listeners.get(event)?.delete(listener);
    };
  }
  async pick(options: PickOptions) {
    this.picked.push(structuredClone(options));
    if (this.wizard.picks && this.wizard.picks.length > 0) return this.wizard.picks.shift() ?? null;
    return options.filters?.some((f) => f.name === "xdelta") ? "D:\\Patches\\Qor Valen PT-BR.xdelta" : null;
  }
}
