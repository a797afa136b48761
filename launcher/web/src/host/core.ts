// Host module: command invocation. Loading it fails when the page has no host bridge.
const coreHost = window.__QOR_HOST__?.core;
if (!coreHost) throw new Error("the launcher's host bridge is not available");
export const invoke = (command: string, args?: Record<string, unknown>): Promise<unknown> =>
  coreHost.invoke(command, args ?? {});
