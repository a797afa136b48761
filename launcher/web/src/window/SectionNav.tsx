// SectionNav: the column of section buttons beside the current section. While a texture pack installs, only the
// current section can be chosen.
import {
  Gamepad2, Gauge, Layers, Monitor, FolderOpen, Save, Sparkles, SlidersHorizontal, Trophy, type LucideIcon,
} from "lucide-react";
import { useAppSlice } from "../state/AppProvider";
import { Frame } from "./Frame";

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

export function SectionNav({ current, onSelect }: { current: SectionId; onSelect(id: SectionId): void }) {
  const { t, textureInstall } = useAppSlice(["t", "textureInstall"]);
  const locked = textureInstall.active;
  return (
    <nav aria-label={t("navSections")} className="relative w-[252px] shrink-0">
      <div className="qor-fill qor-fill-fade" />
      <Frame />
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
