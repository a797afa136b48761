// The Cheats section: the nine cheats active at the start of the game, and the pad button or pair of buttons
// that opens the cheat menu, captured from a real pad by the launcher.
import { BatteryFull, CircleArrowUp, Flame, Gamepad2, Gem, Gift, Shield, Swords, WandSparkles, Zap } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useAppSlice } from "../state/AppProvider";
import { Button, GlyphText, KeyCap, NoticeBox, SettingRow, ToggleSwitch } from "../widgets/widgets";
import { CHEATS, cheatPieces, chordLabel, toggleCheat } from "./cheats";

const ICONS = {
  god_mode: Shield, one_hit_kill: Swords, infinite_magic: WandSparkles, infinite_rage: Flame, max_orbs: Gem,
  all_upgrades: CircleArrowUp, all_powers: Zap, max_meters: BatteryFull, unlock_extras: Gift,
};

export function CheatsSection() {
  const { settings: s, patch, t, api } = useAppSlice(["settings", "patch", "t", "api"]);
  const [capturing, setCapturing] = useState(false);
  const [statusText, setStatusText] = useState("");
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    const stops = [
      api.on("gamepad-captured", (e) => {
        if (!live.current) return;
        patch({ cheatsShortcut: e.binding });
        setStatusText(e.label);
        setCapturing(false);
      }),
      api.on("gamepad-failed", (e) => {
        if (!live.current) return;
        setStatusText(t(e.reason === "unsupported" ? "cheatsShortcutUnavailable" : "cheatsShortcutFailed"));
        setCapturing(false);
      }),
    ];
    return () => {
      live.current = false;
      for (const stop of stops) stop.then((f) => f()).catch(() => {});
      void api.gamepadCancel().catch(() => {});
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- one subscription while the page is shown (patch never changes; the language is chosen on another page)
  }, [api]);

  const begin = async () => {
    setStatusText(t("cheatsShortcutCapturing"));
    let started: boolean;
    try {
      started = await api.gamepadBegin();
    } catch {
      started = false;
    }
    if (!live.current) return;
    setCapturing(started);
    if (!started) setStatusText(t("cheatsShortcutUnavailable"));
  };
  const cancel = () => {
    void api.gamepadCancel().catch(() => {});
    setCapturing(false);
    setStatusText("");
  };
  const pieces = cheatPieces(s.cheats);

  return (
    <div className="flex flex-col gap-[8px]">
      <div className="flex items-center gap-[12px] rounded-[5px] border border-line bg-field p-[12px]">
        <KeyCap>F2</KeyCap>
        <span className="flex-1 text-[13px] text-ink-soft">{t("cheatsNotice")}</span>
        {pieces.length > 0 ? <Button className="px-[12px]" onClick={() => patch({ cheats: "" })}>{t("cheatsTurnOff")}</Button> : null}
      </div>
      <SettingRow title={t("cheatsShortcut")} description={t("cheatsShortcutDesc")} icon={Gamepad2} controlWidth={420}>
        <div className="flex min-w-0 items-center gap-[8px]">
          <span className={`min-w-0 flex-1 truncate text-[13px] font-semibold ${capturing ? "text-accent" : "text-ink"}`} data-testid="chord">
            {capturing ? statusText : <GlyphText text={chordLabel(s.cheatsShortcut, t("cheatsShortcutNone"))} />}
          </span>
          <Button className="px-[12px]" onClick={() => (capturing ? cancel() : void begin())}>
            {t(capturing ? "cheatsShortcutCancel" : "cheatsShortcutCapture")}
          </Button>
          {!capturing && s.cheatsShortcut ? (
            <Button className="px-[12px]" onClick={() => { patch({ cheatsShortcut: "" }); setStatusText(""); }}>
              {t("cheatsShortcutClear")}
            </Button>
          ) : null}
        </div>
      </SettingRow>
      {!capturing && statusText ? <p className="px-[58px] text-[13px] text-warn" data-testid="chord-status">{statusText}</p> : null}
      {s.retroAchievementsEnabled && s.retroAchievementsHardcore ? (
        <NoticeBox tone="warn">{t("raHardcoreCheatsNotice")}</NoticeBox>
      ) : null}
      {CHEATS.map((id) => (
        <SettingRow key={id} title={t("cheat_" + id)} description={t("cheat_" + id + "Desc")} icon={ICONS[id]}>
          <ToggleSwitch label={t("cheat_" + id)} checked={pieces.includes(id)} onChange={(on) => patch({ cheats: toggleCheat(s.cheats, id, on) })} />
        </SettingRow>
      ))}
    </div>
  );
}
