// The gamepad block of the Controls section: which device the game reads, the pad layout (classic, modern or
// a custom map of every button), the face buttons, and the mapping dialog for a device without a layout.
import { Circle, DoorOpen, Gamepad2, Square, Swords, Triangle, Usb, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { LiveState, PadDevice, PadDeviceList } from "../backend/types";
import { useAppSlice } from "../state/AppProvider";
import { Button, ChipButton, DialogButtons, ModalDialog, NoticeBox, SectionHeading, SelectBox, SettingRow, ToggleSwitch } from "../widgets/widgets";
import {
  FACE, SDL_TARGETS, SOURCES, TARGETS, defaultLayout, faceOrder, fitInput, fitsDevice, inputLabel, newInput,
  readLayout, readSdlMap, schemeOf, sharedInputs, sharedTargets, swapFace, writeLayout, writeSdlMap,
  type SdlMap,
} from "./pads";
import type { LiveDevice } from "../backend/types";

export const LIVE_POLL_MS = 120;
export const PROBE_MS = 3000;
const LIVE_MAX_AGE_MS = 3000;
const FACE_ROWS = [
  { title: "A / ✕", icon: X }, { title: "B / ○", icon: Circle }, { title: "X / □", icon: Square }, { title: "Y / △", icon: Triangle },
];
const FACE_KEYS: Record<string, string> = { cross: "padCross", circle: "padCircle", square: "padSquare", triangle: "padTriangle" };

const sameGuid = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

export function PadMappingDialog({ device, stored, onResult, onClose }: {
  device: PadDevice; stored: string; onResult(text: string): void; onClose(): void;
}) {
  const { api, t, f } = useAppSlice(["api", "t", "f"]);
  const [map, setMap] = useState<SdlMap>(() => readSdlMap(stored) ?? {});
  const [listening, setListening] = useState<string | null>(null);
  const [live, setLive] = useState<LiveState | null>(null);
  const snapshot = useRef<LiveDevice | null>(null);

  useEffect(() => {
    let open = true;
    const probe = () => void api.padProbe(true).catch(() => {});
    const poll = () =>
      api.padLive().then(
        (answer) => open && setLive(answer),
        () => open && setLive(null),
      );
    probe();
    void poll();
    const probeTimer = setInterval(probe, PROBE_MS);
    const liveTimer = setInterval(() => void poll(), LIVE_POLL_MS);
    return () => {
      open = false;
      clearInterval(probeTimer);
      clearInterval(liveTimer);
      void api.padProbe(false).catch(() => {});
    };
  }, [api]);

  const isLive = live !== null && live.ageMs < LIVE_MAX_AGE_MS;
  const seen = isLive ? live.devices.find((d) => sameGuid(d.guid, device.guid)) ?? null : null;

  // Each new report of the device while listening is compared with the one before it.
  useEffect(() => {
    if (!listening || !seen) return;
    const before = snapshot.current;
    snapshot.current = seen;
    if (!before) return;
    const raw = newInput(before, seen);
    if (!raw) return;
    const input = fitInput(listening, raw);
    if (input === null) return;
    setMap((m) => ({ ...m, [listening]: input }));
    setListening(null);
  }, [seen, listening]);

  useEffect(() => {
    if (!listening) return;
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      setListening(null);
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  }, [listening]);

  const shared = sharedInputs(map);
  const canSave = Boolean(map.start) && fitsDevice(map, device);
  return (
    <ModalDialog width={680} label={f("padsdlTitle", device.name)}>
      <div className="flex flex-col gap-[10px] p-[12px]">
        <h2 className="font-title text-[17px] font-bold text-ink">{f("padsdlTitle", device.name)}</h2>
        <p className="text-[13px] text-ink-soft">{t("padsdlIntro")}</p>
        {seen ? (
          <NoticeBox>{t("padsdlLive")}</NoticeBox>
        ) : (
          <NoticeBox tone="warn">{t(isLive ? "padsdlMissing" : "padsdlWaiting")}</NoticeBox>
        )}
        <div className="flex max-h-[44vh] flex-col gap-[4px] overflow-y-auto">
          {SDL_TARGETS.filter((target) => target !== "guide").map((target) => {
            const name = t("padsdlTarget_" + target);
            const here = listening === target;
            return (
              <div key={target} data-target={target} className={`flex min-h-[36px] items-center gap-[10px] rounded-[4px] px-[10px] py-[4px] ${here ? "bg-accent/15" : ""}`}>
                <span className="min-w-0 flex-1 text-[13px] font-semibold">{name}</span>
                <span data-testid="input-label" title={map[target] ? inputLabel(map[target], f, t) : undefined} className={`w-[180px] shrink-0 truncate text-[13px] ${map[target] ? "" : "text-ink-muted"}`}>
                  {here ? "…" : map[target] ? inputLabel(map[target], f, t) : t("padsdlNotMapped")}
                </span>
                <ChipButton
                  tall
                  className="min-w-[92px]"
                  aria-label={`${t(here ? "padsdlCancel" : "padsdlListen")} ${name}`}
                  disabled={!seen}
                  onClick={() => {
                    if (here) return setListening(null);
                    snapshot.current = seen;
                    setListening(target);
                  }}
                >
                  {t(here ? "padsdlCancel" : "padsdlListen")}
                </ChipButton>
                <ChipButton
                  tall
                  className="min-w-[80px]"
                  aria-label={`${t("padsdlClear")} ${name}`}
                  disabled={!map[target]}
                  onClick={() => setMap((m) => {
                    const { [target]: _gone, ...rest } = m;
                    return rest;
                  })}
                >
                  {t("padsdlClear")}
                </ChipButton>
              </div>
            );
          })}
        </div>
        {listening ? <p className="text-[13px]">{f("padsdlListening", t("padsdlTarget_" + listening))}</p> : null}
        {!map.start ? <p className="text-[13px] text-warn">{t("padsdlNeedStart")}</p> : null}
        {shared.length > 0 ? <NoticeBox tone="warn">{f("padsdlShared", shared.map((x) => t("padsdlTarget_" + x)).join(", "))}</NoticeBox> : null}
        <DialogButtons>
          {stored !== "" ? <Button danger className="px-[12px]" onClick={() => onResult("")}>{t("padsdlRemove")}</Button> : null}
          <span className="flex-1" />
          <Button className="px-[12px]" onClick={onClose}>{t("padsdlCancel")}</Button>
          <Button className="px-[12px]" disabled={!canSave} onClick={() => onResult(writeSdlMap(map))}>{t("padsdlSave")}</Button>
        </DialogButtons>
      </div>
    </ModalDialog>
  );
}

export function PadPicker() {
  const { api, settings: s, patch, t, f, lang } = useAppSlice(["api", "settings", "patch", "t", "f", "lang"]);
  const [list, setList] = useState<PadDeviceList | null>(null);
  const [mapping, setMapping] = useState(false);
  const refresh = useCallback(() => {
    api.padDevices().then(
      (answer) => setList(answer),
      () => setList(null),
    );
  }, [api]);
  useEffect(() => {
    refresh();
    const stop = api.on("game-running", (running) => {
      if (!running) refresh();
    });
    return () => void stop.then((x) => x()).catch(() => {});
  }, [api, refresh]);

  const devices = list?.devices ?? [];
  const listed = (guid: string) => devices.find((d) => sameGuid(d.guid, guid));
  const options = [
    { value: "", text: t("padpickAuto") },
    ...devices.map((d) => ({ value: d.guid, text: d.mapped ? d.name : f("padpickUnmapped", d.name) })),
  ];
  if (s.padDevice && !listed(s.padDevice)) {
    options.push({ value: s.padDevice, text: f("padpickNotSeen", s.padDeviceName || s.padDevice) });
  }
  const chosen = s.padDevice ? listed(s.padDevice) : undefined;
  const choose = (guid: string) => {
    const exact = devices.find((d) => d.guid === guid);
    patch({ padDevice: guid, padDeviceName: exact ? exact.name : "", ...(guid !== s.padDevice ? { padSdlMap: "" } : {}) });
  };
  const editLabel = t(s.padSdlMap ? "padsdlEdit" : "padsdlOpen");
  return (
    <>
      <SettingRow title={t("padpickTitle")} description={t("padpickDesc")} icon={Usb} controlWidth={400}>
        <div className="flex w-full items-center gap-[8px]">
          <SelectBox label={t("padpickTitle")} value={s.padDevice} options={options} onChange={choose} />
          <Button className="shrink-0 px-[12px]" onClick={refresh}>{t("padpickRefresh")}</Button>
        </div>
      </SettingRow>
      {devices.length === 0 ? (
        <NoticeBox>{t("padpickNone")}</NoticeBox>
      ) : list && list.seenAt > 0 ? (
        <p className="px-[58px] text-[12px] text-ink-soft">{f("padpickSeen", new Date(list.seenAt * 1000).toLocaleString(lang))}</p>
      ) : null}
      {chosen && !chosen.mapped ? (
        <NoticeBox tone="warn" title={t("padpickUnmappedTitle")}>
          <p>{f("padpickUnmappedText", chosen.name)}</p>
          <Button className="mt-[8px] px-[12px]" onClick={() => setMapping(true)}>{editLabel}</Button>
        </NoticeBox>
      ) : null}
      {chosen && s.padSdlMap ? (
        <NoticeBox>
          <p>{t("padsdlInUse")}</p>
          {chosen.mapped ? <Button className="mt-[8px] px-[12px]" onClick={() => setMapping(true)}>{t("padsdlEdit")}</Button> : null}
        </NoticeBox>
      ) : null}
      {s.padDevice && list && (list.choice === "outOfRange" || list.choice === "absent") ? (
        <NoticeBox tone="warn">{t(list.choice === "outOfRange" ? "padpickOutOfRange" : "padpickAbsent")}</NoticeBox>
      ) : null}
      {mapping && chosen ? (
        <PadMappingDialog
          device={chosen}
          stored={s.padSdlMap}
          onClose={() => setMapping(false)}
          onResult={(padSdlMap) => {
            patch({ padSdlMap });
            setMapping(false);
          }}
        />
      ) : null}
    </>
  );
}

export function Gamepads() {
  const { settings: s, patch, t, f } = useAppSlice(["settings", "patch", "t", "f"]);
  const [refused, setRefused] = useState(false);
  const modern = s.dmc5Controls;
  const scheme = schemeOf(s.padMap, modern);
  const order = faceOrder(s.padButtons, modern);
  const layout = readLayout(s.padMap);
  const custom = scheme === "custom";
  const setScheme = (next: string) => {
    setRefused(false);
    if (next === "custom") patch({ padMap: writeLayout(defaultLayout(modern, order)) });
    else patch({ dmc5Controls: next === "modern", padButtons: "", padMap: "" });
  };
  const setTarget = (source: string, target: string) => {
    if (!layout) return;
    const next = { ...layout, [source]: target };
    if (!Object.values(next).includes("start")) return setRefused(true);
    setRefused(false);
    patch({ padMap: writeLayout(next) });
  };
  const shared = layout ? sharedTargets(layout) : [];
  const faceOptions = FACE.map((v) => ({ value: v as string, text: t(FACE_KEYS[v]) }));
  const targetOptions = TARGETS.map((v) => ({ value: v as string, text: t("padmapTarget_" + v) }));
  return (
    <div className="flex flex-col gap-[8px]" data-testid="gamepads">
      <PadPicker />
      <SettingRow title={t("padScheme")} description={t("padSchemeDesc")} icon={Gamepad2}>
        <SelectBox
          label={t("padScheme")}
          value={scheme}
          options={[
            { value: "modern", text: t("modernPad") },
            { value: "classic", text: t("classicPad") },
            { value: "custom", text: t("padmapCustom") },
          ]}
          onChange={setScheme}
        />
      </SettingRow>
      {FACE_ROWS.map((row, i) => (
        <SettingRow key={row.title} title={row.title} description={t(custom ? "padmapLocked" : "padButtonDesc")} icon={row.icon} disabled={custom}>
          <SelectBox label={row.title} value={order[i]} options={faceOptions} disabled={custom} onChange={(v) => patch({ padButtons: swapFace(order, i, v) })} />
        </SettingRow>
      ))}
      {custom && layout ? (
        <div className="flex flex-col gap-[6px]">
          <SectionHeading>{t("padmapTitle")}</SectionHeading>
          <p className="px-[4px] text-[13px] text-ink-soft">{t("padmapDesc")}</p>
          {SOURCES.map((source) => (
            <SettingRow key={source} title={t("padmapSrc_" + source)}>
              <SelectBox
                label={f("padmapPresses", t("padmapSrc_" + source))}
                value={layout[source]}
                options={targetOptions}
                onChange={(target) => setTarget(source, target)}
              />
            </SettingRow>
          ))}
          {refused ? <NoticeBox tone="warn">{t("padmapNoStart")}</NoticeBox> : null}
          {shared.length > 0 ? (
            <NoticeBox tone="warn" title={t("padmapSharedTitle")}>
              {f("padmapShared", shared.map((x) => t("padmapTarget_" + x)).join(", "))}
            </NoticeBox>
          ) : null}
          <div className="flex justify-end">
            <Button className="px-[12px]" onClick={() => { setRefused(false); patch({ padMap: "" }); }}>{t("padmapReset")}</Button>
          </div>
        </div>
      ) : null}
      <SettingRow title={t("cancelAnimations")} description={t("cancelAnimationsDesc")} icon={Swords}>
        <ToggleSwitch label={t("cancelAnimations")} checked={s.cancelAnimations} onChange={(cancelAnimations) => patch({ cancelAnimations })} />
      </SettingRow>
      <SettingRow title={t("escQuits")} description={t("escQuitsDesc")} icon={DoorOpen}>
        <ToggleSwitch label={t("escQuits")} checked={s.escQuits} onChange={(escQuits) => patch({ escQuits })} />
      </SettingRow>
    </div>
  );
}
