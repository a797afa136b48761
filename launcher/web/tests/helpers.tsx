import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import type { Backend } from "../src/backend/bridge";
import { MockBackend, readMockOptions } from "../src/mock/mock";
import { AppProvider, useApp, type AppValue } from "../src/state/AppProvider";

export function mockBackend(query = ""): MockBackend & Backend {
  return new MockBackend(readMockOptions(query)) as MockBackend & Backend;
}

// Renders children inside an AppProvider on the given backend and keeps the latest useApp value.
export async function renderApp(backend: Backend, children?: ReactNode) {
  const current: { value: AppValue | null } = { value: null };
  function Probe() {
    current.value = useApp();
    return <>{children}</>;
  }
  const view = render(
    <AppProvider backend={() => Promise.resolve(backend)}>
      <Probe />
    </AppProvider>,
  );
  // Booted once the game's status is in. React renders what arrived when an act ends, so each pause is an act
  // of its own; the count only stops a hang (within the test's own time limit).
  for (let i = 0; i < 800 && !current.value?.status; i++) await act(() => new Promise((r) => setTimeout(r, 5)));
  if (!current.value?.status) throw new Error("the provider did not boot");
  return { ...view, app: () => current.value! };
}

export const flushPromises = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});
