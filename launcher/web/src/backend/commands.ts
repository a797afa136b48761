// The launcher's commands and events as the interface calls and hears them, and the Backend type built from
// them. Each method's arguments are the command's argument keys with the launcher's argument types, sent as
// positional parameters in this order; its answer is a member type of types.ts ("null": nothing to read).
// tests/contract.test.ts holds these tables against the launcher's own command table and event names.
import type {
  CompleteArguments, FieldType, FileDropHandler, InstallArguments, PickOptions, Settings, Unsubscribe,
} from "./types";

export const COMMANDS = {
  bootstrap: { args: [["locale", "text"]], result: "BootstrapInfo" },
  startupReady: { args: [["scriptMs", "number"], ["bootMs", "number"]], result: "null" },
  patchSettings: { args: [["patch", "patch"]], result: "Settings" },
  resetGameOptions: { args: [], result: "Settings" },
  gameStatus: { args: [], result: "GameStatus" },
  detectPaths: { args: [["force", "boolean"]], result: "Settings" },
  detectedIso: { args: [], result: "string" },
  memoryCardFile: { args: [["elf", "text"]], result: "string" },
  cardSlots: { args: [["elf", "text"]], result: "SaveSlot[]" },
  saveBackups: { args: [["elf", "text"]], result: "SaveBackup[]" },
  saveBackupSlots: { args: [["elf", "text"], ["id", "text"]], result: "SaveSlot[]" },
  backupCardNow: { args: [["elf", "text"]], result: "SaveBackup" },
  restoreSaveBackup: { args: [["elf", "text"], ["id", "text"]], result: "null" },
  saveArt: { args: [["points", "u16_list"]], result: "SaveArt" },
  loadSaveSlot: { args: [["elf", "text"], ["index", "u64"]], result: "boolean" },
  startGame: { args: [], result: "null" },
  stopGame: { args: [], result: "null" },
  isGameRunning: { args: [], result: "boolean" },
  openLog: { args: [], result: "null" },
  openInstallLog: { args: [], result: "null" },
  openOptimizerLog: { args: [], result: "null" },
  reportExport: { args: [], result: "string" },
  reportMark: { args: [["text", "text"]], result: "boolean" },
  openDirectory: { args: [["path", "text"]], result: "null" },
  openTexturesFolder: { args: [], result: "boolean" },
  texturePackInfo: { args: [], result: "TexturePackInfo" },
  installTexturePack: { args: [], result: "null" },
  createShortcut: { args: [["desktop", "boolean"]], result: "boolean" },
  raHasCredential: { args: [["user", "text"]], result: "boolean" },
  raSaveCredential: { args: [["user", "text"], ["password", "text"]], result: "boolean" },
  raClearCredential: { args: [], result: "boolean" },
  padDevices: { args: [], result: "PadDeviceList|null" },
  padLive: { args: [], result: "LiveState|null" },
  padProbe: { args: [["active", "boolean"]], result: "null" },
  gamepadBegin: { args: [], result: "boolean" },
  gamepadCancel: { args: [], result: "null" },
  wizardInfo: { args: [], result: "WizardInfo" },
  validateIso: { args: [["path", "text"]], result: "IsoCheck" },
  isoPatchCheck: { args: [["path", "text"]], result: "string|null" },
  isoPatchStart: { args: [["iso", "text"], ["patch", "text"]], result: "null" },
  isoPatchCancel: { args: [], result: "null" },
  isoChdPlan: { args: [["path", "text"]], result: "ChdPlan|null" },
  isoChdStart: { args: [["chd", "text"]], result: "null" },
  isoChdCancel: { args: [], result: "null" },
  validateDestination: { args: [["path", "text"]], result: "DestinationCheck" },
  findIso: { args: [], result: "null" },
  installStart: { args: [["arguments", "install_arguments"]], result: "null" },
  installCancel: { args: [], result: "null" },
  installComplete: { args: [["arguments", "complete_arguments"]], result: "Settings" },
  optimizerSnapshot: { args: [], result: "OptimizerSnapshot" },
  optimizeNow: { args: [], result: "null" },
  profileStart: { args: [], result: "null" },
  profileCancel: { args: [], result: "boolean" },
  rebuildState: { args: [], result: "RebuildState" },
  rebuildStart: { args: [], result: "null" },
  updateState: { args: [], result: "UpdateStatus" },
  updateInstall: { args: [], result: "null" },
  updateOpenRelease: { args: [], result: "boolean" },
  forceClose: { args: [], result: "null" },
} as const satisfies Record<string, { args: readonly (readonly [string, ArgumentType])[]; result: string }>;

