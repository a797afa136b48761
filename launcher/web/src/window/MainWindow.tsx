// MainWindow: the launcher's whole visible interface. Title bar, play bar, section navigation and the current
// section, with the toast line and the window-wide dialogs on top.
import {
  Gamepad2, Gauge, Layers, Minus, Monitor, FolderOpen, Save, Sparkles, SlidersHorizontal, Square, Trophy, X,
  type LucideIcon,
} from "lucide-react";
import { memo, useState, type ComponentType } from "react";
import { upperCaseFor } from "../catalog/catalog";
import { emblemUrl } from "../images";
import { PlayBar } from "./PlayBar";
import { useApp } from "../state/AppProvider";
import { SetupWizard } from "../wizard/SetupWizard";
import { CloseBlockedDialog, ErrorDialog, ProfileConfirmDialog, ProfileOverlay } from "./dialogs";
import { UpdateBanner } from "./UpdateBanner";
import { CheatsSection } from "../sections/CheatsSection";
import { FilesSection } from "../sections/FilesSection";
import { GraphicsSection } from "../sections/GraphicsSection";
import { ControlsSection } from "../sections/ControlsSection";
import { OtherSection } from "../sections/OtherSection";
import { PerformanceSection } from "../sections/PerformanceSection";
import { RetroSection } from "../sections/RetroSection";
import { SavesSection } from "../sections/SavesSection";
import { TexturesSection } from "../sections/TexturesSection";

export type SectionId = "graphics" | "textures" | "performance" | "files" | "saves" | "controls" | "cheats" | "other" | "retro";
export const SECTION_LIST: { id: SectionId; nameKey: string; icon: LucideIcon }[] = [
  { id: "graphics", nameKey: "tabGraphics", icon: Monitor },
  { id: "textures", nameKey: "tabTextures", icon: Layers },
  { id: "performance", nameKey: "tabPerformance", icon: Gauge },
  { id: "files", nameKey: "tabFiles", icon: FolderOpen },
  { id: "saves", nameKey: "tabSaves", icon: Save },
  { id: "controls", nameKey: "tabControls", icon: Gamepad2 },
  { id: "cheats", nameKey: "tabCheats", icon: Sparkles },
  { id: "other", nameKey: "tabOther", icon: SlidersHorizontal },
  { id: "retro", nameKey: "tabRetroAchievements", icon: Trophy },
];

// Each page takes only the state it names (useAppSlice), so the window drawing again does not draw the page.
export const SECTION_PAGES: Record<SectionId, ComponentType> = {
  graphics: memo(GraphicsSection), textures: memo(TexturesSection), performance: memo(PerformanceSection),
  files: memo(FilesSection), saves: memo(SavesSection), controls: memo(ControlsSection), cheats: memo(CheatsSection),
  other: memo(OtherSection), retro: memo(RetroSection),
};

export function TitleBar() {
  const { api, t } = useApp();
  const buttons = [
    { key: "minimize", icon: <Minus size={16} />, hover: "hover:bg-white/10", action: () => api.minimize() },
    { key: "maximize", icon: <Square size={12} />, hover: "hover:bg-white/10", action: () => api.toggleMaximize() },
    { key: "close", icon: <X size={16} />, hover: "hover:bg-[#a3190f]", action: () => api.close() },
  ];
  return (
    <div
      data-qor-drag-region
      className="relative z-60 flex h-[34px] shrink-0 items-stretch border-b border-[#5a3d22] bg-gradient-to-r from-[#17100b]/90 via-[#2c1d12]/80 to-[#3a1d14]/70"
    >
      <div data-qor-drag-region className="flex items-center gap-[10px] pl-[12px]">
        <img src={emblemUrl} width={22} height={22} alt="" className="pointer-events-none h-[22px] w-[22px]" />
        <span data-qor-drag-region className="text-[11px] font-semibold tracking-[0.18em] text-[#d9c6a3]">
          QOR VALEN (2005)
        </span>
      </div>
      <div data-qor-drag-region className="flex min-w-0 flex-1 items-center justify-center px-[16px]">
        <UpdateBanner />
      </div>
      <div className="flex">
        {buttons.map((b) => (
          <button
            key={b.key}
            type="button"
            title={t(b.key)}
            aria-label={t(b.key)}
            onClick={() => void b.action().catch(() => {})}
            className={`flex h-full w-[46px] items-center justify-center text-[#e7d6b4] transition-colors ${b.hover}`}
          >
            {b.icon}
          </button>
        ))}
      </div>
    </div>
  );
}

export function SectionNav({ current, onSelect }: { current: SectionId; onSelect(id: SectionId): void }) {
  const { t, textureInstall } = useApp();
  const locked = textureInstall.active;
  return (
    <nav aria-label={t("navSections")} className="relative w-[252px] shrink-0">
      <div className="qor-fill qor-fill-fade" />
      <div className="qor-frame" />
      {/* The buttons stop at the frame's inner edge: in a short window they give up some of their height. */}
      <div className="relative flex h-full flex-col gap-[4px] px-[14px] pt-[26px] pb-[32px]">
        {SECTION_LIST.map((s) => {
          const isCurrent = s.id === current;
          const disabled = locked && !isCurrent;
          const Icon = s.icon;
          return (
            <button
              key={s.id}
              type="button"
              disabled={disabled}
              aria-current={isCurrent ? "page" : undefined}
              title={disabled ? t("texturePackLocked") : t(s.nameKey)}
              onClick={() => onSelect(s.id)}
              className={[
                "flex h-[46px] min-h-[34px] items-center gap-[12px] rounded-[5px] pl-[30px] text-[16px] font-semibold",
                isCurrent ? "qor-plaque text-cream [--pad:4px]" : "text-ink hover:bg-[#6f4a22]/15",
                disabled ? "cursor-not-allowed opacity-40" : "",
              ].join(" ")}
            >
              <Icon size={22} strokeWidth={1.7} className={isCurrent ? "text-cream" : ""} aria-hidden="true" />
              <span className="truncate">{t(s.nameKey)}</span>
            </button>
          );
        })}
      </div>
    </nav>
  );
}

export function Toast() {
  const { toast } = useApp();
  return (
    <div
      role="status"
      aria-live="polite"
      className={`pointer-events-none fixed bottom-[30px] left-1/2 z-20 -translate-x-1/2 rounded-full border-2 border-gold bg-[#241710]/95 px-[22px] py-[10px] text-[14px] font-semibold text-cream shadow-2xl transition-opacity duration-300 ${toast ? "opacity-100" : "opacity-0"}`}
    >
      {toast}
    </div>
  );
}


export function MainWindow() {
  const { t, lang, wizardOpen } = useApp();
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
