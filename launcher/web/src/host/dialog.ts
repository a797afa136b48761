// Host module: the native open dialog. Loading it fails when the page has no host bridge.
const dialogHost = window.__QOR_HOST__?.dialog;
if (!dialogHost) throw new Error("the launcher's host bridge is not available");
export type OpenOptions = {
  title: string; directory: boolean; multiple: boolean; filters?: { name: string; extensions: string[] }[];
  defaultPath?: string;
};
export const open = (options: OpenOptions): Promise<unknown> => dialogHost.open(options);
