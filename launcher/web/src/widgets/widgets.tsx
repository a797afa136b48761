// The shared widgets every section, dialog and the setup wizard are built from.
import {
  ArrowDown, ArrowLeft, ArrowRight, ArrowUp, Check, ChevronDown, Circle, Delete, Diamond, Lock, Minus, Square,
  Triangle, X,
} from "lucide-react";
import {
  Fragment, useEffect, useId, useRef, useState, type ButtonHTMLAttributes, type InputHTMLAttributes, type KeyboardEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import type { FileFilter } from "../backend/types";
import { useAppSlice } from "../state/AppProvider";
import { errorText } from "../state/errors";
import { useRowDrawn } from "./belowFold";

const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(" ");

// ---- GlyphText: pad-button glyphs drawn as icons, everything else as text nodes (never markup).
const GLYPHS: Record<string, typeof X> = {
  "✕": X, "○": Circle, "□": Square, "△": Triangle, "↑": ArrowUp, "↓": ArrowDown, "←": ArrowLeft, "→": ArrowRight,
  "⌫": Delete, "—": Minus,
};
const GLYPH_SPLIT = /([✕○□△↑↓←→⌫—])/u;

export function GlyphText({ text, size = 14 }: { text: string; size?: number }) {
  const value = String(text ?? "");
  if (!GLYPH_SPLIT.test(value)) return <>{value}</>;
  const pieces = value.split(GLYPH_SPLIT).filter((p) => p !== "");
  // Text and icons are the flex items themselves (the character kept for screen readers is out of the flow):
  // a page full of key labels draws fewer boxes.
  return (
    <span className="inline-flex items-center gap-[3px]">
      {pieces.map((piece, i) => {
        const Icon = GLYPHS[piece];
        if (!Icon) return piece;
        return (
          <Fragment key={i}>
            <Icon size={size} strokeWidth={2.6} aria-hidden="true" data-glyph={piece} />
            <span className="sr-only">{piece}</span>
          </Fragment>
        );
      })}
    </span>
  );
}

// ---- SettingRow
export function SettingRow(props: {
  title: string; description?: string; icon?: typeof Diamond; disabled?: boolean; hidden?: boolean;
  controlWidth?: number; children?: ReactNode;
}) {
  const { title, description, icon, disabled = false, hidden = false, controlWidth = 270, children } = props;
  const drawn = useRowDrawn();
  if (hidden) return null;
  const Icon = disabled ? Lock : (icon ?? Diamond);
  // A row not drawn yet keeps its boxes' widths and its texts, hidden: its height is the one the row will have.
  return (
    <div
      className={cx("flex min-h-[64px] items-center gap-[14px] pt-[10px] pr-[18px] pb-[10px] pl-[22px]", drawn && "qor-row")}
      aria-disabled={disabled ? "true" : undefined}
    >
      {drawn ? (
        <Icon size={22} strokeWidth={1.6} className="shrink-0 text-ink-soft" aria-hidden="true" />
      ) : (
        <span className="w-[22px] shrink-0" />
      )}
      <div className={cx("flex min-w-0 flex-1 flex-col", !drawn && "invisible")}>
        <div className="qor-text-shadow text-[14.5px] leading-tight font-bold text-ink">
          <GlyphText text={title} />
        </div>
        {description ? <div className="mt-[2px] text-[13px] leading-[1.25] font-medium text-[#47321f]">{description}</div> : null}
      </div>
      {children !== undefined ? (
        <div className="flex shrink-0 justify-end" style={{ width: controlWidth }}>
          {drawn ? children : null}
        </div>
      ) : null}
    </div>
  );
}

// ---- ToggleSwitch
export function ToggleSwitch(props: { checked: boolean; onChange(value: boolean): void; label: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.checked}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.checked)}
      className={cx("qor-switch h-[27px] w-[58px]", props.disabled && "cursor-not-allowed opacity-40")}
    />
  );
}

// ---- SelectBox
export type SelectOption<V> = { value: V; text: string; detail?: string; disabled?: boolean };

