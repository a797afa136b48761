// The Performance section: graphics card, frame rate, effects, overlays and the background optimizer, with
// the rebuild notices, the rebuild button and the speed-profile row. All of it follows the provider.
import { Activity, Cpu, Flame, Gauge, Hourglass, Layers, MemoryStick, Microchip, RefreshCw, Rocket, Gpu } from "lucide-react";
import type { Settings } from "../backend/types";
import { useAppSlice } from "../state/AppProvider";
import { rebuildProgressText } from "../window/build";
import { OptimizerDetailsButton } from "../window/dialogs";
import { Button, NoticeBox, ProgressBar, SectionHeading, SelectBox, SettingRow, ToggleSwitch } from "../widgets/widgets";

type SwitchKey = { [K in keyof Settings]: Settings[K] extends boolean ? K : never }[keyof Settings];

export function PerformanceSection() {
  const {
    settings: s, patch, t, f, info, optimizer: o, rebuild, rebuildBlocker, startRebuild, requestProfile, api
  } = useAppSlice([
    "settings", "patch", "t", "f", "info", "optimizer", "rebuild", "rebuildBlocker", "startRebuild",
    "requestProfile", "api",
  ]);
  const cards = Array.isArray(info.graphicsCards) ? info.graphicsCards : [];
  const gpuKnown = s.gpu === "auto" || cards.some((c) => c.id === s.gpu);
  const destination = s.optimizationDestination !== "";
  const compiling = o.status === "compiling";
  const blockedText = rebuildBlocker ? t("rebuildBlocked_" + rebuildBlocker) : "";
  const toggle = (key: SwitchKey, icon: typeof Layers, extra: { disabled?: boolean } = {}) => (
    <SettingRow key={key} title={t(key)} description={t(key + "Desc")} icon={icon} disabled={extra.disabled}>
      <ToggleSwitch label={t(key)} checked={s[key] === true} disabled={extra.disabled} onChange={(v) => patch({ [key]: v })} />
    </SettingRow>
  );
  const profileDesc = o.profiling
    ? "profileRunningDesc"
    : o.instrumented
      ? "instrumentedDesc"
      : o.profileReady
        ? "profileReadyDesc"
        : "profileOfferDesc";

  return (
    <div className="flex flex-col gap-[8px]">
      {o.status === "error" ? (
        <NoticeBox tone="warn" title={t("rebuildFailedTitle")}>
          <p>{t("rebuildFailedText")}</p>
          <Button className="mt-[8px] px-[14px]" onClick={() => void api.openOptimizerLog().catch(() => {})}>
            {t("rebuildFailedLog")}
          </Button>
        </NoticeBox>
      ) : null}
      {rebuild.needed ? (
        <NoticeBox tone="warn" title={t(rebuild.legacy ? "rebuildLegacyTitle" : "rebuildNoteTitle")}>
          <p>{t(rebuild.legacy ? "rebuildLegacyText" : "rebuildNoteText")}</p>
          {rebuild.legacy ? <p className="mt-[4px]">{t("rebuildLegacySaves")}</p> : null}
          <div className="mt-[8px] flex items-center gap-[12px]">
            {o.compiling ? (
              <>
                <span>{rebuildProgressText(o.buildProgress, f)}</span>
                <ProgressBar
                  label={t("rebuildProgressLabel")}
                  fraction={o.buildProgress >= 0 ? o.buildProgress : null}
                  className="w-[220px]"
                />
                <OptimizerDetailsButton />
              </>
            ) : (
              <>
                <Button className="px-[14px]" disabled={rebuildBlocker !== null} onClick={() => void startRebuild()}>
                  {t(rebuild.legacy ? "rebuildLegacyButton" : "rebuildButton")}
                </Button>
                {blockedText ? <span>{blockedText}</span> : null}
              </>
            )}
          </div>
        </NoticeBox>
      ) : null}

      <SectionHeading>{t("groupRenderer")}</SectionHeading>
      {/* Wide enough for the longest default choice, "Automático (padrão do sistema)". */}
      <SettingRow title={t("gpu")} description={t(gpuKnown ? "gpuDesc" : "gpuMissing")} icon={MemoryStick} controlWidth={320}>
        <SelectBox
          label={t("gpu")}
          value={s.gpu}
          options={[
            { value: "auto", text: t("gpuAuto") },
            ...cards.map((c) => ({
              value: c.id,
              text: t(c.id === "ahorro" ? "gpuPowerSaver" : "gpuPerformance"),
              detail: c.kind ? t(c.kind) : undefined,
            })),
          ]}
          onChange={(gpu) => patch({ gpu })}
        />
      </SettingRow>

      <SectionHeading>{t("groupFrameRate")}</SectionHeading>
      <SettingRow title={t("fpsLimit")} description={t("fpsLimitDesc")} icon={Gauge}>
        <SelectBox
          label={t("fpsLimit")}
          value={s.fpsLimit}
          options={[{ value: 60, text: t("fps60") }, { value: 120, text: t("fps120") }]}
          onChange={(fpsLimit) => patch({ fpsLimit: Number(fpsLimit) })}
        />
      </SettingRow>
      {toggle("vsync", RefreshCw)}
      {s.vsync ? <NoticeBox tone="warn" title={t("vsyncWarningTitle")}>{t("vsyncWarning")}</NoticeBox> : null}
      {toggle("earlyFinish", Layers)}

      <SectionHeading>{t("groupEffects")}</SectionHeading>
      {toggle("fxShadows", Layers)}
      {toggle("fxAdditive", Flame)}
      {toggle("fxFilter", Gpu)}

      <SectionHeading>{t("groupOverlay")}</SectionHeading>
      {toggle("showFps", Activity)}
      {toggle("showGpu", Gpu)}
      {toggle("showCpu", Microchip)}
      {toggle("showRam", MemoryStick)}

      {destination ? (
        <>
          <SectionHeading>{t("groupOptimization")}</SectionHeading>
          {toggle("optimizationEnabled", Cpu)}
          {toggle("optimizeDuringGame", Hourglass, { disabled: !s.optimizationEnabled })}
          {s.optimizationEnabled && s.optimizeDuringGame ? (
            <NoticeBox tone="warn" title={t("optimizeDuringGameWarningTitle")}>{t("optimizeDuringGameWarning")}</NoticeBox>
          ) : null}
          {o.configured ? (
            <SettingRow title={t("optimizeNow")} description={f("optimizeNowDesc", o.compiled, o.captured)} icon={Rocket}>
              <Button className="px-[14px]" disabled={compiling} onClick={() => void api.optimizeNow().catch(() => {})}>
                {t("optimizeNowButton")}
              </Button>
            </SettingRow>
          ) : null}
          {o.profileSupported ? (
            <SettingRow title={t("profileTitle")} description={t(profileDesc)} icon={Flame}>
              {o.profiling ? (
                <ProgressBar
                  label={t("profileProgressLabel")}
                  fraction={o.buildProgress >= 0 ? o.buildProgress : null}
                  className="w-[160px]"
                />
              ) : o.profileReady || o.instrumented ? undefined : (
                <Button
                  className="px-[14px]"
                  disabled={o.compiling || rebuildBlocker !== null}
                  title={blockedText || undefined}
                  onClick={requestProfile}
                >
                  {t("profileButton")}
                </Button>
              )}
            </SettingRow>
          ) : null}
        </>
      ) : null}
      <div className="mt-[18px]">
        <NoticeBox title={t("noteFpsTitle")}>{t("noteFps")}</NoticeBox>
      </div>
    </div>
  );
}
