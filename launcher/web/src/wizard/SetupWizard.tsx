// SetupWizard: the modal dialog that takes the player from a disc image to an installed game.
import { Check, Sparkles, Trophy } from "lucide-react";
import { useEffect, useEffectEvent, useRef } from "react";
import { upperCaseFor } from "../catalog/catalog";
import { useAppSlice } from "../state/AppProvider";
import { firstClickOnly } from "../widgets/clicks";
import { Button, ModalDialog, NoticeBox, RedButton, StepDot, TextField, tabbables } from "../widgets/widgets";
import { BuildDetailsButton } from "../window/dialogs";
import { CheckRow, introClass } from "./CheckRow";
import { DiscStep } from "./DiscStep";
import {
  buildToolsMissing, componentsComplete, destinationStatus, fileName, packagesMissing, shownSteps, stageRows,
  summaryComponents,
} from "./logic";
import { stepNumber, type StepName, type WizardStep } from "./machine";
import { useWizard, type WizardModel } from "./useWizard";

type Step<N extends StepName> = Extract<WizardStep, { name: N }>;
const TITLES: Record<StepName, string> = {
  disc: "wizStep1Title", location: "wizStep2Title", components: "wizStep3Title", summary: "wizStep4Title",
  installing: "wizCompiling", success: "wizSuccessTitle", failure: "wizErrorTitle",
};
// The steps of the indicator: the choices before the installation.
const MARKER_LABELS: Record<"disc" | "location" | "components" | "summary", string> = {
  disc: "wizStepIso", location: "wizStepLocal", components: "wizStepComp", summary: "wizStepInstall",
};
const PRIMARY: Partial<Record<StepName, string>> = {
  disc: "wizNext", location: "wizNext", components: "wizNext", summary: "wizInstall", success: "wizOk",
  failure: "wizTryAgain",
};
const isChoiceStep = (step: WizardStep) => Object.hasOwn(MARKER_LABELS, step.name);

// Where the focus goes when a step is shown: its first text field (the player can type or paste at once), else
// its first control, else its heading, so that the keyboard and a screen reader start on the new step.
function focusStep(content: HTMLElement, heading: HTMLElement) {
  const controls = tabbables(content);
  const target = controls.find((el) => el instanceof HTMLInputElement && el.type === "text") ?? controls[0] ?? heading;
  target.focus();
}

function StepIndicator({ w }: { w: WizardModel }) {
  const { t } = useAppSlice(["t"]);
  const steps = shownSteps(w.info);
  const at = steps.findIndex((s) => s === w.step.name);
  return (
    <ol className="flex items-center gap-[8px]" aria-label={t("wizTitle")}>
      {steps.map((s, i) => (
        <li key={s} className="flex items-center gap-[8px]" aria-current={i === at ? "step" : undefined}>
          {i > 0 ? <span className="h-px w-[36px] bg-line" aria-hidden="true" /> : null}
          <span
            className={`flex h-[24px] w-[24px] items-center justify-center rounded-full border-2 text-[12px] font-bold ${i < at ? "border-gold-dark bg-gold text-cream" : i === at ? "border-accent bg-accent text-white" : "border-line text-ink-muted"}`}
          >
            {i < at ? <Check size={13} strokeWidth={3} aria-hidden="true" /> : i + 1}
          </span>
          <span className={`text-[12.5px] ${i === at ? "font-bold text-ink" : "text-ink-soft"}`}>{t(MARKER_LABELS[s])}</span>
        </li>
      ))}
    </ol>
  );
}

