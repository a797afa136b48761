// Host module: the current web view's drag-and-drop events. Loading it fails when the page has no host bridge.
const webviewHost = window.__QOR_HOST__?.webview;
if (!webviewHost) throw new Error("the launcher's host bridge is not available");
export type DragDropEvent = { type: "enter" | "over" | "drop" | "leave"; paths: string[] };
export const onDragDropEvent = (handler: (event: DragDropEvent) => void): Promise<() => unknown> =>
  webviewHost.onDragDropEvent(handler);
