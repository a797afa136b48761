// Host module: the current window. Loading it fails when the page has no host bridge.
const host = (window as any).__QOR_HOST__;
if (!host || !host.window) throw new Error("the launcher's host bridge is not available");
export const minimize = (): Promise<unknown> => host.window.minimize();
export const toggleMaximize = (): Promise<unknown> => host.window.toggleMaximize();
export const close = (): Promise<unknown> => host.window.close();
