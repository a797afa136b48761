// The wizard's first step: find, type, browse or drop the disc image; convert a CHD; apply a patch.
import { CircleCheck, Disc3, FileCheck, FolderOpen, Languages, Loader2, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { useAppSlice } from "../state/AppProvider";
import { Button, ProgressBar, RedButton, TextField } from "../widgets/widgets";
import { chdText, fileName, isoStatus, jobFraction, percent, predictedPatchOutput } from "./logic";
import { CheckRow, introClass } from "./CheckRow";
import type { WizardModel } from "./useWizard";

const cardClass = "qor-card flex items-center gap-[14px] px-[16px] py-[12px]";

function Line({ tone, children }: { tone: "ok" | "bad" | "plain"; children: string }) {
  const dot = tone === "ok" ? "bg-ok" : tone === "bad" ? "bg-bad" : "bg-ink-muted";
  const text = tone === "bad" ? "text-bad" : "text-ink-soft";
  return (
    <div className="flex min-w-0 items-start gap-[7px]">
      <span className={`mt-[5px] h-[8px] w-[8px] shrink-0 rounded-full ${dot}`} />
      <span className={`text-[13px] ${text}`}>{children}</span>
    </div>
  );
}

// The card of a finished conversion or patch: what the installation now uses.
function ResultCard(props: { icon: LucideIcon; testId: string; title: string; text: string; children?: ReactNode }) {
  const Icon = props.icon;
  return (
    <div className={cardClass} data-testid={props.testId}>
      <Icon size={30} className="shrink-0 text-ok" aria-hidden="true" />
      <div className="flex min-w-0 flex-1 flex-col gap-[2px]">
        <span className="text-[14px] font-bold text-ink">{props.title}</span>
        <span className="text-[13px] text-ink-soft">{props.text}</span>
      </div>
      {props.children}
    </div>
  );
}

export function DiscStep({ w }: { w: WizardModel }) {
  const { t, f, lang } = useAppSlice(["t", "f", "lang"]);
  const status = isoStatus(w.verdict, w.imagePath, w.auto, w.searching);
  const tone = w.verdict.ok ? "ok" : w.imagePath !== "" ? "bad" : "plain";
  const showChdCard = w.chd && (w.verdict.ok || w.chdError !== null);
  const chdLine = w.chdError ? { key: `wizChdError_${w.chdError}`, args: [], bad: true } : chdText(w.plan, w.chdJob, lang);

  let patchLine: { text: string; bad: boolean };
  if (w.patchVerdict) patchLine = { text: t(`wizPatchError_${w.patchVerdict}`), bad: true };
  else if (w.patching) patchLine = { text: f("wizPatchProgress", percent(jobFraction(w.patchJob))), bad: false };
  else if (w.patchPath) patchLine = { text: f("wizPatchWillCreate", predictedPatchOutput(w.patchPath)), bad: false };
  else patchLine = { text: t("wizPatchHint"), bad: false };

  return (
    <div className="flex flex-col gap-[12px]">
      <p className={introClass}>{t("wizStep1Text")}</p>

      <div
        className={`${cardClass} min-h-[104px]`}
        data-testid="iso-card"
        data-drop-hover={w.dropHover ? "true" : undefined}
        style={w.dropHover ? { boxShadow: "0 0 0 3px var(--color-accent)" } : undefined}
      >
        {w.searching && !w.verdict.ok ? (
          <Loader2 size={40} className="shrink-0 animate-spin text-accent" aria-hidden="true" />
        ) : w.verdict.ok ? (
          <span className="flex h-[44px] w-[44px] shrink-0 items-center justify-center rounded-full bg-gold" aria-hidden="true">
            <CircleCheck size={30} className="text-cream" />
          </span>
        ) : (
          <FolderOpen size={40} className={`shrink-0 ${w.imagePath ? "text-bad" : "text-ink-soft"}`} aria-hidden="true" />
        )}
        <div className="flex min-w-0 flex-1 flex-col gap-[6px]">
          <span className="truncate text-[15px] font-bold text-ink" data-testid="iso-name">
            {w.imagePath ? fileName(w.imagePath) : w.searching ? t("wizSearchingIso") : t("wizDragIso")}
          </span>
          {status ? (
            <div data-testid="iso-status">
              <Line tone={tone}>{status.arg !== undefined ? f(status.key, status.arg) : t(status.key)}</Line>
            </div>
          ) : null}
        </div>
        <Button className="px-[16px]" onClick={() => void w.browseIso()}>{t("browse")}</Button>
      </div>

      <TextField
        className="h-[38px]"
        aria-label={t("wizIsoPlaceholder")}
        placeholder={t("wizIsoPlaceholder")}
        value={w.imagePath}
        onChange={(e) => w.typePath(e.target.value)}
      />

      {showChdCard ? (
        <>
          <div className={cardClass} data-testid="chd-card">
            <Disc3 size={30} className="shrink-0 text-gold" aria-hidden="true" />
            <div className="flex min-w-0 flex-1 flex-col gap-[4px]">
              <span className="text-[14px] font-bold text-ink">{t("wizChdTitle")}</span>
              <span className={`text-[13px] ${chdLine.bad || (!w.chdError && w.plan && !w.plan.enoughSpace && !w.plan.existing) ? "text-bad" : "text-ink-soft"}`} data-testid="chd-text">
                {chdLine.args.length > 0 ? f(chdLine.key, ...chdLine.args) : t(chdLine.key)}
              </span>
            </div>
            {w.converting ? (
              <Button className="px-[16px]" onClick={w.cancelChd}>{t("wizChdCancel")}</Button>
            ) : (
              <RedButton disabled={!w.chdConvertible} onClick={w.startChd}>
                {t(w.plan?.existing ? "wizChdUseExisting" : "wizChdConvert")}
              </RedButton>
            )}
          </div>
          {w.converting ? (
            <ProgressBar label={t("wizChdProgressLabel")} fraction={jobFraction(w.chdJob)} />
          ) : (
            <p className="text-[13px] font-semibold text-warn">{t("wizChdPending")}</p>
          )}
        </>
      ) : null}

      {w.chdResult && !w.patchResult ? (
        <ResultCard icon={FileCheck} testId="chd-done" title={f("wizChdDone", fileName(w.chdResult.iso))} text={t("wizChdKept")} />
      ) : null}

      {w.patchResult ? (
        <ResultCard
          icon={Languages} testId="patch-done" title={f("wizPatchDone", fileName(w.patchResult.patched))}
          text={t("wizPatchOriginalKept")}
        >
          <Button className="px-[16px]" onClick={w.useOriginal}>{t("wizPatchUseOriginal")}</Button>
        </ResultCard>
      ) : w.patchOffered || w.patching ? (
        <>
          <div className={w.patching ? "opacity-60" : undefined}>
            <CheckRow
              title={t("wizPatchTitle")} description={t("wizPatchDesc")} checked={w.patchWanted} disabled={w.patching}
              onChange={w.tickPatch}
            />
          </div>
          {w.patchWanted ? (
            <>
              <div className={cardClass} data-testid="patch-card">
                <Languages
                  size={30}
                  className={`shrink-0 ${w.patchPath && !w.patchVerdict ? "text-gold" : "text-ink-soft"}`}
                  aria-hidden="true"
                />
                <div className="flex min-w-0 flex-1 flex-col gap-[4px]">
                  <span className="truncate text-[14px] font-bold text-ink">
                    {w.patchPath ? fileName(w.patchPath) : t("wizPatchNone")}
                  </span>
                  <span className={`text-[13px] ${patchLine.bad ? "text-bad" : "text-ink-soft"}`} data-testid="patch-text">
                    {patchLine.text}
                  </span>
                </div>
                {w.patching ? (
                  <Button className="px-[16px]" onClick={w.cancelPatch}>{t("wizPatchCancel")}</Button>
                ) : (
                  <>
                    <Button className="px-[14px]" onClick={() => void w.choosePatch()}>{t("wizPatchChoose")}</Button>
                    <RedButton disabled={!w.patchApplicable} onClick={w.applyPatch}>{t("wizPatchApply")}</RedButton>
                  </>
                )}
              </div>
              {w.patching ? <ProgressBar label={t("wizPatchProgressLabel")} fraction={jobFraction(w.patchJob)} /> : null}
            </>
          ) : null}
          {w.patchWanted && !w.patching ? (
            <p className="text-[13px] font-semibold text-warn">{t("wizPatchPending")}</p>
          ) : null}
        </>
      ) : null}

      {!w.cpuSupported ? (
        <div role="alert" className="text-[13px] font-semibold text-bad">{t("wizCpuUnsupported")}</div>
      ) : null}
    </div>
  );
}
