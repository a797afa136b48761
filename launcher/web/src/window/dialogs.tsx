// The window-wide dialogs: the speed-profile confirmation and overlay, the error dialog, the refused close,
// and the build details that the optimizer's chips and the wizard open.
import { AlertTriangle, Check, Circle, Loader2 } from "lucide-react";
import { useEffect, useState } from "react";
import type { BuildActivity } from "../backend/types";
import { useAppSlice } from "../state/AppProvider";
import { Button, DialogButtons, ModalDialog, ProgressBar, RedButton, ReportMarkField, useReportExport } from "../widgets/widgets";
import { buildStepKey, classifyBuildActivity, QUIET_HINT_MS, shortenBuildLine } from "./build";

const headingClass = "qor-text-shadow font-title text-[18px] font-bold text-ink uppercase";
const paragraphClass = "text-[15px] font-medium text-ink";

export const PROFILE_STEPS = [
  { stage: "building", title: "profileStepBuilding", hint: "profileStepBuildingHint" },
  { stage: "training", title: "profileStepTraining", hint: "profileStepTrainingHint" },
  { stage: "finishing", title: "profileStepFinishing", hint: "profileStepFinishingHint" },
] as const;

export function ProfileSteps({ current }: { current?: string }) {
  const { t } = useAppSlice(["t"]);
  const n = PROFILE_STEPS.findIndex((s) => s.stage === current);
  return (
    <ol className="flex flex-col gap-[10px]">
      {PROFILE_STEPS.map((step, i) => {
        const isCurrent = i === n;
        const Icon = i < n ? Check : isCurrent ? Loader2 : Circle;
        return (
          <li
            key={step.stage}
            aria-current={isCurrent ? "step" : undefined}
            className={`flex gap-[10px] ${n >= 0 && !isCurrent ? "opacity-60" : ""}`}
          >
            <Icon size={18} aria-hidden="true" className={isCurrent ? "animate-spin text-accent" : "text-ink-soft"} />
            <div className="flex flex-col">
              <span className="text-[14.5px] font-semibold">{`${i + 1}. ${t(step.title)}`}</span>
              <span className="text-[13px]">{t(step.hint)}</span>
            </div>
          </li>
        );
      })}
    </ol>
  );
}

export function BuildDetailsDialog({ activity, onOpenLog, onClose }: { activity: BuildActivity; onOpenLog(): void; onClose(): void }) {
  const { t, f, duration, lang } = useAppSlice(["t", "f", "duration", "lang"]);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const since = (ms: number) => duration(Math.max(0, Math.floor((now - ms) / 1000)));
  const kind = classifyBuildActivity(activity, now);
  let status: string;
  if (kind === "working") {
    status =
      activity.cpuPercent >= 150
        ? f("buildWorkingCores", new Intl.NumberFormat(lang, { maximumFractionDigits: 1 }).format(activity.cpuPercent / 100))
        : f("buildWorkingCore", Math.round(activity.cpuPercent));
  } else if (kind === "stuck") {
    const last = Math.max(activity.lastBusyMs, activity.lastOutputMs);
    status = f("buildStuck", since(last || activity.startedAtMs));
  } else if (kind === "waiting") {
    status = f("buildWaiting", since(activity.lastBusyMs || activity.startedAtMs));
  } else {
    status = t(kind === "downloading" ? "buildDownloading" : "buildCpuUnknown");
  }
  const tone =
    kind === "working"
      ? "border-[#3f6b2a] bg-[#3f6b2a]/10 text-[#2f5520]"
      : kind === "stuck"
        ? "border-[#a3190f] bg-[#a3190f]/10 text-[#a3190f]"
        : "border-line bg-[#4a2f18]/10 text-ink";
  const stepKey = buildStepKey(activity.step);
  const rows: [string, string][] = [];
  if (activity.step) rows.push([t("buildStep"), stepKey ? t(stepKey) : activity.step]);
  if (activity.filesTotal > 0) rows.push([t("buildFiles"), f("buildFilesValue", activity.filesDone, activity.filesTotal)]);
  if (activity.startedAtMs > 0) rows.push([t("buildElapsed"), since(activity.startedAtMs)]);
  if (activity.lastOutputMs > 0) rows.push([t("buildLastOutput"), f("buildAgo", since(activity.lastOutputMs))]);
  if (activity.lastFinished) rows.push([t("buildLastFinished"), shortenBuildLine(activity.lastFinished)]);
  const quiet = activity.lastOutputMs > 0 && now - activity.lastOutputMs >= QUIET_HINT_MS && kind !== "stuck" && kind !== "downloading";
  return (
    <ModalDialog width={640} label={t("buildDetailsTitle")}>
      <div className="flex flex-col gap-[12px]">
        <h2 className={headingClass}>{t("buildDetailsTitle")}</h2>
        <div role="status" aria-live="polite" className={`rounded border-2 p-[10px] text-[14px] font-semibold ${tone}`}>
          {status}
        </div>
        <dl className="grid grid-cols-[auto_1fr] gap-x-[16px] gap-y-[4px] text-[13.5px]">
          {rows.map(([label, value]) => (
            <div key={label} className="contents">
              <dt className="font-semibold text-ink-soft">{label}</dt>
              <dd className="break-all text-ink">{value}</dd>
            </div>
          ))}
        </dl>
        {quiet ? <p className="text-[13px] text-ink-soft">{t("buildQuietHint")}</p> : null}
        {activity.recentLines.length > 0 ? (
          <>
            <div className="text-[12px] font-semibold uppercase">{t("buildRecentLines")}</div>
            <pre className="max-h-[176px] overflow-y-auto rounded border border-line bg-field/80 p-2 font-mono text-[11.5px] break-all whitespace-pre-wrap">
              {activity.recentLines.join("\n")}
            </pre>
          </>
        ) : null}
        <DialogButtons>
          <Button onClick={onOpenLog}>{t("buildOpenLog")}</Button>
          <RedButton onClick={onClose}>{t("buildClose")}</RedButton>
        </DialogButtons>
      </div>
    </ModalDialog>
  );
}

