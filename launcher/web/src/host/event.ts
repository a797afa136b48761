// Host module: subscription to the launcher's events. Loading it fails when the page has no host bridge.
const host = (window as any).__QOR_HOST__;
if (!host || !host.event) throw new Error("the launcher's host bridge is not available");
export function listen(event: string, callback: (record: { event: string; payload: unknown }) => void): Promise<() => unknown> {
  return host.event.listen(event, callback);
}
