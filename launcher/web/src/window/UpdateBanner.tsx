// UpdateBanner: the launcher's update status in the middle of the title bar.
import { useAppSlice } from "../state/AppProvider";
import { ChipButton } from "../widgets/widgets";

// The main text (the version, the progress) never gives way; a note is cut first when the bar is short.
const mainText = "shrink-0 whitespace-nowrap text-[11px] font-semibold tracking-[0.04em] text-[#e7d6b4]";
const noteText = "truncate text-[11px] tracking-[0.04em] text-[#b9a27a]";

export function UpdateBanner() {
  const { update, updateBlocker, installUpdate, openUpdatePage, t, f } = useAppSlice([
    "update", "updateBlocker", "installUpdate", "openUpdatePage", "t", "f",
  ]);
  const { phase, mode } = update;
  if (phase === "downloading" || phase === "installing") {
    const installing = phase === "installing";
    const known = update.total > 0;
    const percent = installing ? 100 : known ? Math.min(100, Math.floor((update.done / update.total) * 100)) : 0;
    const text = installing ? t("updateInstalling") : known ? f("updateDownloading", percent) : t("updateDownloadingUnknown");
    const determinate = known || installing;
    return (
      <div role="status" title={text} className="flex min-w-0 items-center gap-[12px]">
        <span className={mainText}>{text}</span>
        <div
          role="progressbar"
          aria-label={t("updateProgress")}
          aria-valuemin={determinate ? 0 : undefined}
          aria-valuemax={determinate ? 100 : undefined}
          aria-valuenow={determinate ? percent : undefined}
          className="h-[6px] w-[150px] shrink-0 overflow-hidden rounded-full bg-[#140b06]/70"
        >
          {determinate ? (
            <div className="h-full bg-crimson" style={{ width: `${percent}%` }} />
          ) : (
            <div className="h-full w-1/3 animate-pulse bg-crimson" />
          )}
        </div>
      </div>
    );
  }
  if (phase !== "available" && phase !== "error") return null;
  const blockedNote = updateBlocker ? t("updateBlocked_" + updateBlocker) : "";
  if (mode === "automatic") {
    const failed = phase === "error";
    const text = failed ? f("updateFailed", update.version) : f("updateAvailable", update.version);
    return (
      <div role="status" title={failed ? update.error : blockedNote || undefined} className="flex min-w-0 items-center gap-[12px]">
        <span className={failed ? "shrink-0 whitespace-nowrap text-[11px] font-semibold tracking-[0.04em] text-[#f0b4a8]" : mainText}>{text}</span>
        {failed ? (
          <>
            <ChipButton disabled={updateBlocker !== null} onClick={() => void installUpdate()}>
              {t("updateRetry")}
            </ChipButton>
            {blockedNote ? <span className={noteText}>{blockedNote}</span> : null}
          </>
        ) : (
          <>
            {blockedNote ? <span className={noteText}>{blockedNote}</span> : null}
            <ChipButton disabled={updateBlocker !== null} onClick={() => void installUpdate()}>
              {t("updateButton")}
            </ChipButton>
          </>
        )}
      </div>
    );
  }
  const available = f("updateAvailable", update.version);
  const note = t(mode === "portable" ? "updatePortableNote" : "updateManualNote");
  return (
    <div role="status" title={`${available}. ${note}`} className="flex min-w-0 items-center gap-[12px]">
      <span className={mainText}>{available}</span>
      <span className={noteText}>{note}</span>
      <ChipButton onClick={() => void openUpdatePage()}>
        {t("updateOpenPage")}
      </ChipButton>
    </div>
  );
}
