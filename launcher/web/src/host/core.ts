// Host module: command invocation. Loading it fails when the page has no host bridge.
const host = (window as any).__QOR_HOST__;
if (!host || !host.core) throw new Error("the launcher's host bridge is not available");
export function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  return host.core.invoke(command, args ?? {});
}
