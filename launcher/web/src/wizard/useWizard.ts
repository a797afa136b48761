// The setup wizard's work with the launcher: it runs the state machine (machine.ts) in a store, calls the
// launcher's commands for the disc image step (search, check, CHD conversion, patch) and the install steps
// (destination, components, the installer run and its result), and follows the launcher's events while the
// dialog is open. Created when the dialog opens and dropped when it closes.
import { useEffect, useState } from "react";
import type { Backend } from "../backend/bridge";
import type { EventPayload } from "../backend/commands";
import type { InstallArguments, IsoCheck, Settings } from "../backend/types";
import { useAppSlice } from "../state/AppProvider";
import { errorText } from "../state/errors";
import { createStore, useStoreState, type Store } from "../state/store";
import {
  componentsNeeded, EMPTY_VERDICT, installTools, isChdPath, TYPING_DELAY_MS, type Components,
} from "./logic";
import {
  chdConvertible, cpuSupported, discIsReady, droppedImage, foundImage, INITIAL_WIZARD_STATE, isConverting, isPatching,
  patchApplicable, patchOffered, primaryEnabled, WIZARD_EVENTS, wizardEventAction, wizardReducer,
  type WizardAction, type WizardEventName, type WizardState,
} from "./machine";

export const ISO_FILTERS = [
  { name: "ISO / CHD", extensions: ["iso", "ISO", "chd", "CHD"] },
  { name: "*", extensions: ["*"] },
];
export const PATCH_FILTERS = [
  { name: "xdelta", extensions: ["xdelta", "vcdiff", "xd3", "delta"] },
  { name: "*", extensions: ["*"] },
];

type WizardStore = Store<WizardState, WizardAction>;
type Text = (key: string) => string;
type AppHooks = { notify(text: string): void; adoptSettings(settings: Settings): void; closeWizard(): void };

