// The keyboard block of the Controls section: two keys or mouse buttons per action, conflicts and reserved
// keys marked on their slot, capture in a dialog that listens before anything else, and the defaults.
import { Ellipsis } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { upperCaseFor } from "../catalog/catalog";
import { useAppSlice } from "../state/AppProvider";
import { useDrawnBelowFold } from "../widgets/belowFold";
import { Button, GlyphText, KeyCap, ModalDialog, SectionHeading } from "../widgets/widgets";
import {
  ACTIONS, GROUPS, captureIndex, keyCode, keyLabel, mouseCode, readKeys, setSlot, slotWarning, writeKeys, type Action, type KeyMap,
} from "./keys";

type Capture = { id: string; index: number } | null;

export function KeyCaptureDialog({ action, onCode, onCancel }: { action: string; onCode(code: number): void; onCancel(): void }) {
  const { t, f, lang } = useAppSlice(["t", "f", "lang"]);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.repeat) return;
      if (e.key === "Escape" || e.code === "Escape") onCancel();
      else onCode(keyCode(e.code));
    };
    const mouse = (e: MouseEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      onCode(mouseCode(e.button));
    };
    const menu = (e: Event) => e.preventDefault();
    window.addEventListener("keydown", key, true);
    window.addEventListener("mousedown", mouse, true);
    window.addEventListener("contextmenu", menu, true);
    return () => {
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("mousedown", mouse, true);
      window.removeEventListener("contextmenu", menu, true);
    };
  }, [onCode, onCancel]);
  return (
    <ModalDialog width={470} label={t("captureTitle")}>
      <div className="flex flex-col gap-[12px] p-[12px]">
        <h2 className="font-title text-[18px] font-bold text-ink">{upperCaseFor(lang, t("captureTitle"))}</h2>
        <p className="text-[13px] text-ink-soft">{f("captureDesc", `"${t("act_" + action)}"`)}</p>
        <div className="h-[4px] animate-pulse rounded-full bg-accent" />
      </div>
    </ModalDialog>
  );
}

type Slot = { code: number; label: string; warning: string | null };
type Row = { action: Action; name: string; slots: [Slot, Slot] };

// A row is its 32-pixel slots inside 6 pixels above and below, and the rows of a group lie 4 pixels apart: a
// group not drawn yet keeps the height its rows will take.
const ROW_PX = 44;
const ROW_GAP_PX = 4;

// The groups' actions in their order, fixed once.
const GROUP_ACTIONS = GROUPS.map(([group, heading]) => ({ group, heading, actions: ACTIONS.filter((a) => a.group === group) }));

// One action's row: its chip, name and two slots. Rows are drawn again only when their own slots or the capture on
// them change.
const KeyRow = memo(function KeyRow({ row, capturing, onCapture, onClear }: {
  row: Row; capturing: number; onCapture(id: string, n: number): void; onClear(id: string, n: number): void;
}) {
  const { action: a, name, slots } = row;
  return (
    <div className="qor-row flex items-center gap-[12px] px-[16px] py-[6px]" data-action={a.id}>
      <span className={`inline-flex min-w-[54px] justify-center rounded-[4px] bg-ink/80 px-[6px] py-[2px] font-bold text-cream ${a.chip.length > 4 ? "text-[10px]" : "text-[12px]"}`}>
        <GlyphText text={a.chip} size={12} />
      </span>
      <span className="flex-1 text-[13.5px] font-semibold text-ink">{name}</span>
      {slots.map(({ code, label, warning }, n) => (
        <button
          key={n}
          type="button"
          aria-label={`${name} ${n + 1}`}
          title={warning ?? undefined}
          data-warning={warning ? "true" : undefined}
          onClick={() => onCapture(a.id, n)}
          onContextMenu={(e) => {
            e.preventDefault();
            if (code) onClear(a.id, n);
          }}
          className={[
            "relative h-[32px] w-[96px] rounded-[5px] border text-[12.5px] font-bold",
            capturing === n ? "border-accent bg-accent/20" : warning ? "border-warn text-warn" : "border-line",
            code ? "text-ink" : "text-ink-muted",
          ].join(" ")}
        >
          {capturing === n ? <Ellipsis size={16} className="mx-auto" aria-hidden="true" /> : <GlyphText text={label} size={12} />}
          {warning ? <span className="absolute top-[3px] right-[3px] h-[5px] w-[5px] rounded-full bg-warn" /> : null}
        </button>
      ))}
    </div>
  );
});

