// The Backend: the one object through which the interface reaches the launcher. Inside the launcher's window
// it forwards every call to the launcher's commands through the host modules; in a plain browser it is the
// MockBackend. A page served from the launcher's own scheme always takes the host backend, even when the host
// bridge is missing: it then fails visibly (the loading screen stays) instead of running on canned data.
import type { FileDropHandler, PickOptions, Unsubscribe } from "./types";

// The command methods in the order of the launcher's method table, with the argument keys each one sends
// (positional parameters in this order). Methods without keys send no arguments.
export const COMMAND_METHODS = [
  ["bootstrap", ["locale"]],
  ["startupReady", ["scriptMs", "bootMs"]],
  ["patchSettings", ["patch"]],
  ["resetGameOptions", []],
  ["gameStatus", []],
  ["detectPaths", ["force"]],
  ["detectedIso", []],
  ["memoryCardFile", ["elf"]],
  ["cardSlots", ["elf"]],
  ["saveBackups", ["elf"]],
  ["saveBackupSlots", ["elf", "id"]],
  ["backupCardNow", ["elf"]],
  ["restoreSaveBackup", ["elf", "id"]],
  ["saveArt", ["points"]],
  ["loadSaveSlot", ["elf", "index"]],
  ["startGame", []],
  ["stopGame", []],
  ["isGameRunning", []],
  ["openLog", []],
  ["openInstallLog", []],
  ["openOptimizerLog", []],
  ["reportExport", []],
  ["reportMark", ["text"]],
  ["openDirectory", ["path"]],
  ["openTexturesFolder", []],
  ["texturePackInfo", []],
  ["installTexturePack", []],
  ["createShortcut", ["desktop"]],
  ["raHasCredential", ["user"]],
  ["raSaveCredential", ["user", "password"]],
  ["raClearCredential", []],
  ["padDevices", []],
  ["padLive", []],
  ["padProbe", ["active"]],
  ["gamepadBegin", []],
  ["gamepadCancel", []],
  ["wizardInfo", []],
  ["validateIso", ["path"]],
  ["isoPatchCheck", ["path"]],
  ["isoPatchStart", ["iso", "patch"]],
  ["isoPatchCancel", []],
  ["isoChdPlan", ["path"]],
  ["isoChdStart", ["chd"]],
  ["isoChdCancel", []],
  ["validateDestination", ["path"]],
  ["findIso", []],
  ["installStart", ["arguments"]],
  ["installCancel", []],
  ["installComplete", ["arguments"]],
  ["optimizerSnapshot", []],
  ["optimizeNow", []],
  ["profileStart", []],
  ["profileCancel", []],
  ["rebuildState", []],
  ["rebuildStart", []],
  ["updateState", []],
  ["updateInstall", []],
  ["updateOpenRelease", []],
  ["forceClose", []],
] as const;

export type CommandMethod = (typeof COMMAND_METHODS)[number][0];

// The launcher events the interface listens to.
export const EVENTS = [
  "settings-changed", "game-running", "game-finished", "start-notice", "close-blocked", "optimizer",
  "update-state", "install-progress", "install-done", "iso-searching", "iso-found", "iso-patch-progress",
  "iso-patch-done", "iso-chd-progress", "iso-chd-done", "texture-pack-progress", "texture-pack-done",
  "gamepad-captured", "gamepad-failed",
] as const;
export type EventName = (typeof EVENTS)[number];

export type Backend = { [K in CommandMethod]: (...args: any[]) => Promise<any> } & {
  on(event: EventName | string, callback: (payload: any) => void): Promise<Unsubscribe>;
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

// The argument object of a command method, with exactly its keys.
export function commandArguments(keys: readonly string[], values: unknown[]): Record<string, unknown> | undefined {
  if (keys.length === 0) return undefined;
  const args: Record<string, unknown> = {};
  keys.forEach((key, i) => (args[key] = values[i]));
  return args;
}

type HostModules = {
  core: typeof import("../host/core");
  event: typeof import("../host/event");
  window: typeof import("../host/window");
  webview: typeof import("../host/webview");
  dialog: typeof import("../host/dialog");
};

export function buildHostBackend(m: HostModules): Backend {
  const backend: Record<string, unknown> = {};
  for (const [method, keys] of COMMAND_METHODS) {
    const name = commandName(method);
    backend[method] = (...values: unknown[]) => m.core.invoke(name, commandArguments(keys, values));
  }
  backend.on = async (event: string, callback: (payload: unknown) => void) => {
    const stop = await m.event.listen(event, (record) => callback(record?.payload));
    return () => {
      void stop();
    };
  };
  backend.pick = async (options: PickOptions) => {
    const chosen = await m.dialog.open({
      title: options.title,
      directory: options.directory ?? false,
      multiple: false,
      filters: options.filters,
      defaultPath: options.defaultPath,
    });
    return typeof chosen === "string" ? chosen : null;
  };
  backend.onFileDrop = async (handler: FileDropHandler) => {
    const stop = await m.webview.onDragDropEvent((e) => {
      if (e.type === "drop") handler(Array.isArray(e.paths) ? [...e.paths] : [], false);
      else handler([], e.type !== "leave");
    });
    return () => {
      void stop();
    };
  };
  backend.minimize = async () => void (await m.window.minimize());
  backend.toggleMaximize = async () => void (await m.window.toggleMaximize());
  backend.close = async () => void (await m.window.close());
  return backend as Backend;
}

export async function createHostBackend(): Promise<Backend> {
  const [core, event, window, webview, dialog] = await Promise.all([
    import("../host/core"),
    import("../host/event"),
    import("../host/window"),
    import("../host/webview"),
    import("../host/dialog"),
  ]);
  return buildHostBackend({ core, event, window, webview, dialog });
}

export const isInsideHost = typeof window !== "undefined" && (window as any).__QOR_HOST__ !== undefined;
// The launcher's own scheme: a page from there is never given the mock.
const servedByLauncher = typeof location !== "undefined" && location.protocol === "qor:";

let stored: Promise<Backend> | undefined;

export function getBackend(): Promise<Backend> {
  if (stored) return stored;
  if (isInsideHost || servedByLauncher) {
    stored = createHostBackend();
  } else {
    // The mock is a chunk of its own: the launcher's page never loads it.
    stored = import("../mock/mock").then(({ MockBackend, readMockOptions }) => {
      const mock = new MockBackend(readMockOptions(location.search));
      // While developing (and in the browser tests) the mock's events can be fired by hand from the console.
      (window as any).__QOR_MOCK__ = mock;
      return mock as unknown as Backend;
    });
  }
  return stored;
}

// Tests start each page afresh.
export function resetBackendForTests(): void {
  stored = undefined;
}