export function BuildDetailsButton({ activity, onOpenLog, className = "" }: { activity: BuildActivity; onOpenLog(): void; className?: string }) {
  const { t } = useAppSlice(["t"]);
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        type="button"
        onClick={() => setOpen(true)}
        className={`h-[22px] rounded-[4px] border border-line px-[10px] text-[11px] font-semibold text-ink hover:text-accent ${className}`}
      >
        {t("buildDetails")}
      </button>
      {open ? <BuildDetailsDialog activity={activity} onOpenLog={onOpenLog} onClose={() => setOpen(false)} /> : null}
    </>
  );
}

export function OptimizerDetailsButton({ className = "" }: { className?: string }) {
  const { api, optimizer } = useAppSlice(["api", "optimizer"]);
  if (!optimizer.compiling) return null;
  return (
    <BuildDetailsButton
      activity={optimizer.activity}
      onOpenLog={() => void api.openOptimizerLog().catch(() => {})}
      className={className}
    />
  );
}

export function ProfileConfirmDialog() {
  const { profileConfirmOpen, closeProfileConfirm, startProfile, t } = useAppSlice([
    "profileConfirmOpen", "closeProfileConfirm", "startProfile", "t",
  ]);
  if (!profileConfirmOpen) return null;
  return (
    <ModalDialog label={t("profileConfirmTitle")}>
      <div className="flex flex-col gap-[14px]">
        <h2 className={headingClass}>{t("profileConfirmTitle")}</h2>
        <p className={paragraphClass}>{t("profileConfirmIntro")}</p>
        <ProfileSteps />
        <p className="rounded border border-line bg-[#4a2f18]/10 p-[10px] text-[14px]">{t("profileConfirmRules")}</p>
        <DialogButtons>
          <Button onClick={closeProfileConfirm}>{t("profileConfirmLater")}</Button>
          <RedButton
            onClick={() => {
              closeProfileConfirm();
              void startProfile();
            }}
          >
            {t("profileConfirmStart")}
          </RedButton>
        </DialogButtons>
      </div>
    </ModalDialog>
  );
}