function LocationStep({ w }: { w: WizardModel }) {
  const { t, f, lang } = useAppSlice(["t", "f", "lang"]);
  const status = destinationStatus(w.destinationVerdict, lang);
  const env = w.info.environment;
  return (
    <div className="flex flex-col gap-[12px]">
      <p className={introClass}>{t("wizStep2Text")}</p>
      <div className="flex items-center gap-[8px]">
        <TextField
          aria-label={t("wizStepLocal")}
          value={w.destination}
          onChange={(e) => w.changeDestination(e.target.value)}
        />
        <Button className="px-[14px]" onClick={() => void w.browseDestination()}>{t("browse")}</Button>
      </div>
      <div className="flex items-center gap-[7px]" data-testid="destination-status">
        <span className={`h-[8px] w-[8px] shrink-0 rounded-full ${w.destinationVerdict.ok ? "bg-ok" : "bg-bad"}`} />
        <span className={`text-[13px] ${w.destinationVerdict.ok ? "text-ink-soft" : "text-bad"}`}>
          {status.arg !== undefined ? f(status.key, status.arg) : t(status.key)}
        </span>
      </div>
      <p className="text-[13px] text-ink-soft">{t("wizStep2Hint")}</p>
      <div className="qor-card flex flex-col">
        <CheckRow
          title={t("wizRamLimit4")} description={t("wizRamLimit4Desc")} size="4 GB" checked={w.memoryLimit === 4}
          onChange={(on) => on && w.chooseMemoryLimit(4)}
        />
        <CheckRow
          title={t("wizRamLimit8")} description={t("wizRamLimit8Desc")} size="8 GB" checked={w.memoryLimit === 8}
          onChange={(on) => on && w.chooseMemoryLimit(8)}
        />
      </div>
      {env.kitMissing.length > 0 ? (
        <div role="alert" className="text-[13px] font-semibold text-bad">{f("failureKitMissing", env.kitMissing.join(", "))}</div>
      ) : !env.installer ? (
        <div role="alert" className="text-[13px] font-semibold text-bad">{t("wizNoInstaller")}</div>
      ) : null}
    </div>
  );
}

