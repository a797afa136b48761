// The Graphics section: display mode, window size and aspect, render scale, filters and picture adjustments.
// It holds no state: every control shows the provider's settings and every change is one patch.
import {
  Contrast, Droplet, Expand, Film, Grid2x2, Image, Maximize, Monitor, MoveHorizontal, RectangleHorizontal,
  RotateCcw, SlidersHorizontal, SquareDashed, Sun, SunMoon, TriangleAlert,
} from "lucide-react";
import { useMemo } from "react";
import { useAppSlice } from "../state/AppProvider";
import { BelowFold } from "../widgets/belowFold";
import { Button, NoticeBox, RangeSlider, SectionHeading, SelectBox, SettingRow, ToggleSwitch } from "../widgets/widgets";
import {
  ADJUSTMENTS, ASPECTS, PRESETS, RENDER_SCALES, aspectLabel, aspectPatch, presetInForce, presetPatch, scaleInForce,
  scaleLabel, scaleText, sizeValue, widescreenPatch, windowSizeOptions,
} from "./graphics";

// The preset box is wider than the other controls: its labels are the longest of the page.
const PRESET_WIDTH = 440;
const ADJUSTMENT_ICONS = { brightness: Sun, contrast: Contrast, gamma: SunMoon, saturation: Droplet };