export function ProfileOverlay() {
  const { optimizer, cancelProfile, t } = useAppSlice(["optimizer", "cancelProfile", "t"]);
  const [confirming, setConfirming] = useState(false);
  if (!optimizer.profiling) return null;
  const stage = optimizer.profileStage === "none" ? "building" : optimizer.profileStage;
  return (
    <ModalDialog width={600} label={t("profileOverlayTitle")}>
      <div role="status" aria-live="polite" className="flex flex-col gap-[14px]">
        <h2 className={headingClass}>{t("profileOverlayTitle")}</h2>
        <ProfileSteps current={stage} />
        {stage === "training" ? (
          <div role="alert" className="flex gap-[10px] rounded border-2 border-[#a3190f] bg-[#a3190f]/10 p-[10px] text-[#a3190f]">
            <AlertTriangle size={22} aria-hidden="true" className="shrink-0" />
            <div>
              <div className="text-[15px] font-bold uppercase">{t("profileTrainingWarningTitle")}</div>
              <div>{t("profileTrainingWarning")}</div>
            </div>
          </div>
        ) : (
          <ProgressBar label={t("profileProgressLabel")} fraction={optimizer.buildProgress} />
        )}
        <p className="text-[13px] text-ink-soft">{t("profileOverlayFoot")}</p>
        {confirming ? (
          <div className="flex flex-col gap-[10px] rounded border border-line bg-[#4a2f18]/10 p-[10px]">
            <p>{t("profileCancelConfirm")}</p>
            <DialogButtons>
              <Button onClick={() => setConfirming(false)}>{t("profileCancelKeep")}</Button>
              <Button
                danger
                onClick={() => {
                  setConfirming(false);
                  void cancelProfile();
                }}
              >
                {t("profileCancelYes")}
              </Button>
            </DialogButtons>
          </div>
        ) : (
          <DialogButtons>
            <OptimizerDetailsButton className="h-[34px] px-[14px] text-[12.5px]" />
            <Button onClick={() => setConfirming(true)}>{t("profileCancel")}</Button>
          </DialogButtons>
        )}
      </div>
    </ModalDialog>
  );
}

export function ErrorDialog() {
  const { api, error, dismissError, t } = useAppSlice(["api", "error", "dismissError", "t"]);
  const report = useReportExport();
  if (!error) return null;
  return (
    <ModalDialog label={error.text}>
      <div className="flex flex-col gap-[14px]">
        <p className={paragraphClass}>{error.text}</p>
        {error.hint ? <p className="text-[13px] text-ink-soft">{error.hint}</p> : null}
        {error.detail ? (
          <pre className="max-h-[192px] overflow-y-auto rounded border border-line bg-field/80 p-2 font-mono text-[12px] break-all whitespace-pre-wrap">
            {error.detail}
          </pre>
        ) : null}
        <ReportMarkField />
        <DialogButtons>
          <Button onClick={() => void api.openLog().catch(() => {})}>{t("viewLog")}</Button>
          <Button disabled={report.busy} onClick={() => void report.run()}>
            {t("reportExportButton")}
          </Button>
          <Button onClick={dismissError}>{t("gotIt")}</Button>
        </DialogButtons>
      </div>
    </ModalDialog>
  );
}

export function CloseBlockedDialog() {
  const { closeBlocked, optimizer, textureInstall, closeAnyway, keepInstalling, t } = useAppSlice([
    "closeBlocked", "optimizer", "textureInstall", "closeAnyway", "keepInstalling", "t",
  ]);
  if (!closeBlocked) return null;
  const profiling = optimizer.profiling && !textureInstall.active;
  if (!profiling && !textureInstall.active) return null;
  return (
    <ModalDialog label={t(profiling ? "profileCloseTitle" : "texturePackCloseTitle")}>
      <div className="flex flex-col gap-[14px]">
        <h2 className={headingClass}>{t(profiling ? "profileCloseTitle" : "texturePackCloseTitle")}</h2>
        <p className={paragraphClass}>{t(profiling ? "profileCloseText" : "texturePackCloseText")}</p>
        <DialogButtons>
          <Button danger onClick={() => void closeAnyway()}>
            {t("texturePackCloseAnyway")}
          </Button>
          <Button onClick={keepInstalling}>{t(profiling ? "profileCancelKeep" : "texturePackKeep")}</Button>
        </DialogButtons>
      </div>
    </ModalDialog>
  );
}
