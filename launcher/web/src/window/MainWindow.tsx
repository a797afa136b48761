// MainWindow: the launcher's whole visible interface. Title bar, play bar, section navigation and the current
// section, with the toast line and the window-wide dialogs on top.
import { memo, useState, type ComponentType } from "react";
import { upperCaseFor } from "../catalog/catalog";
import { PlayBar } from "./PlayBar";
import { useAppSlice } from "../state/AppProvider";
import { deferred } from "../state/deferred";
import { CloseBlockedDialog, ErrorDialog, ProfileConfirmDialog, ProfileOverlay } from "./dialogs";
import { SECTION_LIST, SectionNav, type SectionId } from "./SectionNav";
import { TitleBar } from "./TitleBar";
import { Toast } from "./Toast";
import { Frame } from "./Frame";
import { GraphicsSection } from "../sections/GraphicsSection";

// The first section comes with the window; the others and the setup wizard are one chunk of their own, loaded
// right after the first frame (loadLaterParts).
const later = () => import("./laterParts");
const LATER_PARTS = {
  textures: deferred(() => later().then((m) => m.TexturesSection)),
  performance: deferred(() => later().then((m) => m.PerformanceSection)),
  files: deferred(() => later().then((m) => m.FilesSection)),
  saves: deferred(() => later().then((m) => m.SavesSection)),
  controls: deferred(() => later().then((m) => m.ControlsSection)),
  cheats: deferred(() => later().then((m) => m.CheatsSection)),
  other: deferred(() => later().then((m) => m.OtherSection)),
  retro: deferred(() => later().then((m) => m.RetroSection)),
  wizard: deferred(() => later().then((m) => m.SetupWizard)),
};
const SetupWizard = LATER_PARTS.wizard.Component;

export function loadLaterParts(): Promise<unknown> {
  return Promise.all(Object.values(LATER_PARTS).map((part) => part.load()));
}

// Each page takes only the state it names (useAppSlice), so the window drawing again does not draw the page.
export const SECTION_PAGES: Record<SectionId, ComponentType> = {
  graphics: memo(GraphicsSection), textures: memo(LATER_PARTS.textures.Component),
  performance: memo(LATER_PARTS.performance.Component), files: memo(LATER_PARTS.files.Component),
  saves: memo(LATER_PARTS.saves.Component), controls: memo(LATER_PARTS.controls.Component),
  cheats: memo(LATER_PARTS.cheats.Component), other: memo(LATER_PARTS.other.Component),
  retro: memo(LATER_PARTS.retro.Component),
};

export function MainWindow() {
  const { t, lang, wizardOpen } = useAppSlice(["t", "lang", "wizardOpen"]);
  const [current, setCurrent] = useState<SectionId>("graphics");
  const section = SECTION_LIST.find((s) => s.id === current)!;
  const Icon = section.icon;
  const Page = SECTION_PAGES[current];
  return (
    <div className="qor-window flex h-full flex-col" data-section={current}>
      <TitleBar />
      <div className="flex min-h-0 flex-1 flex-col">
        <PlayBar />
        <div className="mx-[10px] mb-[10px] flex min-h-0 flex-1 gap-[10px]">
          <SectionNav current={current} onSelect={setCurrent} />
          <section className="relative flex min-w-0 flex-1 flex-col" aria-label={t(section.nameKey)}>
            <div className="qor-fill" />
            <Frame />
            <div className="relative flex min-h-0 flex-1 flex-col gap-[8px] pt-[34px] pr-[19px] pb-[24px] pl-[34px]">
              <header className="mr-[15px] flex items-center gap-[12px]">
                <Icon size={30} strokeWidth={1.6} aria-hidden="true" />
                <h1 className="qor-text-shadow font-title text-[28px] font-bold text-ink uppercase">{t(section.nameKey)}</h1>
                <span className="flex-1" />
                <span className="text-[10.5px] font-semibold tracking-[0.16em] text-ink-soft">
                  {upperCaseFor(lang, t("settingsSubtitle"))}
                </span>
              </header>
              <div className="qor-rule mr-[15px]" />
              {/* Each section has a scroll box of its own, so it opens at its top, not where the last one was left. */}
              <div key={current} className="min-h-0 flex-1 overflow-y-scroll pr-[6px]" data-section-body={current}>
                <Page />
              </div>
            </div>
          </section>
        </div>
      </div>
      <Toast />
      <ProfileOverlay />
      <ProfileConfirmDialog />
      <ErrorDialog />
      <CloseBlockedDialog />
      {wizardOpen ? <SetupWizard /> : null}
    </div>
  );
}
