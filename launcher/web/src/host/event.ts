// Host module: subscription to the launcher's events. Loading it fails when the page has no host bridge.
const eventHost = window.__QOR_HOST__?.event;
if (!eventHost) throw new Error("the launcher's host bridge is not available");
export const listen = (
  event: string, callback: (record: { event: string; payload: unknown }) => void,
): Promise<() => unknown> => eventHost.listen(event, callback);
