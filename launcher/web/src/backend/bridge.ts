// The Backend: the one object through which the interface reaches the launcher. Inside the launcher's window
// it forwards every call to the launcher's commands through the host modules; in a plain browser it is the
// MockBackend. A page served from the launcher's own scheme always takes the host backend, even when the host
// bridge is missing: it then fails visibly (the loading screen stays) instead of running on canned data.
import { COMMANDS, commandName, type Backend, type CommandMethod, type EventName } from "./commands";
import { decodeAnswer, decodedListener } from "./decode";
import type { FileDropHandler, PickOptions } from "./types";

export type { Backend } from "./commands";

// The argument object of a command method, with exactly its keys.
export function commandArguments(
  args: readonly (readonly [string, string])[], values: unknown[],
): Record<string, unknown> | undefined {
  if (args.length === 0) return undefined;
  const out: Record<string, unknown> = {};
  args.forEach(([key], i) => (out[key] = values[i]));
  return out;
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
  for (const [method, { args }] of Object.entries(COMMANDS)) {
    const name = commandName(method);
    // An answer that does not read as the command's fails the call, as the launcher's own refusal does.
    backend[method] = async (...values: unknown[]) =>
      decodeAnswer(method as CommandMethod, await m.core.invoke(name, commandArguments(args, values)));
  }
  backend.on = async (event: EventName, callback: (payload: unknown) => void) => {
    const listener = decodedListener(event, callback);
    const stop = await m.event.listen(event, (record) => listener(record?.payload));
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

export const isInsideHost = typeof window !== "undefined" && window.__QOR_HOST__ !== undefined;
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
      window.__QOR_MOCK__ = mock;
      return mock;
    });
  }
  return stored;
}

// Tests start each page afresh.
export function resetBackendForTests(): void {
  stored = undefined;
}
