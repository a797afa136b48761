// The loading screen: shown until the Backend, the start-up facts and the settings are known. Its language
// comes from the web view, since the settings are not loaded yet.
import { lookupText, splashLocale, upperCaseFor } from "../catalog/catalog";
import { emblemUrl } from "../images";

export function BootSplash() {
  const locale = splashLocale();
  return (
    <div
      data-qor-drag-region
      role="status"
      aria-live="polite"
      className="flex h-full flex-col items-center justify-center gap-[20px] bg-[#1a110b]"
    >
      <img src={emblemUrl} width={56} height={56} alt="" className="pointer-events-none h-[56px] w-[56px]" />
      <div className="h-[36px] w-[36px] animate-spin rounded-full border-[3px] border-[#5a3d22] border-t-[#e0b25c]" />
      <div className="font-title text-[15px] font-bold tracking-[0.18em] text-[#e7d6b4]">
        {upperCaseFor(locale, lookupText(locale, "bootLoading"))}
      </div>
    </div>
  );
}