// The wizard's calls to the launcher. Each reads the wizard's state as it is when it runs; an answer that
// arrives once the dialog has closed starts nothing more.
function createWizardWork(api: Backend, store: WizardStore, app: AppHooks) {
  const { dispatch, getState } = store;
  let open = true;
  let typingTimer: ReturnType<typeof setTimeout> | undefined;

  const validate = async (path: string): Promise<IsoCheck> => {
    if (path.trim() === "") {
      dispatch({ type: "path/checked", path, verdict: EMPTY_VERDICT });
      return EMPTY_VERDICT;
    }
    const answer = await api.validateIso(path);
    // A slow check of a path the player has since changed does not stand for the new text (the reducer keeps
    // a verdict only for the path in the field).
    if (open) dispatch({ type: "path/checked", path, verdict: answer });
    return answer;
  };
  const validateQuietly = (path: string) => void validate(path).catch(() => {});

  const takePath = (path: string, found = false) => {
    clearTimeout(typingTimer);
    dispatch({ type: "path/changed", path, auto: found });
    validateQuietly(path);
  };

  const typePath = (path: string) => {
    dispatch({ type: "path/changed", path, auto: false });
    clearTimeout(typingTimer);
    typingTimer = setTimeout(() => validateQuietly(getState().disc.imagePath), TYPING_DELAY_MS);
  };

  // Every destination change is checked; only the answer for the text now in the field is kept.
  const changeDestination = (path: string) => {
    dispatch({ type: "destination/changed", path });
    api.validateDestination(path).then(
      (verdict) => {
        if (open) dispatch({ type: "destination/checked", path, verdict });
      },
      () => {},
    );
  };

  const onFound = (path: string) => {
    const found = foundImage(getState(), path);
    if (found !== null) takePath(found, true);
  };

  const onEvent = <E extends WizardEventName>(event: E, payload: EventPayload<E>) => {
    const action = wizardEventAction(event, payload);
    if (!action) return;
    // An image a conversion or patch job wrote comes with its verdict: it is taken without another check.
    if ((action.type === "chd/done" || action.type === "patch/done") && action.done.ok && action.done.validation) {
      clearTimeout(typingTimer);
    }
    dispatch(action);
  };

  const onFileDrop = (paths: string[], hovering: boolean) => {
    const dropped = droppedImage(getState(), paths);
    dispatch({ type: "drop/changed", paths, hovering });
    if (dropped !== null) takePath(dropped);
  };

  const startInstall = () => {
    dispatch({ type: "install/started" });
    const s = getState();
    const args: InstallArguments = {
      iso: s.disc.imagePath, destination: s.destination, installTools: installTools(s.info, s.components),
      vu1MemoryLimitGb: s.memoryLimit,
    };
    api.installStart(args).catch((e: unknown) => {
      if (open) dispatch({ type: "install/refused", message: errorText(e) });
    });
  };

  const finish = async (t: Text) => {
    const step = getState().step;
    if (step.name !== "success") {
      app.closeWizard();
      return;
    }
    try {
      const { outcome } = step;
      const { destination } = getState();
      const adopted = await api.installComplete({ destination, elf: outcome.elf, executable: outcome.executable });
      app.adoptSettings(adopted);
      app.notify(t("ready"));
      app.closeWizard();
    } catch {
      // Stays on the success step; OK may be pressed again.
    }
  };

  return {
    validate, takePath, typePath, changeDestination, onFound, onEvent, onFileDrop,
    opened() {
      open = true;
    },
    // A job the player can no longer see is not left running; the background search may finish.
    closed() {
      open = false;
      clearTimeout(typingTimer);
      if (isPatching(getState())) void api.isoPatchCancel().catch(() => {});
      if (isConverting(getState())) void api.isoChdCancel().catch(() => {});
    },
    async browseIso(t: Text) {
      const chosen = await api.pick({ title: t("wizChooseIso"), filters: ISO_FILTERS }).catch(() => null);
      if (typeof chosen === "string" && open) takePath(chosen);
    },
    async browseDestination(t: Text) {
      const destination = getState().destination;
      const chosen = await api
        .pick({ title: t("wizChooseFolder"), directory: true, defaultPath: destination ? destination : undefined })
        .catch(() => null);
      if (typeof chosen === "string" && open) changeDestination(chosen);
    },
    startChd() {
      const s = getState();
      if (isConverting(s) || !chdConvertible(s)) return;
      const source = s.disc.imagePath;
      dispatch({ type: "chd/started", source });
      api.isoChdStart(source).catch(() => dispatch({ type: "chd/refused" }));
    },
    cancelChd: () => void api.isoChdCancel().catch(() => {}),
    tickPatch: (wanted: boolean) => dispatch({ type: "patch/wanted", wanted }),
    async choosePatch(t: Text) {
      const chosen = await api.pick({ title: t("wizPatchChooseTitle"), filters: PATCH_FILTERS }).catch(() => null);
      if (typeof chosen !== "string" || !open) return;
      dispatch({ type: "patch/chosen", path: chosen });
      const check = await api.isoPatchCheck(chosen).catch(() => null);
      if (open) dispatch({ type: "patch/checked", verdict: typeof check === "string" ? check : null });
    },
    applyPatch() {
      const s = getState();
      if (!patchApplicable(s)) return;
      dispatch({ type: "patch/started" });
      api.isoPatchStart(s.disc.imagePath, s.disc.patchPath).catch(() => dispatch({ type: "patch/refused" }));
    },
    cancelPatch: () => void api.isoPatchCancel().catch(() => {}),
    useOriginal() {
      const result = getState().disc.patchResult;
      if (!result) return;
      dispatch({ type: "patch/dropped" });
      takePath(result.unpatched);
    },
    cancelInstall: () => void api.installCancel().catch(() => {}),
    async checkAgain() {
      dispatch({ type: "info/checking", checking: true });
      try {
        dispatch({ type: "info/loaded", info: await api.wizardInfo() });
      } catch {
        // The previous machine check stays.
      } finally {
        if (open) dispatch({ type: "info/checking", checking: false });
      }
    },
    forward(t: Text) {
      const s = getState();
      if (!primaryEnabled(s)) return;
      if (s.step.name === "summary" || s.step.name === "failure") startInstall();
      else if (s.step.name === "success") void finish(t);
      else dispatch({ type: "step/next" });
    },
    back: () => dispatch({ type: "step/back" }),
  };
}

