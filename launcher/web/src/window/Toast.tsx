// Toast: the short message at the bottom of the window; it fades out when the message is cleared.
import { useAppSlice } from "../state/AppProvider";

export function Toast() {
  const { toast } = useAppSlice(["toast"]);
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
