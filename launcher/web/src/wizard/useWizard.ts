// The setup wizard's state and actions: the disc image step (search, check, CHD conversion, patch) and the
// install steps (destination, components, the installer run and its result). Created when the dialog opens and
// dropped when it closes; the launcher's events are followed only while it is open.
import { useCallback, useEffect, useRef, useState } from "react";
import type {
  BuildActivity, ChdPlan, DestinationCheck, InstallArguments, InstallOutcome, InstallProgress, IsoCheck, JobDone,
} from "../backend/types";
import { raiseFraction } from "../catalog/catalog";
import { useAppSlice } from "../state/AppProvider";
import { EMPTY_BUILD_ACTIVITY } from "../state/constants";
import { errorText, isRecord } from "../state/errors";
import {
  componentsComplete, componentsNeeded, DEFAULT_WIZARD_INFO, discReady, EMPTY_DESTINATION, EMPTY_VERDICT,
  installTools, isChdPath, locationReady, readWizardInfo, TYPING_DELAY_MS, weightedProgress, type Components,
  type WizardInfoRecord,
} from "./logic";

export const ISO_FILTERS = [
  { name: "ISO / CHD", extensions: ["iso", "ISO", "chd", "CHD"] },
  { name: "*", extensions: ["*"] },
];
export const PATCH_FILTERS = [
  { name: "xdelta", extensions: ["xdelta", "vcdiff", "xd3", "delta"] },
  { name: "*", extensions: ["*"] },
];

type PathPair<A extends string, B extends string> = { [K in A | B]: string };
const asVerdict = (v: unknown): IsoCheck | null =>
  isRecord(v) && typeof v.ok === "boolean" ? { hash: "", reason: null, ...(v as object) } as IsoCheck : null;
const asDone = (v: unknown): JobDone => {
  const r = isRecord(v) ? v : {};
  return {
    ok: r.ok === true, path: typeof r.path === "string" ? r.path : "", validation: asVerdict(r.validation),
    error: typeof r.error === "string" ? r.error : null, detail: typeof r.detail === "string" ? r.detail : "",
  };
};

