// AppProvider: the root of the interface. It boots the Backend, shows the loading screen until the launcher has
// answered, then runs the live session (session.ts) and lets every screen read it through useAppSlice.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import type { Backend } from "../backend/bridge";
import { getBackend } from "../backend/bridge";
import { BootSplash } from "./BootSplash";
import { errorText } from "./errors";
import { PAGE_SCRIPT_MS, startBoot, type BootResult } from "./boot";
import { afterNextFrameOrAWhile, createSession, type AppSession, type AppValue } from "./session";
import { useStoreSelect } from "./store";

export type { AppValue } from "./session";
export { PAGE_SCRIPT_MS, startBoot, type BootResult };

const SessionContext = createContext<AppSession | null>(null);

// `booted`: the first calls' result when they finished before the provider's first render, which then draws
// the main window at once instead of the loading screen. `onFirstFrame` runs once that window is on the screen.
export function AppProvider({
  children, backend, booting, booted, onFirstFrame,
}: {
  children: ReactNode;
  backend?: () => Promise<Backend>;
  booting?: Promise<BootResult>;
  booted?: BootResult;
  onFirstFrame?: () => void;
}) {
  const [session, setSession] = useState<AppSession | null>(() => (booted ? createSession(booted) : null));

  // Boot: the first calls begun by the page's entry (or begun here); nothing is kept once the provider is
  // gone, and a failure leaves the loading screen up.
  useEffect(() => {
    if (booted) return;
    let live = true;
    (booting ?? startBoot(backend ?? getBackend))
      .then((b) => {
        if (live) setSession(createSession(b));
      })
      .catch((e) => console.error("the interface could not start:", errorText(e)));
    return () => {
      live = false;
    };
  }, [backend, booting, booted]);

  if (!session) return <BootSplash />;
  return (
    <LiveSession session={session} onFirstFrame={onFirstFrame}>
      {children}
    </LiveSession>
  );
}

function LiveSession({
  session, onFirstFrame, children,
}: { session: AppSession; onFirstFrame?: () => void; children: ReactNode }) {
  const { elf, iso, executable } = useStoreSelect(session.store, (s) => s.settings.current);
  const status = useStoreSelect(session.store, (s) => s.game.status);

  // Events, then the pull of the current state.
  useEffect(() => session.start(), [session]);
  // The status follows the three paths. Like the rest of the launcher's state it is first pulled once the first
  // frame is drawn (or a while later where none comes): that frame does not show it, and its answer, handled
  // before the start-up report, would hold the report back.
  const statusPulled = useRef(false);
  useEffect(() => {
    if (statusPulled.current) return void session.value().refreshStatus();
    statusPulled.current = true;
    return afterNextFrameOrAWhile(() => void session.value().refreshStatus());
  }, [session, elf, iso, executable]);
  useEffect(() => session.showStartNotice(), [session]);
  useEffect(() => {
    if (status) session.takeStartAction(status);
  }, [session, status]);

  return (
    <SessionContext.Provider value={session}>
      <StartupReport session={session} onFirstFrame={onFirstFrame} />
      {children}
    </SessionContext.Provider>
  );
}

// The start-up report after the first frame that shows the main window: the frame callback is asked for as soon
// as the main window is in the document, before that frame is drawn, and the report follows the drawing. (A
// passive effect runs after that drawing already, and its frame callback would wait for one frame more.) It is
// the window's first child because layout effects run in the order of the tree: its frame callback, and so the
// report, come before those the window's parts ask for (rows drawn after the first frame), which would otherwise
// be drawn first and hold the report back. (The report is sent once, so a new onFirstFrame does not send it
// again.)
function StartupReport({ session, onFirstFrame }: { session: AppSession; onFirstFrame?: () => void }) {
  useLayoutEffect(() => session.reportStartup(PAGE_SCRIPT_MS, onFirstFrame), [session, onFirstFrame]);
  return null;
}

// The members of the state a component names, drawn again only when one of them changes: a section that does
// not use the optimizer, the game state or the toast is not drawn for their events. This is the one way a
// screen reads the state.
export function useAppSlice<K extends keyof AppValue>(keys: readonly K[]): Pick<AppValue, K> {
  const session = useContext(SessionContext);
  const [pick] = useState(slicePicker<K>);
  if (!session) throw new Error("useAppSlice outside of AppProvider");
  const snapshot = () => pick(session.value(), keys);
  return useSyncExternalStore(session.store.subscribe, snapshot, snapshot);
}

// Picks the named members, giving back the previous slice while none of them changed.
function slicePicker<K extends keyof AppValue>() {
  let last: Pick<AppValue, K> | null = null;
  return (value: AppValue, keys: readonly K[]): Pick<AppValue, K> => {
    const previous = last;
    if (previous && keys.every((k) => Object.is(previous[k], value[k]))) return previous;
    const slice = {} as Pick<AppValue, K>;
    for (const k of keys) slice[k] = value[k];
    last = slice;
    return slice;
  };
}
