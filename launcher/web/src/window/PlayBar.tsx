// PlayBar: the title logo, the PLAY plaque and the status chips under the title bar. It tells why PLAY is
// locked and offers the rebuild and the speed profile.
import { Play, Sparkles } from "lucide-react";
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { logoUrl } from "../images";
import { useAppSlice } from "../state/AppProvider";
import { Button, ChipButton, DialogButtons, ModalDialog, ProgressBar, RedButton } from "../widgets/widgets";
import { rebuildProgressText } from "./build";
import { OptimizerDetailsButton } from "./dialogs";

const chipBox =
  "flex items-center gap-[8px] whitespace-nowrap rounded-[6px] border border-line bg-[#eadbb9]/95 px-[12px] py-[4px] text-[12.5px] font-semibold text-ink shadow-[0_1px_3px_rgba(40,20,5,0.35)]";
const headingClass = "qor-text-shadow font-title text-[18px] font-bold text-ink uppercase";
const paragraphClass = "text-[15px] font-medium text-ink";

function Chip({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <div className={chipBox} title={title}>
      {children}
    </div>
  );
}

function ConfirmDialog(props: { title: string; texts: string[]; cancel: string; confirm: string; onCancel(): void; onConfirm(): void }) {
  return (
    <ModalDialog label={props.title}>
      <div className="flex flex-col gap-[14px]">
        <h2 className={headingClass}>{props.title}</h2>
        {props.texts.map((text) => (
          <p key={text} className={paragraphClass}>
            {text}
          </p>
        ))}
        <DialogButtons>
          <Button onClick={props.onCancel}>{props.cancel}</Button>
          <RedButton onClick={props.onConfirm}>{props.confirm}</RedButton>
        </DialogButtons>
      </div>
    </ModalDialog>
  );
}

export function RebuildChip() {
  const { rebuild, optimizer, rebuildBlocker, startRebuild, t, f } = useAppSlice([
    "rebuild", "optimizer", "rebuildBlocker", "startRebuild", "t", "f",
  ]);
  const [legacyOpen, setLegacyOpen] = useState(false);
  if (!rebuild.needed) return null;
  if (optimizer.compiling) {
    const p = optimizer.buildProgress;
    return (
      <Chip>
        <span>{rebuildProgressText(p, f)}</span>
        <ProgressBar label={t("rebuildProgressLabel")} fraction={p} className="w-[110px]" />
        <OptimizerDetailsButton />
      </Chip>
    );
  }
  return (
    <Chip title={rebuildBlocker ? t("rebuildBlocked_" + rebuildBlocker) : undefined}>
      <span>{t(rebuild.legacy ? "rebuildLegacyChip" : "rebuildChip")}</span>
      <ChipButton disabled={rebuildBlocker !== null} onClick={() => (rebuild.legacy ? setLegacyOpen(true) : void startRebuild())}>
        {t("rebuildChipButton")}
      </ChipButton>
      {legacyOpen ? (
        <ConfirmDialog
          title={t("rebuildLegacyTitle")}
          texts={[t("rebuildLegacyText"), t("rebuildLegacySaves")]}
          cancel={t("rebuildLegacyLater")}
          confirm={t("rebuildLegacyButton")}
          onCancel={() => setLegacyOpen(false)}
          onConfirm={() => {
            setLegacyOpen(false);
            void startRebuild();
          }}
        />
      ) : null}
    </Chip>
  );
}

export function InstrumentedChip() {
  const { optimizer, rebuild, rebuildBlocker, startRebuild, t } = useAppSlice([
    "optimizer", "rebuild", "rebuildBlocker", "startRebuild", "t",
  ]);
  if (!optimizer.instrumented || optimizer.profiling || rebuild.needed) return null;
  if (optimizer.compiling) {
    return (
      <Chip title={t("instrumentedDesc")}>
        <span>{t("instrumentedChipBuilding")}</span>
        <ProgressBar label={t("rebuildProgressLabel")} fraction={optimizer.buildProgress} className="w-[110px]" />
        <OptimizerDetailsButton />
      </Chip>
    );
  }
  return (
    <Chip title={t("instrumentedDesc")}>
      <span>{t("instrumentedChip")}</span>
      <ChipButton disabled={rebuildBlocker !== null} onClick={() => void startRebuild()}>
        {t("instrumentedRebuild")}
      </ChipButton>
    </Chip>
  );
}

export function ProfileOfferChip() {
  const {
    optimizer, rebuild, settings, profileOfferDismissed, rebuildBlocker, requestProfile, dismissProfileOffer, t
  } = useAppSlice([
    "optimizer", "rebuild", "settings", "profileOfferDismissed", "rebuildBlocker", "requestProfile",
    "dismissProfileOffer", "t",
  ]);
  if (rebuild.needed || optimizer.instrumented || settings.optimizationDestination === "") return null;
  if (!optimizer.profileSupported || optimizer.profileReady) return null;
  if (optimizer.profiling) {
    return (
      <Chip>
        <span>{t("profileChipRunning")}</span>
        <ProgressBar label={t("profileProgressLabel")} fraction={optimizer.buildProgress} className="w-[110px]" />
      </Chip>
    );
  }
  if (profileOfferDismissed || optimizer.compiling) return null;
  return (
    <Chip title={t("profileOfferDesc")}>
      <span>{t("profileChip")}</span>
      <ChipButton disabled={rebuildBlocker !== null} onClick={requestProfile}>
        {t("profileButton")}
      </ChipButton>
      <button
        type="button"
        className="h-[22px] rounded-[4px] border border-line px-[10px] text-[11px] font-semibold text-ink hover:text-accent"
        onClick={dismissProfileOffer}
      >
        {t("profileLater")}
      </button>
    </Chip>
  );
}