export function GraphicsSection() {
  const { settings: s, patch, t, f, info } = useAppSlice(["settings", "patch", "t", "f", "info"]);
  const d = info.display;
  const windowed = s.displayMode === "window";
  const sizes = useMemo(() => windowSizeOptions(s.aspectMode, d, t("native")), [s.aspectMode, d, t]);
  const aspectOptions = ASPECTS.map((a) => ({
    value: a.value,
    text: aspectLabel(a.ratio, d, t(a.key), t("screenAspect")),
    detail: a.detail ? t(a.detail) : undefined,
  }));
  const presetOptions = [
    ...PRESETS.map((p) => ({ value: p.value, text: t(p.key) })),
    { value: "custom", text: t("presetCustom"), disabled: true },
  ];
  const scaleOptions = RENDER_SCALES.map((scale) => ({ value: scaleText(scale), ...scaleLabel(scale, f) }));
  const scale = Number(scaleInForce(s.internalResolution));
  const adjusted = ADJUSTMENTS.some((k) => s[k] !== 50);
  const resolutionOptions = windowed
    ? sizes.map((o) => ({ value: o.value, text: o.text }))
    : [{ value: "native", text: `${d.widthPx} × ${d.heightPx}  (${t("native")})` }];

  return (
    <div className="flex flex-col gap-[8px]">
      <SectionHeading>{t("groupDisplay")}</SectionHeading>
      <SettingRow title={t("modeValue")} description={t("modeDesc")} icon={Monitor}>
        <SelectBox
          label={t("modeValue")}
          value={s.displayMode}
          options={[{ value: "fullscreen", text: t("fullscreen") }, { value: "window", text: t("window") }]}
          onChange={(displayMode) => patch({ displayMode })}
        />
      </SettingRow>
      <SettingRow title={t("widescreen")} description={t("widescreenDesc")} icon={MoveHorizontal}>
        <ToggleSwitch label={t("widescreen")} checked={s.widescreen} onChange={(on) => patch(widescreenPatch(on, s, d))} />
      </SettingRow>
      <SettingRow title={t("aspectMode")} description={t("aspectDesc")} icon={RectangleHorizontal} disabled={!s.widescreen}>
        <SelectBox
          label={t("aspectMode")}
          value={s.aspectMode}
          options={aspectOptions}
          disabled={!s.widescreen}
          onChange={(aspect) => patch(aspectPatch(aspect, s, d))}
        />
      </SettingRow>
      {s.widescreen && s.aspectMode === "32:9" ? (
        <NoticeBox tone="warn" title={t("aspect329NoteTitle")}>{t("aspect329Note")}</NoticeBox>
      ) : null}
      <SettingRow title={t("resolution")} description={t(windowed ? "windowResolution" : "fullResolution")} icon={Maximize}>
        <SelectBox
          label={t("resolution")}
          value={windowed ? sizeValue(s.widthPx, s.heightPx) : "native"}
          options={resolutionOptions}
          disabled={!windowed}
          onChange={(value) => {
            const [widthPx, heightPx] = value.split("x").map(Number);
            patch({ widthPx, heightPx });
          }}
        />
      </SettingRow>
      <SettingRow title={t("stretch")} description={t("stretchDesc")} icon={Expand} disabled={s.aspectMode !== ""}>
        <ToggleSwitch
          label={t("stretch")}
          checked={s.aspectMode === "" && s.stretch}
          disabled={s.aspectMode !== ""}
          onChange={(stretch) => patch({ stretch })}
        />
      </SettingRow>

      <SectionHeading>{t("groupImage")}</SectionHeading>
      <SettingRow title={t("presetTitle")} description={t("presetDesc")} icon={SlidersHorizontal} controlWidth={PRESET_WIDTH}>
        <SelectBox
          label={t("presetTitle")}
          value={presetInForce(s)}
          options={presetOptions}
          onChange={(value) => {
            const p = presetPatch(value);
            if (p) patch(p);
          }}
        />
      </SettingRow>
      <SettingRow title={t("internal")} description={t("internalDesc")} icon={Grid2x2}>
        <SelectBox
          label={t("internal")}
          value={scaleInForce(s.internalResolution)}
          options={scaleOptions}
          onChange={(internalResolution) => patch({ internalResolution })}
        />
      </SettingRow>
      {scale >= 3 ? <NoticeBox tone="warn" title={t("scaleWarningTitle")}>{t("scaleWarning")}</NoticeBox> : null}
      <SettingRow title={t("scaling")} description={t("scalingDesc")} icon={Image}>
        <SelectBox
          label={t("scaling")}
          value={s.filter}
          options={[
            { value: "fsr", text: t("filterFsr") },
            { value: "bilinear", text: t("filterBilinear") },
            { value: "pixel", text: t("filterPixel") },
          ]}
          onChange={(filter) => patch({ filter })}
        />
      </SettingRow>
      <SettingRow title={t("sharpness")} description={t("sharpnessDesc")} icon={TriangleAlert} disabled={s.filter !== "fsr"}>
        <div className={s.filter !== "fsr" ? "pointer-events-none w-full opacity-50" : "w-full"}>
          <RangeSlider label={t("sharpness")} value={s.sharpness} from={0} to={1} step={0.05} onChange={(sharpness) => patch({ sharpness })} />
        </div>
      </SettingRow>
      {/* Below the fold at the window's sizes. */}
      <BelowFold className="flex flex-col gap-[8px]">
        <SettingRow title={t("fxaa")} description={t("fxaaDesc")} icon={SquareDashed}>
          <ToggleSwitch label={t("fxaa")} checked={s.fxaa} onChange={(fxaa) => patch({ fxaa })} />
        </SettingRow>
        <SettingRow title={t("progressive")} description={t("progressiveDesc")} icon={Film}>
          <ToggleSwitch label={t("progressive")} checked={s.progressive480p} onChange={(progressive480p) => patch({ progressive480p })} />
        </SettingRow>

        <SectionHeading>{t("groupImageAdjustment")}</SectionHeading>
        {ADJUSTMENTS.map((key) => (
          <SettingRow key={key} title={t(key)} description={t(key + "Desc")} icon={ADJUSTMENT_ICONS[key]}>
            <RangeSlider label={t(key)} value={s[key]} from={0} to={100} step={1} onChange={(v) => patch({ [key]: v })} />
          </SettingRow>
        ))}
        <SettingRow title={t("imageReset")} description={t("imageResetDesc")} icon={RotateCcw}>
          <Button
            disabled={!adjusted}
            onClick={() => patch({ brightness: 50, contrast: 50, gamma: 50, saturation: 50 })}
          >
            {t("imageResetButton")}
          </Button>
        </SettingRow>
      </BelowFold>
    </div>
  );
}
