// Host module: the native open dialog. Loading it fails when the page has no host bridge.
const host = (window as any).__QOR_HOST__;
if (!host || !host.dialog) throw new Error("the launcher's host bridge is not available");
export type OpenOptions = {
  title: string; directory: boolean; multiple: boolean; filters?: { name: string; extensions: string[] }[];
  defaultPath?: string;
};
export function open(options: OpenOptions): Promise<unknown> {
  return host.dialog.open(options);
}
