// Host module: the current window. Loading it fails when the page has no host bridge.
const windowHost = window.__QOR_HOST__?.window;
if (!windowHost) throw new Error("the launcher's host bridge is not available");
export const minimize = (): Promise<unknown> => windowHost.minimize();
export const toggleMaximize = (): Promise<unknown> => windowHost.toggleMaximize();
export const close = (): Promise<unknown> => windowHost.close();