// Sets the label's type smaller until it fits its room.
function fitLabel(el: HTMLElement) {
  for (let i = 0; i < 4 && el.scrollWidth > el.clientWidth; i++) {
    const size = parseFloat(getComputedStyle(el).fontSize);
    el.style.fontSize = `${Math.floor(((size * el.clientWidth) / el.scrollWidth) * 4) / 4}px`;
  }
}

// A label kept on one line: when it is wider than its room, its type is set smaller until it fits (the labels
// differ a lot in length between the states and the two languages). It is measured from a resize observer,
// whose call comes after the web view has laid out its next frame and before it draws it: the frame shows the
// fitted label, and a render does not make the web view lay out the whole page before the render is done
// (on the main window's first render that held the render back by a full layout). Observing anew each time
// the text changes brings one call even when the label's box keeps its size.
function OneLineLabel({ text }: { text: string }) {
  const span = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const el = span.current;
    if (!el) return;
    el.style.fontSize = "";
    if (typeof ResizeObserver === "undefined") {
      fitLabel(el);
      return;
    }
    const observer = new ResizeObserver(() => {
      observer.disconnect();
      fitLabel(el);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [text]);
  return (
    <span ref={span} className="min-w-0 overflow-hidden whitespace-nowrap">
      {text}
    </span>
  );
}

// The plaque's label, state and tooltip; the first matching row decides the label.
export function plaqueState(a: {
  running: boolean; textureBusy: boolean; ready: boolean; profiling: boolean; instrumented: boolean;
}): { label: string; disabled: boolean; tooltip: string | null } {
  const locked = a.profiling || a.instrumented;
  const tooltip = a.ready && locked ? (a.profiling ? "errorProfiling" : "instrumentedDesc") : null;
  const disabled = a.running || a.textureBusy || (a.ready && locked);
  let label: string;
  if (a.running) label = "running";
  else if (a.textureBusy) label = "texturePackPlayBlocked";
  else if (a.ready && a.profiling) label = "playLockedProfile";
  else if (a.ready && a.instrumented) label = "playLockedBuild";
  else if (a.ready) label = "play";
  else label = "wizInstall";
  return { label, disabled, tooltip };
}

export function PlayBar() {
  const {
    status, gameRunning, optimizer, rebuild, textureInstall, settings, play, stop, openWizard, t
  } = useAppSlice([
    "status", "gameRunning", "optimizer", "rebuild", "textureInstall", "settings", "play", "stop", "openWizard", "t",
  ]);
  const [duringRebuild, setDuringRebuild] = useState(false);
  const ready = status?.ready === true;
  const rebuildRunning = rebuild.needed && optimizer.compiling;
  const plaque = plaqueState({
    running: gameRunning, textureBusy: textureInstall.active, ready, profiling: optimizer.profiling,
    instrumented: optimizer.instrumented,
  });
  const keeps = settings.optimizeDuringGame;
  const Icon = ready ? Play : Sparkles;
  return (
    <div className="flex h-[204px] shrink-0 items-stretch justify-between gap-[22px] overflow-hidden pt-[12px] pr-[30px] pb-[8px] pl-[72px]">
      <div className="qor-glow relative flex min-w-0 flex-col justify-center">
        {/* The picture carries its shadow on a margin below the wordmark (make-images.mjs): the box has the
            wordmark's proportions and the margin hangs below it. */}
        <div className="relative aspect-[1081/226] w-[430px] max-w-full">
          <img src={logoUrl} alt="Qor Valen" className="absolute top-0 left-0 w-full" />
        </div>
        <div className="absolute bottom-[6px] left-0 flex items-end gap-[8px]">
          {gameRunning ? (
            <button type="button" className={`${chipBox} hover:text-accent`} onClick={() => void stop()}>
              {t("closeGame")}
            </button>
          ) : null}
          <RebuildChip />
          <InstrumentedChip />
          <ProfileOfferChip />
        </div>
      </div>
      <div className="flex items-end">
        <button
          type="button"
          disabled={plaque.disabled}
          title={plaque.tooltip ? t(plaque.tooltip) : undefined}
          onClick={() => {
            if (!ready) openWizard();
            else if (rebuildRunning) setDuringRebuild(true);
            else void play();
          }}
          data-testid="play-plaque"
          className="qor-plaque mb-[4px] flex h-[72px] w-[300px] items-center justify-center gap-[12px] font-title text-[24px] font-bold tracking-[0.14em] text-cream [--pad:22px]"
        >
          <Icon size={22} className="shrink-0" aria-hidden="true" fill={ready ? "currentColor" : "none"} />
          <OneLineLabel text={t(plaque.label)} />
        </button>
      </div>
      {duringRebuild ? (
        <ConfirmDialog
          title={t("playRebuildTitle")}
          texts={[t(keeps ? "playRebuildKeepsText" : "playRebuildPausesText")]}
          cancel={t("playRebuildWait")}
          confirm={t(keeps ? "playRebuildPlayAnyway" : "playRebuildPlayPause")}
          onCancel={() => setDuringRebuild(false)}
          onConfirm={() => {
            setDuringRebuild(false);
            void play();
          }}
        />
      ) : null}
    </div>
  );
}