export function useWizard() {
  const { api, settings, t, notify, adoptSettings, closeWizard } = useAppSlice([
    "api", "settings", "t", "notify", "adoptSettings", "closeWizard",
  ]);
  const [store] = useState(() => createStore(wizardReducer, INITIAL_WIZARD_STATE));
  const [work] = useState(() => createWizardWork(api, store, { notify, adoptSettings, closeWizard }));
  // The image the launcher knew of when the dialog opened: later settings changes do not restart the search.
  const [storedIso] = useState(settings.iso);
  const state = useStoreState(store);

  // ---- opening: the machine check, then the image the launcher knows of, else the background search.
  useEffect(() => {
    work.opened();
    let alive = true;
    (async () => {
      const answer = await api.wizardInfo();
      if (!alive) return;
      store.dispatch({ type: "info/loaded", info: answer });
      work.changeDestination(answer.defaultDestination);
      const candidate = storedIso ? storedIso : await api.detectedIso();
      if (!alive) return;
      store.dispatch({ type: "path/changed", path: candidate });
      const first = await work.validate(candidate);
      if (!alive) return;
      if (!first.ok) await api.findIso();
    })().catch(() => {});
    return () => {
      alive = false;
    };
  }, [api, store, work, storedIso]);

  // ---- the launcher's events, followed while the dialog is open
  useEffect(() => {
    const stops: (() => void | Promise<void>)[] = [];
    let alive = true;
    const keep = (stop: () => void | Promise<void>) => (alive ? stops.push(stop) : void stop());
    const listen = <E extends WizardEventName>(event: E) =>
      api.on(event, (payload) => alive && work.onEvent(event, payload)).then(keep);
    for (const event of WIZARD_EVENTS) void listen(event);
    void api.on("iso-found", (path) => alive && work.onFound(path)).then(keep);
    let stopDrop: (() => void | Promise<void>) | undefined;
    api
      .onFileDrop((paths: string[], hovering: boolean) => {
        if (alive) work.onFileDrop(paths, hovering);
      })
      .then((stop) => (alive ? (stopDrop = stop) : void stop()), () => {});
    return () => {
      alive = false;
      work.closed();
      for (const stop of stops) void stop();
      void stopDrop?.();
    };
  }, [api, work]);

  // The conversion plan of a verified CHD; an answer for an outdated path, CHD test or verdict is dropped (the
  // reducer clears the plan whenever the path or the verdict changes).
  const { imagePath } = state.disc;
  const chd = isChdPath(imagePath);
  const verified = state.disc.verdict.ok;
  useEffect(() => {
    if (!chd || !verified) return;
    let current = true;
    api.isoChdPlan(imagePath).then(
      (plan) => {
        if (current) store.dispatch({ type: "plan/loaded", plan });
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [api, store, imagePath, chd, verified]);

  // The elapsed time counts only at the installing step and stays when the run ends.
  const installing = state.step.name === "installing";
  useEffect(() => {
    if (!installing) return;
    const timer = setInterval(() => store.dispatch({ type: "install/tick" }), 1000);
    return () => clearInterval(timer);
  }, [store, installing]);

  return {
    ...state.disc,
    step: state.step,
    info: state.info,
    destination: state.destination,
    destinationVerdict: state.destinationVerdict,
    components: state.components,
    memoryLimit: state.memoryLimit,
    activity: state.activity,
    summaryNotice: state.summaryNotice,
    checkingAgain: state.checkingAgain,
    converting: isConverting(state),
    patching: isPatching(state),
    cpuSupported: cpuSupported(state),
    chd,
    patchOffered: patchOffered(state),
    discIsReady: discIsReady(state),
    patchApplicable: patchApplicable(state),
    chdConvertible: chdConvertible(state),
    needed: componentsNeeded(state.info),
    primaryEnabled: primaryEnabled(state),
    typePath: work.typePath,
    browseIso: () => work.browseIso(t),
    startChd: work.startChd,
    cancelChd: work.cancelChd,
    tickPatch: work.tickPatch,
    choosePatch: () => work.choosePatch(t),
    applyPatch: work.applyPatch,
    cancelPatch: work.cancelPatch,
    useOriginal: work.useOriginal,
    changeDestination: work.changeDestination,
    browseDestination: () => work.browseDestination(t),
    changeComponents: (change: Partial<Components>) => store.dispatch({ type: "components/changed", change }),
    chooseMemoryLimit: (limit: 4 | 8) => store.dispatch({ type: "memoryLimit/chosen", limit }),
    checkAgain: work.checkAgain,
    confirmCancel: (confirming: boolean) => store.dispatch({ type: "install/confirmingCancel", confirming }),
    cancelInstall: work.cancelInstall,
    forward: () => work.forward(t),
    back: work.back,
    close: closeWizard,
  };
}

export type WizardModel = ReturnType<typeof useWizard>;