function ComponentsStep({ w }: { w: WizardModel }) {
  const { t, f } = useAppSlice(["t", "f"]);
  const env = w.info.environment;
  if (packagesMissing(w.info)) {
    return (
      <div className="flex flex-col gap-[12px]">
        <p className={introClass}>{t("wizLinuxMissingDesc")}</p>
        <p className="text-[13px] font-semibold text-bad">{f("wizLinuxMissingList", env.missing.join(", "))}</p>
        {env.installCommand ? (
          <div className="qor-card flex items-center gap-[10px] p-[12px]">
            <code className="min-w-0 flex-1 font-mono text-[12.5px] break-all text-ink select-text">{env.installCommand}</code>
            <Button
              className="px-[14px]"
              onClick={() => void navigator.clipboard?.writeText(env.installCommand).catch(() => {})}
            >
              {t("wizLinuxCopy")}
            </Button>
          </div>
        ) : (
          <p className="text-[13px] text-ink-soft">{t("wizLinuxUnknown")}</p>
        )}
        <div>
          <Button className="px-[14px]" disabled={w.checkingAgain} onClick={() => void w.checkAgain()}>
            {t("wizLinuxCheckAgain")}
          </Button>
        </div>
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-[12px]">
      <p className={introClass}>{t("wizComponentsDesc")}</p>
      <div className="qor-card flex flex-col">
        {buildToolsMissing(w.info) ? (
          <CheckRow
            title={t("wizCompVs")} description={t("wizCompVsDesc")} size="~6 GB" checked={w.components.tools}
            onChange={(tools) => w.changeComponents({ tools })}
          />
        ) : null}
        {!env.git ? (
          <CheckRow
            title={t("wizCompGit")} description={t("wizCompGitDesc")} size="~50 MB" checked={w.components.git}
            onChange={(git) => w.changeComponents({ git })}
          />
        ) : null}
      </div>
      {!componentsComplete(w.info, w.components) ? <NoticeBox tone="warn">{t("wizComponentRequired")}</NoticeBox> : null}
    </div>
  );
}

function SummaryStep({ w }: { w: WizardModel }) {
  const { t } = useAppSlice(["t"]);
  const comps = summaryComponents(w.info, w.components).map(t);
  const rows: [string, string][] = [
    ["wizSummaryIso", fileName(w.imagePath)],
    ["wizSummaryLocal", w.destination],
    ["wizSummaryComp", comps.length > 0 ? comps.join(", ") : t("wizNone")],
    ["wizSummarySpace", t("wizSummarySpaceVal")],
    ["wizSummaryTime", t("wizSummaryTimeVal")],
    ["wizSummaryRam", `${w.memoryLimit} GB`],
  ];
  return (
    <div className="flex flex-col gap-[12px]">
      <p className={introClass}>{t("wizSummaryText")}</p>
      <dl className="qor-card grid grid-cols-[auto_1fr] gap-x-[18px] gap-y-[8px] p-[14px]">
        {rows.map(([label, value]) => (
          <div key={label} className="contents">
            <dt className="text-[13px] font-semibold text-ink-soft">{t(label)}</dt>
            <dd className="min-w-0 text-[13.5px] font-bold break-all text-ink" data-summary={label}>{value}</dd>
          </div>
        ))}
      </dl>
      {!w.info.hasManifest ? <NoticeBox tone="warn">{t("wizOptimizationNotice")}</NoticeBox> : null}
      {w.summaryNotice ? <NoticeBox tone="warn">{t(w.summaryNotice)}</NoticeBox> : null}
    </div>
  );
}

function CompilingStep({ w, run }: { w: WizardModel; run: Step<"installing"> }) {
  const { api, t, f, duration } = useAppSlice(["api", "t", "f", "duration"]);
  const shown = Math.round(run.overall * 100);
  const current = Math.max(0, run.stage);
  const rows = stageRows(w.info.hasManifest);
  return (
    <div className="flex flex-col gap-[12px]">
      <p className={introClass}>{t("wizCompilingText")}</p>
      <div className="flex items-center gap-[10px]">
        <span className="text-[16px] font-bold text-ink" data-testid="install-percent">{`${shown} %`}</span>
        <span className="flex-1" />
        <span className="text-[13px] text-ink-soft">{f("wizTimeElapsed", duration(run.elapsed))}</span>
        {w.activity.startedAtMs > 0 ? (
          <BuildDetailsButton activity={w.activity} onOpenLog={() => void api.openInstallLog().catch(() => {})} />
        ) : null}
      </div>
      <div
        className="qor-track h-[14px] overflow-hidden"
        role="progressbar"
        aria-label={t("wizCompiling")}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={shown}
      >
        <div
          className="qor-track-fill h-full transition-[width] duration-300 ease-out"
          style={{ width: `max(10px, ${run.overall * 100}%)` }}
        />
      </div>
      <ol className="flex flex-col gap-[6px]" aria-label={t("wizCompiling")}>
        {Array.from({ length: rows }, (_, i) => (
          <li
            key={i}
            className={`flex items-center gap-[10px] text-[13.5px] ${i === current ? "font-bold text-ink" : i < current ? "text-ink" : "text-ink-muted"}`}
            aria-current={i === current ? "step" : undefined}
          >
            <StepDot done={i < current} current={i === current} size={18} />
            {t(`wizStage${i}`)}
          </li>
        ))}
      </ol>
      {current >= 6 ? <NoticeBox tone="warn">{t("wizOptimizationNotice")}</NoticeBox> : null}
      {run.confirmingCancel ? <NoticeBox tone="warn">{t("wizConfirmCancel")}</NoticeBox> : null}
    </div>
  );
}

function SuccessStep({ result }: { result: Step<"success"> }) {
  const { t, f, duration } = useAppSlice(["t", "f", "duration"]);
  return (
    <div className="flex flex-col items-center gap-[14px] pt-[20px] text-center">
      <span className="flex h-[96px] w-[96px] items-center justify-center rounded-full bg-gold shadow-lg" aria-hidden="true">
        <Check size={60} strokeWidth={3} className="text-cream" />
      </span>
      <p className="text-[15px] font-semibold text-ink">{t("wizSuccessText")}</p>
      <p className="text-[13px] text-ink-soft">{f("wizTimeElapsed", duration(result.elapsed))}</p>
    </div>
  );
}

function ErrorStep({ failure }: { failure: Step<"failure"> }) {
  const { t } = useAppSlice(["t"]);
  return (
    <div className="flex flex-col gap-[12px]">
      <p className={introClass}>{t("wizErrorText")}</p>
      {failure.failureKey ? (
        <p className="text-[14px] font-bold text-bad" data-testid="failure-text">{t(failure.failureKey)}</p>
      ) : null}
      <pre
        className="max-h-[190px] overflow-auto rounded-[5px] border border-line bg-field/80 p-[10px] font-mono text-[12px] break-words whitespace-pre-wrap text-ink"
        data-testid="error-text"
      >
        {failure.message}
      </pre>
      <p className="text-[13px] text-ink-soft">{t("wizErrorHint")}</p>
    </div>
  );
}

function ButtonRow({ w }: { w: WizardModel }) {
  const { api, t, lang } = useAppSlice(["api", "t", "lang"]);
  const s = w.step;
  const primary = PRIMARY[s.name];
  const confirming = s.name === "installing" && s.confirmingCancel;
  return (
    <div className="flex items-center gap-[10px] pt-[14px]">
      {isChoiceStep(s) || s.name === "failure" ? <Button className="px-[16px]" onClick={w.close}>{t("wizCancel")}</Button> : null}
      {s.name === "failure" ? (
        <Button className="px-[16px]" onClick={() => void api.openInstallLog().catch(() => {})}>{t("wizViewLog")}</Button>
      ) : null}
      <span className="flex-1" />
      {isChoiceStep(s) && s.name !== "disc" ? <Button className="px-[16px]" onClick={firstClickOnly(w.back)}>{t("wizBack")}</Button> : null}
      {s.name === "installing" && !confirming ? (
        <Button className="px-[16px]" onClick={firstClickOnly(() => w.confirmCancel(true))}>{t("wizCancelInstallation")}</Button>
      ) : null}
      {confirming ? (
        <>
          <Button className="px-[16px]" onClick={firstClickOnly(() => w.confirmCancel(false))}>{t("wizKeepInstalling")}</Button>
          <Button danger className="px-[16px]" onClick={firstClickOnly(w.cancelInstall)}>{t("wizYesCancel")}</Button>
        </>
      ) : null}
      {primary ? (
        <RedButton disabled={!w.primaryEnabled} onClick={firstClickOnly(w.forward)}>{upperCaseFor(lang, t(primary))}</RedButton>
      ) : null}
    </div>
  );
}

export function SetupWizard() {
  const { t, lang } = useAppSlice(["t", "lang"]);
  const w = useWizard();
  const step = w.step;
  // Enter anywhere but on a button acts as the primary button (the installing step has none). A held key's
  // repeats do not: one press moves one step, never on to the installation.
  const onKey = useEffectEvent((e: KeyboardEvent) => {
    if (e.key !== "Enter" || step.name === "installing") return;
    if (e.repeat) {
      e.preventDefault();
      return;
    }
    const target = e.target as HTMLElement | null;
    if (target?.closest?.("button")) return;
    e.preventDefault();
    w.forward();
  });
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onKey(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, []);
  const content = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => focusStep(content.current!, heading.current!), [step.name]);
  const Icon = step.name === "success" ? Trophy : Sparkles;
  return (
    <ModalDialog width={720} label={t("wizTitle")}>
      <div className="flex flex-col gap-[14px]" data-wizard-step={stepNumber(step)}>
        <header className="flex items-center gap-[12px]">
          <Icon size={26} aria-hidden="true" className={step.name === "failure" ? "text-bad" : "text-gold"} />
          <h2 ref={heading} tabIndex={-1} className="outline-none qor-text-shadow font-title text-[20px] font-bold text-ink">{upperCaseFor(lang, t(TITLES[step.name]))}</h2>
        </header>
        {isChoiceStep(step) ? <StepIndicator w={w} /> : null}
        <div ref={content} className="min-h-[330px]">
          {step.name === "disc" ? <DiscStep w={w} /> : null}
          {step.name === "location" ? <LocationStep w={w} /> : null}
          {step.name === "components" ? <ComponentsStep w={w} /> : null}
          {step.name === "summary" ? <SummaryStep w={w} /> : null}
          {step.name === "installing" ? <CompilingStep w={w} run={step} /> : null}
          {step.name === "success" ? <SuccessStep result={step} /> : null}
          {step.name === "failure" ? <ErrorStep failure={step} /> : null}
        </div>
        <ButtonRow w={w} />
      </div>
    </ModalDialog>
  );
}