export const KeyBindings = memo(function KeyBindings() {
  const { settings, patch, t, lang } = useAppSlice(["settings", "patch", "t", "lang"]);
  const keys = settings.keys;
  const map = useMemo(() => readKeys(keys), [keys]);
  const [capture, setCapture] = useState<Capture>(null);
  // Names, labels and warnings of every slot, worked out once per change of the bindings or the language.
  const rows = useMemo(() => {
    const slot = (id: string, n: number): Slot => {
      const code = map[id][n];
      return { code: code ?? 0, label: keyLabel(code, t), warning: code ? slotWarning(map, id, code, t) : null };
    };
    return new Map(ACTIONS.map((a): [string, Row] => [a.id, { action: a, name: t("act_" + a.id), slots: [slot(a.id, 0), slot(a.id, 1)] }]));
  }, [map, t]);
  const write = useCallback((next: KeyMap) => patch({ keys: writeKeys(next) }), [patch]);
  const onCapture = useCallback((id: string, n: number) => setCapture({ id, index: captureIndex(map, id, n) }), [map]);
  const onClear = useCallback((id: string, n: number) => write(setSlot(map, id, n, 0)), [map, write]);
  const first = useRef<HTMLDivElement>(null);
  const drawn = useDrawnBelowFold(first);

  return (
    <div className="mt-[22px] flex flex-col gap-[6px]" data-testid="key-bindings">
      <div className="flex items-center gap-[12px]">
        <h3 className="flex-1 font-title text-[16px] font-bold text-ink">{upperCaseFor(lang, t("keyboardTitle"))}</h3>
        <Button className="px-[14px]" onClick={() => patch({ keys: "" })}>{t("keyboardReset")}</Button>
      </div>
      <p className="text-[13px] text-ink-soft">{t("keyboardDesc")}</p>
      {GROUP_ACTIONS.map(({ group, heading, actions }, i) => (
        // Groups below the fold are laid out only when they scroll into view.
        <div key={group} ref={i === 0 ? first : undefined} className="flex flex-col gap-[4px] [contain-intrinsic-size:auto_320px] [content-visibility:auto]">
          <SectionHeading>{t(heading)}</SectionHeading>
          {drawn ? (
            actions.map((a) => (
              <KeyRow
                key={a.id}
                row={rows.get(a.id)!}
                capturing={capture?.id === a.id ? capture.index : -1}
                onCapture={onCapture}
                onClear={onClear}
              />
            ))
          ) : (
            <div style={{ height: actions.length * (ROW_PX + ROW_GAP_PX) - ROW_GAP_PX }} />
          )}
        </div>
      ))}
      <SectionHeading>{t("systemKeys")}</SectionHeading>
      <div className="grid grid-cols-3 gap-[10px] px-[4px]">
        {[["F11", "tScreen"], ["F1", "tPanel"], ["F2", "tCheats"]].map(([cap, key]) => (
          <div key={cap} className="flex items-center gap-[8px] text-[13px]">
            <KeyCap>{cap}</KeyCap>
            <span>{t(key)}</span>
          </div>
        ))}
      </div>
      {capture ? (
        <KeyCaptureDialog
          action={capture.id}
          onCancel={() => setCapture(null)}
          onCode={(code) => {
            const c = capture;
            setCapture(null);
            if (code > 0) write(setSlot(map, c.id, c.index, code));
          }}
        />
      ) : null}
    </div>
  );
});
