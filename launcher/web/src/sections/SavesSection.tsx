// The Saves section: the saves on the memory card with their save-point pictures, loading one, and the dated
// copies of the card with Back up now and Restore. Everything here is fetched again when the page opens.
import { History, Play, Save, Undo2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { SaveArt, SaveBackup, SaveSlot } from "../backend/types";
import { useAppSlice } from "../state/AppProvider";
import { errorText } from "../state/errors";
import { firstClickOnly } from "../widgets/clicks";
import { Button, NoticeBox, SectionHeading, SettingRow } from "../widgets/widgets";
import {
  EMPTY_ART, difficultyName, localDateTime, placeName, playTime, safeImage, savePoints, sourceKey,
} from "./saves";

export const SAVES_POLL_MS = 5000;
type Message = { text: string; warn: boolean } | null;

function SaveSlotCard({ slot, art, onLoad }: { slot: SaveSlot; art: SaveArt; onLoad(): void }) {
  const { t, f, lang } = useAppSlice(["t", "f", "lang"]);
  const place = placeName(slot, art, f);
  const picture = safeImage(art.thumbnails[String(slot.savePoint)]);
  return (
    <div data-testid="save-slot" className="flex items-center gap-[16px] rounded-[4px] border border-[#b08a55] bg-[#f3e4c3]/60 p-[10px]">
      {picture ? (
        <img src={picture} alt={place} width={128} height={80} className="h-[80px] w-[128px] shrink-0 border border-[#5f4326] object-cover" />
      ) : (
        <span className="h-[80px] w-[128px] shrink-0 border border-dashed border-[#b08a55]" />
      )}
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="truncate text-[15px] font-bold text-ink">{place}</span>
        <span className="text-[13px] font-semibold text-[#3d2b1b]">
          {difficultyName(slot, art, f)} · {playTime(slot.playSeconds)}
        </span>
        <span className="text-[12px] text-[#47321f]">
          {f("savesSlot", slot.index + 1)}
          {slot.modifiedUnix > 0 ? " · " + localDateTime(slot.modifiedUnix, lang) : ""}
        </span>
      </div>
      <Button className="flex items-center gap-[6px] px-[14px]" title={t("savesLoadHint")} onClick={onLoad}>
        <Play size={14} aria-hidden="true" />
        {t("savesLoad")}
      </Button>
    </div>
  );
}

function SaveSlotLine({ slot, art }: { slot: SaveSlot; art: SaveArt }) {
  const { f, lang } = useAppSlice(["f", "lang"]);
  return (
    <div className="flex gap-[12px] text-[12.5px] text-ink-soft">
      <b>{f("savesSlot", slot.index + 1)}</b>
      <span>{placeName(slot, art, f)}</span>
      <span>{playTime(slot.playSeconds)}</span>
      <span>{slot.modifiedUnix > 0 ? localDateTime(slot.modifiedUnix, lang) : ""}</span>
    </div>
  );
}

export function SavesSection() {
  const { settings: s, api, t, f, lang, gameRunning, play } = useAppSlice([
    "settings", "api", "t", "f", "lang", "gameRunning", "play",
  ]);
  const elf = s.elf;
  const [slots, setSlots] = useState<SaveSlot[]>([]);
  const [art, setArt] = useState<SaveArt>(EMPTY_ART);
  const [backups, setBackups] = useState<SaveBackup[]>([]);
  const [pendingLoad, setPendingLoad] = useState<SaveSlot | null>(null);
  const [open, setOpen] = useState<{ id: string; slots: SaveSlot[] } | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  const [message, setMessage] = useState<Message>(null);
  const artRequest = useRef(0);

  const refresh = useCallback(async () => {
    try {
      const [cardSlots, history] = await Promise.all([api.cardSlots(elf), api.saveBackups(elf)]);
      setSlots(cardSlots);
      setBackups(history);
    } catch {
      // a failed refresh keeps what the page shows
    }
  }, [api, elf]);

  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- refresh sets the state only when the launcher has answered
    void refresh();
    if (!gameRunning) return;
    const timer = setInterval(() => void refresh(), SAVES_POLL_MS);
    return () => clearInterval(timer);
  }, [refresh, gameRunning]);

  const points = savePoints(slots).join(",");
  useEffect(() => {
    const request = ++artRequest.current;
    const list = points ? points.split(",").map(Number) : [];
    api.saveArt(list).then(
      (answer) => {
        if (request === artRequest.current) setArt(answer);
      },
      () => {},
    );
  }, [api, points, elf, s.iso]);

  const load = async (slot: SaveSlot) => {
    setPendingLoad(null);
    try {
      const running = await api.loadSaveSlot(elf, slot.index);
      if (running) setMessage({ text: f("savesLoadAsked", slot.index + 1), warn: false });
      else {
        setMessage({ text: f("savesLoadStarting", slot.index + 1), warn: false });
        await play();
      }
    } catch (e) {
      setMessage({ text: f("savesLoadFailed", errorText(e)), warn: true });
    }
  };
  const askLoad = (slot: SaveSlot) => (gameRunning ? setPendingLoad(slot) : void load(slot));
  const toggleBackup = async (id: string) => {
    if (open?.id === id) return setOpen(null);
    try {
      const list = await api.saveBackupSlots(elf, id);
      setOpen({ id, slots: list });
    } catch {
      setOpen({ id, slots: [] });
    }
  };
  const backupNow = async () => {
    try {
      await api.backupCardNow(elf);
      setMessage(null);
      await refresh();
    } catch (e) {
      setMessage({ text: f("savesBackupFailed", errorText(e)), warn: true });
    }
  };
  const restore = async (id: string) => {
    setConfirm(null);
    try {
      await api.restoreSaveBackup(elf, id);
      setMessage({ text: t("savesRestoreDone"), warn: false });
      await refresh();
    } catch (e) {
      setMessage({ text: f("savesRestoreFailed", errorText(e)), warn: true });
    }
  };

  return (
    <div className="flex flex-col gap-[8px]">
      <NoticeBox>{t("savesIntro")}</NoticeBox>
      {message ? (
        <div data-testid="saves-message">
          <NoticeBox tone={message.warn ? "warn" : "gold"}>{message.text}</NoticeBox>
        </div>
      ) : null}
      <SectionHeading>{t("savesCardTitle")}</SectionHeading>
      {slots.length === 0 ? <p className="px-[4px] text-[13px] text-ink-soft">{t("savesCardEmpty")}</p> : null}
      {slots.map((slot) => (
        <SaveSlotCard key={slot.index} slot={slot} art={art} onLoad={() => askLoad(slot)} />
      ))}
      {pendingLoad ? (
        <div className="flex items-center gap-[10px] px-[4px] text-[13px]">
          <span className="flex-1">{f("savesLoadConfirm", pendingLoad.index + 1)}</span>
          <Button danger className="px-[14px]" onClick={() => void load(pendingLoad)}>{t("savesLoadYes")}</Button>
          <Button className="px-[14px]" onClick={() => setPendingLoad(null)}>{t("savesRestoreCancel")}</Button>
        </div>
      ) : null}

      <SectionHeading>{t("savesHistoryTitle")}</SectionHeading>
      <SettingRow title={t("savesBackupNow")} icon={Save} controlWidth={200} disabled={!elf}>
        <Button className="px-[14px]" disabled={!elf} onClick={() => void backupNow()}>{t("savesBackupNow")}</Button>
      </SettingRow>
      {backups.length === 0 ? <p className="px-[4px] text-[13px] text-ink-soft">{t("savesHistoryEmpty")}</p> : null}
      {gameRunning && backups.length > 0 ? <NoticeBox tone="warn">{t("savesRestoreGameRunning")}</NoticeBox> : null}
      {backups.map((b) => (
        <div key={b.id} data-testid="save-backup">
          <SettingRow title={localDateTime(b.createdUnix, lang)} description={t(sourceKey(b.source))} icon={History} controlWidth={330}>
            <div className="flex gap-[8px]">
              <Button className="px-[12px]" onClick={() => void toggleBackup(b.id)}>{t(open?.id === b.id ? "savesHide" : "savesShow")}</Button>
              {confirm === b.id ? (
                <>
                  {/* The confirmation takes the focus from the Restore button it replaces, and lies where that
                      button was: the second click of a double-click on Restore does not confirm. */}
                  <Button danger autoFocus className="px-[12px]" onClick={firstClickOnly(() => void restore(b.id))}>
                    {t("savesRestoreYes")}
                  </Button>
                  <Button className="px-[12px]" onClick={() => setConfirm(null)}>{t("savesRestoreCancel")}</Button>
                </>
              ) : (
                <Button
                  className="flex items-center gap-[6px] px-[12px]"
                  disabled={gameRunning}
                  title={t(gameRunning ? "savesRestoreGameRunning" : "savesRestoreConfirm")}
                  onClick={() => setConfirm(b.id)}
                >
                  <Undo2 size={14} aria-hidden="true" />
                  {t("savesRestore")}
                </Button>
              )}
            </div>
          </SettingRow>
          {confirm === b.id ? <p className="px-[58px] text-[13px] text-warn">{t("savesRestoreConfirm")}</p> : null}
          {open?.id === b.id ? (
            <div className="flex flex-col gap-[4px] px-[58px] py-[6px]">
              {open.slots.length === 0 ? <span className="text-[13px]">{t("savesCardEmpty")}</span> : null}
              {open.slots.map((slot) => <SaveSlotLine key={slot.index} slot={slot} art={art} />)}
            </div>
          ) : null}
        </div>
      ))}
    </div>
  );
}
