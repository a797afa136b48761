// The wizard's check-box row and the manner of its introduction lines.
import { Check } from "lucide-react";

export const introClass = "text-[14px] text-ink-soft";

// The wizard's own check-box row: one clickable label, so a click anywhere on it toggles the box.
export function CheckRow(props: {
  title: string; description: string; size?: string; checked: boolean; disabled?: boolean; onChange(checked: boolean): void;
}) {
  return (
    <label
      className="qor-row flex cursor-pointer items-center gap-[14px] px-[14px] py-[10px]"
      aria-disabled={props.disabled ? "true" : undefined}
    >
      <input
        type="checkbox"
        className="peer sr-only"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.checked)}
      />
      <span
        aria-hidden="true"
        className={`flex h-[20px] w-[20px] shrink-0 items-center justify-center rounded-[4px] border-2 peer-focus-visible:ring-2 peer-focus-visible:ring-accent ${props.checked ? "border-accent bg-accent" : "border-ink bg-field"}`}
      >
        {props.checked ? <Check size={14} strokeWidth={3} className="text-white" /> : null}
      </span>
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="text-[14.5px] font-bold text-ink">{props.title}</span>
        <span className="text-[13px] text-ink-soft">{props.description}</span>
      </span>
      {props.size ? <span className="text-[13px] font-semibold text-ink">{props.size}</span> : null}
    </label>
  );
}