// The events the launcher sends, with their payloads.
export const EVENTS = {
  "settings-changed": "Settings",
  "game-running": "boolean",
  "game-finished": "RunFinished",
  "start-notice": "RunOutcome",
  "close-blocked": "null",
  optimizer: "OptimizerSnapshot",
  "update-state": "UpdateStatus",
  "install-progress": "InstallProgress",
  "install-done": "InstallOutcome",
  "iso-searching": "boolean",
  "iso-found": "string",
  "iso-patch-progress": "number",
  "iso-patch-done": "JobDone",
  "iso-chd-progress": "number",
  "iso-chd-done": "JobDone",
  "texture-pack-progress": "TexturePackProgress",
  "texture-pack-done": "TexturePackDone",
  "gamepad-captured": "GamepadCaptured",
  "gamepad-failed": "GamepadFailed",
} as const satisfies Record<string, string>;

// What an event whose payload does not read stands for, where dropping it would leave a job looking as if it
// still ran (or the game as if it still ran): the job's failure, a game that is not running.
export const UNREADABLE_EVENTS: { [E in EventName]?: EventPayload<E> } = {
  "game-running": false,
  "texture-pack-done": { ok: false, status: null, error: null, code: null },
  "iso-chd-done": { ok: false, path: "", validation: null, error: null, detail: "" },
  "iso-patch-done": { ok: false, path: "", validation: null, error: null, detail: "" },
};

// The launcher's argument types, by the names its command table gives them.
type ArgumentTypes = {
  text: string;
  boolean: boolean;
  number: number;
  u64: number;
  u16_list: number[];
  patch: Partial<Settings>;
  install_arguments: InstallArguments;
  complete_arguments: CompleteArguments;
};
export type ArgumentType = keyof ArgumentTypes;

type Commands = typeof COMMANDS;
export type CommandMethod = keyof Commands;
type ArgumentValues<A extends readonly (readonly [string, ArgumentType])[]> = {
  -readonly [I in keyof A]: A[I] extends readonly [string, infer T extends ArgumentType] ? ArgumentTypes[T] : never;
};
export type CommandArguments<M extends CommandMethod> = ArgumentValues<Commands[M]["args"]>;
export type CommandResult<M extends CommandMethod> = Commands[M]["result"] extends "null"
  ? void
  : FieldType<Commands[M]["result"]>;

export type EventName = keyof typeof EVENTS;
export type EventPayload<E extends EventName> = FieldType<(typeof EVENTS)[E]>;

export type Backend = {
  [M in CommandMethod]: (...args: CommandArguments<M>) => Promise<CommandResult<M>>;
} & {
  on<E extends EventName>(event: E, callback: (payload: EventPayload<E>) => void): Promise<Unsubscribe>;
  pick(options: PickOptions): Promise<string | null>;
  onFileDrop(handler: FileDropHandler): Promise<Unsubscribe>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
};

// camelCase method name -> snake_case command; the texture pack's install is the one name that differs.
export function commandName(method: string): string {
  if (method === "installTexturePack") return "texture_pack_install";
  return method.replace(/[A-Z]/g, (c) => "_" + c.toLowerCase());
}

// A start that another activity blocks is refused with "busy:" and the activity ("game", "installation",
// "optimizer", "texturePack", or "update" while an update installs): the activity, or null for any other
// refusal.
export function busyActivity(error: unknown): string | null {
  return typeof error === "string" && error.startsWith("busy:") ? error.slice("busy:".length) : null;
}
