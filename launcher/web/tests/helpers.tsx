import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { vi } from "vitest";
import type { Backend } from "../src/backend/bridge";
import { MockBackend, readMockOptions } from "../src/mock/mock";
import { AppProvider, useAppSlice, type AppValue } from "../src/state/AppProvider";

export function mockBackend(query = ""): MockBackend & Backend {
  return new MockBackend(readMockOptions(query)) as MockBackend & Backend;
}

// Every member of the provider's value; the compiler keeps the list complete.
const EVERY_MEMBER = Object.keys({
  api: 1, info: 1, settings: 1, patch: 1, flush: 1, reset: 1, lang: 1, t: 1, f: 1, duration: 1, status: 1,
  refreshStatus: 1, detectPaths: 1, gameRunning: 1, optimizer: 1, play: 1, stop: 1, toast: 1, notify: 1, error: 1,
  showError: 1, dismissError: 1, wizardOpen: 1, openWizard: 1, closeWizard: 1, adoptSettings: 1, textureInstall: 1,
  installTexturePack: 1, closeBlocked: 1, keepInstalling: 1, closeAnyway: 1, update: 1, updateBlocker: 1,
  installUpdate: 1, openUpdatePage: 1, rebuild: 1, rebuildBlocker: 1, startRebuild: 1, startProfile: 1,
  profileOfferDismissed: 1, dismissProfileOffer: 1, profileConfirmOpen: 1, requestProfile: 1, closeProfileConfirm: 1,
  cancelProfile: 1,
} satisfies Record<keyof AppValue, 1>) as (keyof AppValue)[];

// The calls by which a session pulls the launcher's state, once its first frame is drawn.
export const PULLS = ["gameStatus", "isGameRunning", "optimizerSnapshot", "updateState", "rebuildState"] as const;

// Counts the answered pulls of `backend`.
function countPulls(backend: Backend): { answered: number } {
  const count = { answered: 0 };
  for (const name of PULLS) {
    const call = backend[name].bind(backend) as () => Promise<unknown>;
    (backend as unknown as Record<string, () => Promise<unknown>>)[name] = () => {
      const answer = call();
      answer.then(
        () => count.answered++,
        () => count.answered++,
      );
      return answer;
    };
  }
  return count;
}

// Renders children inside an AppProvider on the given backend and keeps the latest value of all its members.
// The app is there once the state the session pulls (the game's status among it) is in (`pulls: false`: a test
// that holds the frames back gets it before the pulls).
export async function renderApp(backend: Backend, children?: ReactNode, { pulls = true } = {}) {
  const current: { value: AppValue | null } = { value: null };
  const pulled = countPulls(backend);
  const ready = () => Boolean(current.value) && (!pulls || (Boolean(current.value?.status) && pulled.answered >= PULLS.length));
  function Probe() {
    current.value = useAppSlice(EVERY_MEMBER);
    return <>{children}</>;
  }
  const view = render(
    <AppProvider backend={() => Promise.resolve(backend)}>
      <Probe />
    </AppProvider>,
  );
  // React renders what arrived when an act ends, so each pause is an act of its own; the count only stops a hang
  // (within the test's own time limit).
  for (let i = 0; i < 800 && !ready(); i++) await act(() => new Promise((r) => setTimeout(r, 5)));
  if (!ready()) throw new Error("the provider did not boot");
  return { ...view, app: () => current.value! };
}

export const flushPromises = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

// Holds the page's frame callbacks back until `draw()` runs them (the spy goes with vi.restoreAllMocks).
export function holdFrames(): { draw(): void } {
  const frames: FrameRequestCallback[] = [];
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((run) => frames.push(run));
  return { draw: () => act(() => frames.splice(0).forEach((run) => run(performance.now()))) };
}
