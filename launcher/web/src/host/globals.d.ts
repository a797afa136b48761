// What a page finds on window: the launcher's host bridge inside the launcher's window (each host module checks
// for its own part), and in a plain browser page the mock backend and the wizard script the browser tests set.
import type { MockBackend, MockWizardScript } from "../mock/mock";
import type { OpenOptions } from "./dialog";
import type { DragDropEvent } from "./webview";

declare global {
  interface Window {
    __QOR_HOST__?: {
      core?: { invoke(command: string, args: Record<string, unknown>): Promise<unknown> };
      event?: {
        listen(event: string, callback: (record: { event: string; payload: unknown }) => void): Promise<() => unknown>;
      };
      window?: { minimize(): Promise<unknown>; toggleMaximize(): Promise<unknown>; close(): Promise<unknown> };
      webview?: { onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<() => unknown> };
      dialog?: { open(options: OpenOptions): Promise<unknown> };
    };
    __QOR_MOCK__?: MockBackend;
    __QOR_MOCK_WIZARD__?: MockWizardScript;
  }
}