export function SelectBox<V>(props: {
  options: SelectOption<V>[]; value: V; onChange(value: V): void; disabled?: boolean; label: string;
}) {
  const { options, value, onChange, disabled, label } = props;
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const root = useRef<HTMLDivElement>(null);
  const listId = useId();
  const selected = options.findIndex((o) => o.value === value);

  useEffect(() => {
    if (!open) return;
    const press = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", press);
    return () => document.removeEventListener("mousedown", press);
  }, [open]);

  const choose = (i: number) => {
    const o = options[i];
    if (!o || o.disabled) return;
    setOpen(false);
    if (o.value !== value) onChange(o.value);
  };
  const step = (from: number, delta: number) => {
    const n = options.length;
    if (n === 0) return from;
    let i = from;
    for (let k = 0; k < n; k++) {
      i = (((i + delta) % n) + n) % n;
      if (i === from) return from;
      if (!options[i].disabled) return i;
    }
    return from;
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      setOpen(false);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (!open) {
        setActive(selected);
        setOpen(true);
      } else {
        setActive((a) => step(a, e.key === "ArrowDown" ? 1 : -1));
      }
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      if (open && active >= 0) choose(active);
      else {
        setActive(selected);
        setOpen(true);
      }
    }
  };

  return (
    // min-w-0: a long chosen text is cut inside the box instead of widening the box and its row.
    <div ref={root} className={cx("relative w-full min-w-0", disabled && "pointer-events-none opacity-50 grayscale")}>
      <button
        type="button"
        role="combobox"
        aria-label={label}
        aria-controls={listId}
        aria-expanded={open}
        title={selected >= 0 ? options[selected].text : undefined}
        disabled={disabled}
        onClick={() => {
          setActive(selected);
          setOpen((o) => !o);
        }}
        onKeyDown={onKey}
        className="qor-select flex h-[38px] w-full items-center justify-between gap-2 text-[13.5px] font-semibold text-ink"
      >
        <span className="truncate">{selected >= 0 ? <GlyphText text={options[selected].text} /> : ""}</span>
        <ChevronDown
          size={16}
          strokeWidth={2.5}
          className={cx("shrink-0 transition-transform duration-150", open ? "rotate-180 text-accent" : "text-ink-soft")}
          aria-hidden="true"
        />
      </button>
      {open ? (
        // At least as wide as the box and as wide as its longest option, so whole names show (a name too long
        // even for that wraps); it grows to the left, as the boxes stand at the right end of their rows.
        <div
          id={listId}
          role="listbox"
          aria-label={label}
          className="qor-list absolute top-full right-0 z-40 mt-[4px] max-h-[340px] w-max max-w-[min(560px,calc(100vw-48px))] min-w-full overflow-y-auto p-[4px]"
        >
          {options.map((o, i) => {
            const isSelected = i === selected;
            const isActive = i === active && !o.disabled;
            return (
              <div
                key={String(o.value)}
                role="option"
                aria-selected={isSelected}
                aria-disabled={o.disabled || undefined}
                onMouseEnter={() => setActive(i)}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => choose(i)}
                className={cx(
                  "relative rounded-[3px] px-[12px] py-[6px] text-[13.5px]",
                  o.disabled && "cursor-default opacity-45",
                  isSelected && "qor-option-selected font-bold",
                  isSelected && !isActive && "text-crimson",
                  isActive && "qor-option-active",
                )}
              >
                {isSelected ? (
                  <span className={cx("absolute top-1 bottom-1 left-0 w-[3px]", isActive ? "bg-cream" : "bg-accent")} />
                ) : null}
                <div className="break-words">
                  <GlyphText text={o.text} />
                </div>
                {o.detail ? (
                  <div className={cx("break-words text-[12px]", isActive ? "text-cream/90" : "text-ink-muted")}>{o.detail}</div>
                ) : null}
              </div>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}

// ---- RangeSlider
export function RangeSlider(props: {
  value: number; from?: number; to?: number; step?: number; onChange(value: number): void; label: string;
}) {
  const { value, from = 0, to = 1, step = 0.01, onChange, label } = props;
  const fraction = (value - from) / (to - from);
  const clamped = Math.min(1, Math.max(0, Number.isFinite(fraction) ? fraction : 0));
  return (
    <div className="flex w-full items-center gap-[12px]">
      <div className="relative h-[30px] flex-1">
        <div className="qor-track absolute top-1/2 right-0 left-0 h-[12px] -translate-y-1/2 overflow-hidden">
          <div className="qor-track-fill h-full" style={{ width: `${clamped * 100}%` }} />
        </div>
        <input
          type="range"
          className="qor-range absolute inset-0 h-full w-full"
          min={from}
          max={to}
          step={step}
          value={value}
          aria-label={label}
          onChange={(e) => onChange(Number(e.target.value))}
        />
      </div>
      <div className="w-[44px] text-right text-[13px] font-semibold text-crimson">{Math.round(fraction * 100)}%</div>
    </div>
  );
}

// ---- ProgressBar
export function ProgressBar(props: { label: string; fraction?: number | null; className?: string }) {
  const { label, fraction, className } = props;
  const determinate = typeof fraction === "number" && fraction >= 0;
  const percent = determinate ? Math.min(100, Math.round(fraction * 100)) : 0;
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={determinate ? 0 : undefined}
      aria-valuemax={determinate ? 100 : undefined}
      aria-valuenow={determinate ? percent : undefined}
      className={cx("h-[6px] overflow-hidden rounded-full bg-ink/20", className)}
    >
      {determinate ? (
        <div className="h-full rounded-full bg-accent" style={{ width: `${percent}%` }} />
      ) : (
        <div className="h-full w-1/3 animate-pulse rounded-full bg-accent" />
      )}
    </div>
  );
}

// ---- NoticeBox
export function NoticeBox(props: { title?: string; tone?: "gold" | "warn"; children?: ReactNode }) {
  const warn = props.tone === "warn";
  return (
    <div className={cx("relative rounded-[5px] border bg-field/80 pt-[14px] pr-[16px] pb-[14px] pl-[24px]", warn ? "border-warn" : "border-line")}>
      <span className={cx("absolute top-[8px] bottom-[8px] left-[8px] w-[3px]", warn ? "bg-warn" : "bg-accent")} />
      {props.title ? <div className="mb-[4px] font-title text-[14px] font-bold text-crimson">{props.title}</div> : null}
      <div className={cx("text-[13px] leading-[1.15]", warn ? "text-warn" : "text-ink-soft")}>{props.children}</div>
    </div>
  );
}

// ---- TextField
export function TextField({ className, ...rest }: InputHTMLAttributes<HTMLInputElement> & { className?: string }) {
  return (
    <input
      {...rest}
      className={cx(
        "h-[40px] w-full rounded-[7px] border-2 border-line bg-[#e4d3b2]/90 px-[10px] text-[13px] font-semibold text-ink shadow-[inset_0_1px_3px_rgba(60,35,10,0.35)] placeholder:text-ink-muted focus:border-accent focus:outline-none",
        className,
      )}
    />
  );
}

// ---- StatusLine
export function StatusLine(props: { severity?: "success" | "warning" | "error"; children?: ReactNode }) {
  const s = props.severity ?? "success";
  const dot = s === "success" ? "bg-ok" : s === "warning" ? "bg-warn" : "bg-bad";
  const text = s === "success" ? "text-ink-soft" : s === "warning" ? "text-warn" : "text-bad";
  return (
    <div className="flex min-w-0 items-center gap-[7px]">
      <span className={cx("h-[8px] w-[8px] shrink-0 rounded-full", dot)} />
      <span className={cx("truncate text-[13px]", text)}>{props.children}</span>
    </div>
  );
}

// ---- Button, RedButton
export function Button({ danger = false, className, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { danger?: boolean }) {
  return (
    <button
      type="button"
      {...rest}
      className={cx(
        "h-[38px] text-[13px] tracking-wide",
        danger ? "qor-button qor-button-danger text-[#fff6e2]" : "qor-button qor-text-shadow text-ink",
        rest.disabled && "cursor-default opacity-40",
        className,
      )}
    />
  );
}
export function RedButton({ className, ...rest }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button
      type="button"
      {...rest}
      className={cx(
        "qor-button-red h-[44px] min-w-[132px] px-[12px] font-title text-[14px] tracking-[0.09em]",
        rest.disabled && "cursor-default opacity-45",
        className,
      )}
    />
  );
}

// ---- ChipButton: the small dark button of the status chips and the update banner; `tall` for rows of a list.
export function ChipButton({ tall = false, className, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { tall?: boolean }) {
  return (
    <button
      type="button"
      {...rest}
      className={cx(
        "shrink-0 rounded-[4px] border border-gold bg-[#4a2f18] px-[10px] font-semibold tracking-wide whitespace-nowrap text-cream hover:bg-[#6a4424] disabled:cursor-not-allowed disabled:opacity-45 disabled:hover:bg-[#4a2f18]",
        tall ? "h-[28px] text-[12px]" : "h-[22px] text-[11px]",
        className,
      )}
    />
  );
}

// ---- PathField
export function PathField(props: {
  path: string; status?: string; severity?: "success" | "warning" | "error"; dialogTitle?: string;
  filters?: FileFilter[]; clearable?: boolean; folderOnly?: boolean; openTarget?: string; onChange(path: string): void;
}) {
  const { api, t } = useAppSlice(["api", "t"]);
  const [edited, setEdited] = useState(props.path);
  // eslint-disable-next-line react-hooks/set-state-in-effect -- a new path from outside replaces the text being edited
  useEffect(() => setEdited(props.path), [props.path]);
  const commit = () => {
    const trimmed = edited.trim();
    if (trimmed !== props.path) props.onChange(trimmed);
  };
  const browse = async () => {
    const chosen = await api.pick({
      title: props.dialogTitle ?? "",
      filters: props.filters,
      defaultPath: props.path ? props.path : undefined,
    });
    if (chosen !== null) props.onChange(chosen);
  };
  return (
    <div className="flex flex-col">
      <div className="flex items-center gap-[8px]">
        <TextField
          value={edited}
          readOnly={props.folderOnly}
          placeholder="—"
          onChange={(e) => setEdited(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") commit();
          }}
        />
        {!props.folderOnly ? <Button onClick={() => void browse()}>{t("browse")}</Button> : null}
        {props.clearable && props.path !== "" ? <Button onClick={() => props.onChange("")}>{t("empty")}</Button> : null}
        {props.folderOnly ? (
          <Button onClick={() => void api.openDirectory(props.openTarget ?? props.path).catch(() => {})}>{t("open")}</Button>
        ) : null}
      </div>
      {props.status !== undefined ? (
        <div className="mt-[6px]">
          <StatusLine severity={props.severity}>{props.status}</StatusLine>
        </div>
      ) : null}
    </div>
  );
}

// ---- SectionHeading
export function SectionHeading({ children }: { children?: ReactNode }) {
  return (
    <div className="mt-[20px] mb-[4px] flex items-center gap-[10px] px-[4px] first:mt-0">
      <span className="h-[11px] w-[11px] shrink-0 rotate-45 bg-accent" />
      <h3 className="qor-text-shadow text-[12.5px] font-bold tracking-[0.2em] text-gold-dark uppercase">{children}</h3>
      <span className="h-px flex-1 bg-gradient-to-r from-line to-transparent" />
    </div>
  );
}

// ---- KeyCap, StepDot
export function KeyCap({ children }: { children?: ReactNode }) {
  return (
    <span className="relative inline-flex h-[28px] min-w-[30px] items-center justify-center rounded-[4px] border border-line-light bg-gradient-to-b from-[#f0e0bf] to-[#cdb58a] px-[8px] pb-[3px] text-[12px] font-bold text-ink">
      {children}
      <span className="absolute right-px bottom-px left-px h-[3px] rounded-[3px] bg-[#6f5233]" />
    </span>
  );
}
export function StepDot({ done = false, current = false, size = 20 }: { done?: boolean; current?: boolean; size?: number }) {
  return (
    <span
      className={cx(
        "inline-flex shrink-0 items-center justify-center rounded-full border",
        done ? "border-gold-dark bg-gold" : current ? "border-accent" : "border-line",
      )}
      style={{ width: size, height: size }}
    >
      {done ? <Check size={size * 0.55} strokeWidth={3} className="text-cream" aria-hidden="true" /> : null}
      {current && !done ? <span className="h-[8px] w-[8px] animate-pulse-soft rounded-full bg-accent" /> : null}
    </span>
  );
}

// ---- ModalDialog: closes only through the buttons of the dialog that uses it. The keyboard stays inside the
// topmost open dialog: it takes the focus when it opens (unless something inside it already has it), Tab and
// Shift+Tab go round its own controls, focus that lands behind it is brought back, and closing it gives the
// focus back to where it was. The title bar stays usable with the mouse, as it lies above every dialog.
const openDialogs: HTMLElement[] = [];
const TABBABLE = "a[href], button, input, select, textarea, [tabindex]";

// The open dialog drawn on top: all lie on the same layer, so the last one in the document covers the others.
function topDialog(): HTMLElement | undefined {
  let top: HTMLElement | undefined;
  for (const d of openDialogs) {
    if (!top || top.compareDocumentPosition(d) & Node.DOCUMENT_POSITION_FOLLOWING) top = d;
  }
  return top;
}

export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter((el) => {
    if (el.tabIndex < 0 || (el as HTMLButtonElement).disabled || el.closest("[inert]")) return false;
    if (el instanceof HTMLInputElement && el.type === "hidden") return false;
    // Engines without checkVisibility (the component tests' document) have no layout to ask.
    return typeof el.checkVisibility === "function" ? el.checkVisibility({ visibilityProperty: true }) : true;
  });
}

function onDialogKey(e: globalThis.KeyboardEvent) {
  const top = topDialog();
  if (e.key !== "Tab" || !top || e.defaultPrevented) return;
  const items = tabbables(top);
  e.preventDefault();
  if (items.length === 0) {
    top.focus({ preventScroll: true });
    return;
  }
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
  items[next].focus();
}

function onFocusBehind(e: FocusEvent) {
  const top = topDialog();
  const target = e.target as Node | null;
  if (!top || !target || top.contains(target)) return;
  (tabbables(top)[0] ?? top).focus({ preventScroll: true });
}

function holdFocus(panel: HTMLElement) {
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  if (openDialogs.length === 0) {
    document.addEventListener("keydown", onDialogKey, true);
    document.addEventListener("focusin", onFocusBehind, true);
  }
  openDialogs.push(panel);
  if (topDialog() === panel && !panel.contains(document.activeElement)) panel.focus({ preventScroll: true });
  return () => {
    openDialogs.splice(openDialogs.indexOf(panel), 1);
    if (openDialogs.length === 0) {
      document.removeEventListener("keydown", onDialogKey, true);
      document.removeEventListener("focusin", onFocusBehind, true);
    }
    // Only a dialog that had the focus gives it back (one closing under another leaves it where it is).
    const active = document.activeElement;
    if (active && active !== document.body && !panel.contains(active)) return;
    const top = topDialog();
    if (before?.isConnected && (!top || top.contains(before))) before.focus({ preventScroll: true });
    else if (top) (tabbables(top)[0] ?? top).focus({ preventScroll: true });
  };
}

// The dialog lies on the document body, not inside whatever opened it: no chip row, clipping parent or inherited
// text rule (no wrapping, upper case) reaches its layout. The panel is a column no taller than the window: a
// part that may shrink (min-h-0 with its own scrolling, such as a long list) gives way first, so the button row
// stays whole on screen; the panel scrolls only when nothing can shrink. It keeps 24 px from the window's sides
// and from the 34 px title bar, which lies above every dialog (as much below, so that it stays centred).
export function ModalDialog({ children, width = 560, label }: { children?: ReactNode; width?: number; label?: string }) {
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => holdFocus(panel.current!), []);
  return createPortal(
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-[#140b06]/65 px-[24px] py-[58px]">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        className="qor-panel flex max-h-full flex-col overflow-y-auto outline-none"
        style={{ width: width + 60, maxWidth: "100%" }}
      >
        <div className="flex min-h-0 flex-col p-[4px] *:min-h-0">{children}</div>
      </div>
    </div>,
    document.body,
  );
}

// A dialog's buttons, right-aligned; they wrap onto a second line where one line is too narrow for their labels.
export function DialogButtons({ children }: { children: ReactNode }) {
  return <div className="flex flex-wrap items-center justify-end gap-[8px]">{children}</div>;
}

// ---- useReportExport, ReportMarkField
export function useReportExport() {
  const { api, f, t, notify } = useAppSlice(["api", "f", "t", "notify"]);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      notify(f("reportSaved", await api.reportExport()));
    } catch (e) {
      console.error("report_export failed:", errorText(e));
      notify(t("reportFailed"));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return { busy, run };
}

export function ReportMarkField() {
  const { api, t, notify } = useAppSlice(["api", "t", "notify"]);
  const [text, setText] = useState("");
  const blank = text.trim() === "";
  const send = async () => {
    if (blank) return;
    try {
      if (await api.reportMark(text)) {
        setText("");
        notify(t("reportMarked"));
      }
    } catch {
      notify(t("reportFailed"));
    }
  };
  return (
    <div className="flex items-center gap-[8px]">
      <TextField
        aria-label={t("reportMarkTitle")}
        placeholder={t("reportMarkPlaceholder")}
        maxLength={200}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") void send();
        }}
      />
      <Button disabled={blank} onClick={() => void send()}>
        {t("reportMarkButton")}
      </Button>
    </div>
  );
}
