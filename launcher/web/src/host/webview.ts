// Host module: the current web view's drag-and-drop events. Loading it fails when the page has no host bridge.
const host = (window as any).__QOR_HOST__;
if (!host || !host.webview) throw new Error("the launcher's host bridge is not available");
export type DragDropEvent = { type: "enter" | "over" | "drop" | "leave"; paths: string[] };
export function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<() => unknown> {
  return host.webview.onDragDropEvent(handler);
}
