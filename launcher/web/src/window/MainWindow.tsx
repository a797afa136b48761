// MainWindow: the launcher's whole visible interface. Title bar, play bar, section navigation and the current
// section, with the toast line and the window-wide dialogs on top.
import { memo, useState, type ComponentType } from "react";
import { upperCaseFor } from "../catalog/catalog";
import { PlayBar } from "./PlayBar";
import { useAppSlice } from "../state/AppProvider";
import { SetupWizard } from "../wizard/SetupWizard";
import { CloseBlockedDialog, ErrorDialog, ProfileConfirmDialog, ProfileOverlay } from "./dialogs";
import { SECTION_LIST, SectionNav, type SectionId } from "./SectionNav";
import { TitleBar } from "./TitleBar";
import { Toast } from "./Toast";
import { CheatsSection } from "../sections/CheatsSection";
import { FilesSection } from "../sections/FilesSection";
import { GraphicsSection } from "../sections/GraphicsSection";
import { ControlsSection } from "../sections/ControlsSection";
import { OtherSection } from "../sections/OtherSection";
import { PerformanceSection } from "../sections/PerformanceSection";
import { RetroSection } from "../sections/RetroSection";
import { SavesSection } from "../sections/SavesSection";
import { TexturesSection } from "../sections/TexturesSection";

// Each page takes only the state it names (useAppSlice), so the window drawing again does not draw the page.
export const SECTION_PAGES: Record<SectionId, ComponentType> = {
  graphics: memo(GraphicsSection), textures: memo(TexturesSection), performance: memo(PerformanceSection),
  files: memo(FilesSection), saves: memo(SavesSection), controls: memo(ControlsSection), cheats: memo(CheatsSection),
  other: memo(OtherSection), retro: memo(RetroSection),
};

export function MainWindow() {
  const { t, lang, wizardOpen } = useAppSlice(["t", "lang", "wizardOpen"]);
  const [current, setCurrent] = useState<SectionId>("graphics");
  const section = SECTION_LIST.find((s) => s.id === current)!;
  const Icon = section.icon;
  const Page = SECTION_PAGES[current];
  return (
    <div className="qor-window flex h-full flex-col" data-section={current}>
      <div aria-hidden="true" className="pointer-events-none fixed top-0 left-0 opacity-[0.01]">
        <div className="qor-panel h-[64px] w-[64px]" />
        <div className="qor-button-red h-[24px] w-[24px]" />
      </div>
      <TitleBar />
      <div className="flex min-h-0 flex-1 flex-col">
        <PlayBar />
        <div className="mx-[10px] mb-[10px] flex min-h-0 flex-1 gap-[10px]">
          <SectionNav current={current} onSelect={setCurrent} />
          <section className="relative flex min-w-0 flex-1 flex-col" aria-label={t(section.nameKey)}>
            <div className="qor-fill" />
            <div className="qor-frame" />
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
              <div className="min-h-0 flex-1 overflow-y-scroll pr-[6px]" data-section-body={current}>
                <Page key={current} />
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
