// The page's first calls, in the page's first module: they go out before the interface's own script is read.
import type { Backend } from "../backend/bridge";
import type { BootstrapInfo, Settings } from "../backend/types";
import { browserLanguage } from "../catalog/language";

// The page clock when the interface's script began.
export const PAGE_SCRIPT_MS = typeof performance !== "undefined" ? performance.now() : 0;

export type BootResult = { backend: Backend; info: BootstrapInfo; settings: Settings; ms: number };

// The first calls: the backend, bootstrap with the web view's language, then detect_paths; ms is how long they
// took. detect_paths goes out right behind bootstrap, without waiting for its answer: the launcher runs
// bootstrap on its main thread as the call arrives, so the paths are still detected after it, and the page
// saves a round trip.
export async function startBoot(backend: () => Promise<Backend>): Promise<BootResult> {
  const started = performance.now();
  const backendNow = await backend();
  const bootstrapping = backendNow.bootstrap(browserLanguage());
  const detecting = backendNow.detectPaths(false);
  detecting.catch(() => {}); // a failed bootstrap is the one reported
  // An answer that is not the records fails its call (the backend reads every answer).
  const info = await bootstrapping;
  const detected = await detecting;
  return { backend: backendNow, info, settings: detected, ms: performance.now() - started };
}
