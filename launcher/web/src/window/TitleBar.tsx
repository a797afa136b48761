// TitleBar: the window's own title bar (the window has no frame of the system's): emblem and title, the update
// banner in the middle, and the minimize, maximize and close buttons. The empty parts drag the window.
import { Minus, Square, X } from "lucide-react";
import { emblemUrl } from "../images";
import { useAppSlice } from "../state/AppProvider";
import { UpdateBanner } from "./UpdateBanner";

export function TitleBar() {
  const { api, t } = useAppSlice(["api", "t"]);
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