export function useWizard() {
  const { api, settings, t, notify, adoptSettings, closeWizard } = useAppSlice([
    "api", "settings", "t", "notify", "adoptSettings", "closeWizard",
  ]);

  // ---- disc image step
  const [imagePath, setImagePath] = useState("");
  const [auto, setAuto] = useState(false);
  const [searching, setSearching] = useState(false);
  const [verdict, setVerdict] = useState<IsoCheck>(EMPTY_VERDICT);
  // The path the verdict was given for: a verdict never stands for a path typed after it.
  const [verdictPath, setVerdictPath] = useState("");
  const [dropHover, setDropHover] = useState(false);
  const [plan, setPlan] = useState<ChdPlan | null>(null);
  const [chdProgress, setChdProgress] = useState(-1);
  const [chdError, setChdError] = useState<string | null>(null);
  const [chdSource, setChdSource] = useState("");
  const [chdResult, setChdResult] = useState<PathPair<"chd", "iso"> | null>(null);
  const [patchWanted, setPatchWanted] = useState(false);
  const [patchPath, setPatchPath] = useState("");
  const [patchVerdict, setPatchVerdict] = useState<string | null>(null);
  const [patchProgress, setPatchProgress] = useState(-1);
  const [unpatchedPath, setUnpatchedPath] = useState("");
  const [patchResult, setPatchResult] = useState<PathPair<"unpatched", "patched"> | null>(null);

  // ---- install steps
  const [step, setStep] = useState(0);
  const [info, setInfo] = useState<WizardInfoRecord>(DEFAULT_WIZARD_INFO);
  const [destination, setDestination] = useState("");
  const [destinationVerdict, setDestinationVerdict] = useState<DestinationCheck>(EMPTY_DESTINATION);
  const [components, setComponents] = useState<Components>({ tools: true, git: true });
  const [memoryLimit, setMemoryLimit] = useState<4 | 8>(4);
  const [overall, setOverall] = useState(0);
  const [stage, setStage] = useState(-1);
  const [activity, setActivity] = useState<BuildActivity>(EMPTY_BUILD_ACTIVITY);
  const [elapsed, setElapsed] = useState(0);
  const [confirmingCancel, setConfirmingCancel] = useState(false);
  const [summaryNotice, setSummaryNotice] = useState("");
  const [errorMessage, setErrorMessage] = useState("");
  const [failureKey, setFailureKey] = useState("");
  const [checkingAgain, setCheckingAgain] = useState(false);
  const [outcome, setOutcome] = useState<InstallOutcome | null>(null);

  const converting = chdProgress >= 0;
  const patching = patchProgress >= 0;
  const cpuSupported = info.environment.cpuMissing.length === 0;
  const chd = isChdPath(imagePath);
  const patchOffered = verdict.ok && !verdict.translation && !patchResult && !chd;
  const discIsReady = discReady({
    verdict, verdictCurrent: verdictPath === imagePath, cpuSupported, patching, patchWanted,
    patched: patchResult !== null, path: imagePath, converting,
  });

  // What event handlers and late answers read: the state of the last render.
  const live = useRef({ step, imagePath, verdict, chdSource, unpatchedPath, info, destination, converting, patching });
  live.current = { step, imagePath, verdict, chdSource, unpatchedPath, info, destination, converting, patching };
  const open = useRef(true);
  const typingTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const validate = useCallback(
    async (path: string) => {
      if (path.trim() === "") {
        setVerdict(EMPTY_VERDICT);
        setVerdictPath(path);
        return EMPTY_VERDICT;
      }
      const answer = asVerdict(await api.validateIso(path));
      if (!answer) throw new Error("validate_iso gave no verdict");
      // A slow check of a path the player has since changed does not stand for the new text.
      if (open.current && live.current.imagePath === path) {
        setVerdict(answer);
        setVerdictPath(path);
      }
      return answer;
    },
    [api],
  );
  const validateQuietly = useCallback((path: string) => void validate(path).catch(() => {}), [validate]);

  const takePath = useCallback(
    (path: string, found = false) => {
      clearTimeout(typingTimer.current);
      live.current.imagePath = path;
      setImagePath(path);
      setAuto(found);
      validateQuietly(path);
    },
    [validateQuietly],
  );

  // An image a conversion or patch job wrote comes with its verdict: it is taken without another check.
  const takeMadeImage = useCallback((path: string, made: IsoCheck) => {
    clearTimeout(typingTimer.current);
    live.current.imagePath = path;
    setImagePath(path);
    setAuto(false);
    setVerdict(made);
    setVerdictPath(path);
  }, []);

  const typePath = (path: string) => {
    live.current.imagePath = path;
    setImagePath(path);
    setAuto(false);
    clearTimeout(typingTimer.current);
    typingTimer.current = setTimeout(() => validateQuietly(live.current.imagePath), TYPING_DELAY_MS);
  };

  const browseIso = async () => {
    const chosen = await api.pick({ title: t("wizChooseIso"), filters: ISO_FILTERS }).catch(() => null);
    if (typeof chosen === "string" && open.current) takePath(chosen);
  };

  // Every destination change is checked; only the answer for the text now in the field is kept.
  const changeDestination = useCallback(
    (path: string) => {
      live.current.destination = path;
      setDestination(path);
      api.validateDestination(path).then(
        (answer: DestinationCheck) => {
          if (open.current && live.current.destination === path && isRecord(answer)) setDestinationVerdict(answer);
        },
        () => {},
      );
    },
    [api],
  );
  const browseDestination = async () => {
    const chosen = await api
      .pick({ title: t("wizChooseFolder"), directory: true, defaultPath: destination ? destination : undefined })
      .catch(() => null);
    if (typeof chosen === "string" && open.current) changeDestination(chosen);
  };

  // ---- opening: the machine check, then the image the launcher knows of, else the background search.
  useEffect(() => {
    open.current = true;
    let alive = true;
    (async () => {
      const answer = readWizardInfo(await api.wizardInfo());
      if (!alive) return;
      setInfo(answer);
      changeDestination(answer.defaultDestination);
      const stored = settings.iso;
      const candidate = stored ? stored : String((await api.detectedIso()) ?? "");
      if (!alive) return;
      live.current.imagePath = candidate;
      setImagePath(candidate);
      const first = await validate(candidate);
      if (!alive) return;
      if (!first.ok) await api.findIso();
    })().catch(() => {});
    return () => {
      alive = false;
    };
    // Only once per opening: later settings changes do not restart the sequence.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api]);

  // ---- the launcher's events, followed while the dialog is open
  useEffect(() => {
    const stops: (() => void | Promise<void>)[] = [];
    let alive = true;
    const listen = (event: string, callback: (payload: unknown) => void) =>
      api.on(event, (p: unknown) => alive && callback(p)).then((stop) => (alive ? stops.push(stop) : void stop()));
    void listen("iso-searching", (p) => setSearching(p === true));
    void listen("iso-found", (p) => {
      const l = live.current;
      if (typeof p === "string" && p !== "" && l.step === 0 && !l.verdict.ok) takePath(p, true);
    });
    void listen("iso-chd-progress", (p) => setChdProgress((c) => (c >= 0 ? raiseFraction(c, p) : c)));
    void listen("iso-chd-done", (p) => {
      const done = asDone(p);
      setChdProgress(-1);
      if (done.ok && done.validation) {
        setChdResult({ chd: live.current.chdSource, iso: done.path });
        setChdError(null);
        takeMadeImage(done.path, done.validation);
      } else {
        setChdError(done.error ?? "write");
        if (done.validation) setVerdict(done.validation);
      }
    });
    void listen("iso-patch-progress", (p) => setPatchProgress((c) => (c >= 0 ? raiseFraction(c, p) : c)));
    void listen("iso-patch-done", (p) => {
      const done = asDone(p);
      setPatchProgress(-1);
      if (done.ok && done.validation) {
        setPatchResult({ unpatched: live.current.unpatchedPath, patched: done.path });
        setPatchVerdict(null);
        takeMadeImage(done.path, done.validation);
      } else {
        setPatchVerdict(done.error ?? "write");
      }
    });
    void listen("install-progress", (p) => {
      if (!isRecord(p)) return;
      const e = p as unknown as InstallProgress;
      const reported = typeof e.stage === "number" ? e.stage : -1;
      setStage(reported);
      setActivity(isRecord(e.activity) ? { ...EMPTY_BUILD_ACTIVITY, ...e.activity } : EMPTY_BUILD_ACTIVITY);
      const value = weightedProgress(live.current.info.hasManifest, reported, Number(e.stageProgress));
      setOverall((o) => Math.max(o, value));
    });
    void listen("install-done", (p) => {
      if (!isRecord(p)) return;
      const o = p as unknown as InstallOutcome;
      setConfirmingCancel(false);
      setOutcome(o);
      if (o.cancelled === true) {
        setSummaryNotice("wizCancelled");
        setStep(3);
      } else if (o.ok === true) {
        setOverall(1);
        setStep(5);
      } else {
        setErrorMessage(typeof o.error === "string" ? o.error : "");
        setFailureKey(typeof o.failureKind === "string" ? o.failureKind : "");
        setStep(6);
      }
    });
    let stopDrop: (() => void | Promise<void>) | undefined;
    api
      .onFileDrop((paths: string[], hovering: boolean) => {
        if (!alive) return;
        if (live.current.step !== 0) {
          setDropHover(false);
          return;
        }
        setDropHover(paths.length === 0 && hovering);
        if (paths.length > 0) takePath(paths[0]);
      })
      .then((stop) => (alive ? (stopDrop = stop) : void stop()), () => {});
    return () => {
      alive = false;
      open.current = false;
      clearTimeout(typingTimer.current);
      for (const stop of stops) void stop();
      void stopDrop?.();
      // A job the player can no longer see is not left running; the background search may finish.
      if (live.current.patching) void api.isoPatchCancel().catch(() => {});
      if (live.current.converting) void api.isoChdCancel().catch(() => {});
    };
  }, [api, takePath, takeMadeImage]);

  // A new path clears the CHD error and forgets the conversion and patch results that no longer describe it.
  useEffect(() => {
    setChdError(null);
    setChdResult((r) => (r && r.iso !== imagePath ? null : r));
    setPatchResult((r) => (r && r.patched !== imagePath ? null : r));
  }, [imagePath]);

  // The conversion plan of a verified CHD; an answer for an outdated path, CHD test or verdict is dropped.
  useEffect(() => {
    setPlan(null);
    if (!chd || !verdict.ok) return;
    let current = true;
    api.isoChdPlan(imagePath).then(
      (answer: unknown) => current && setPlan(isRecord(answer) ? (answer as ChdPlan) : null),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [api, imagePath, chd, verdict.ok]);

  // The elapsed time counts only at the compiling step and stays when the run ends.
  useEffect(() => {
    if (step !== 4) return;
    const timer = setInterval(() => setElapsed((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, [step]);

  // ---- CHD conversion and patch
  const startChd = () => {
    if (converting || !verdict.ok || !plan || !(plan.enoughSpace || plan.existing)) return;
    const source = imagePath;
    setChdSource(source);
    live.current.chdSource = source;
    setChdError(null);
    setChdProgress(0);
    api.isoChdStart(source).catch(() => {
      setChdProgress(-1);
      setChdError("write");
    });
  };
  const cancelChd = () => void api.isoChdCancel().catch(() => {});

  const tickPatch = (wanted: boolean) => {
    setPatchWanted(wanted);
    if (!patchPath) setPatchVerdict(null);
  };
  const choosePatch = async () => {
    const chosen = await api.pick({ title: t("wizPatchChooseTitle"), filters: PATCH_FILTERS }).catch(() => null);
    if (typeof chosen !== "string" || !open.current) return;
    setPatchPath(chosen);
    setPatchVerdict(null);
    const check = await api.isoPatchCheck(chosen).catch(() => null);
    if (open.current) setPatchVerdict(typeof check === "string" ? check : null);
  };
  const patchApplicable = patchPath !== "" && (patchVerdict === null || patchVerdict === "cancelled") && !patching;
  const applyPatch = () => {
    if (!patchApplicable) return;
    setUnpatchedPath(imagePath);
    live.current.unpatchedPath = imagePath;
    setPatchVerdict(null);
    setPatchProgress(0);
    api.isoPatchStart(imagePath, patchPath).catch(() => {
      setPatchProgress(-1);
      setPatchVerdict("write");
    });
  };
  const cancelPatch = () => void api.isoPatchCancel().catch(() => {});
  const useOriginal = () => {
    if (!patchResult) return;
    setPatchResult(null);
    setPatchWanted(false);
    takePath(patchResult.unpatched);
  };

  // ---- installation
  const needed = componentsNeeded(info);
  const installArguments = (): InstallArguments => ({
    iso: imagePath, destination, installTools: installTools(info, components), vu1MemoryLimitGb: memoryLimit,
  });
  const startInstall = () => {
    setErrorMessage("");
    setFailureKey("");
    setSummaryNotice("");
    setConfirmingCancel(false);
    setOverall(0);
    setStage(-1);
    setElapsed(0);
    setOutcome(null);
    setStep(4);
    api.installStart(installArguments()).catch((e: unknown) => {
      if (!open.current) return;
      setErrorMessage(errorText(e));
      setStep(6);
    });
  };
  const cancelInstall = () => void api.installCancel().catch(() => {});
  const finish = async () => {
    if (!outcome) {
      closeWizard();
      return;
    }
    try {
      const adopted = await api.installComplete({ destination, elf: outcome.elf, executable: outcome.executable });
      adoptSettings(adopted);
      notify(t("ready"));
      closeWizard();
    } catch {
      // Stays on the success step; OK may be pressed again.
    }
  };
  const checkAgain = async () => {
    setCheckingAgain(true);
    try {
      setInfo(readWizardInfo(await api.wizardInfo()));
    } catch {
      // The previous machine check stays.
    } finally {
      if (open.current) setCheckingAgain(false);
    }
  };

  const primaryEnabled =
    step === 0 ? discIsReady
    : step === 1 ? locationReady(info, destinationVerdict)
    : step === 2 ? componentsComplete(info, components)
    : step !== 4;
  const forward = () => {
    if (!primaryEnabled) return;
    if (step === 0) setStep(1);
    else if (step === 1) setStep(needed ? 2 : 3);
    else if (step === 2) setStep(3);
    else if (step === 3 || step === 6) startInstall();
    else if (step === 5) void finish();
  };
  const back = () => {
    if (step === 1) setStep(0);
    else if (step === 2) setStep(1);
    else if (step === 3) setStep(needed ? 2 : 1);
  };

  return {
    // disc image
    imagePath, auto, searching, verdict, dropHover, plan, chdProgress, chdError, chdResult, patchWanted, patchPath,
    patchVerdict, patchProgress, patchResult, converting, patching, cpuSupported, chd, patchOffered, discIsReady,
    patchApplicable, typePath, browseIso, startChd, cancelChd, tickPatch, choosePatch, applyPatch, cancelPatch,
    useOriginal,
    // install
    step, info, destination, destinationVerdict, components, setComponents, memoryLimit, setMemoryLimit, overall,
    stage, activity, elapsed, confirmingCancel, setConfirmingCancel, summaryNotice, errorMessage, failureKey,
    checkingAgain, outcome, needed, changeDestination, browseDestination, checkAgain, cancelInstall, primaryEnabled,
    forward, back, close: closeWizard,
  };
}

export type WizardModel = ReturnType<typeof useWizard>;
