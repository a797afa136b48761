// The Other section: interface language, the game's start-up options, direct start, the launcher path for a
// non-Steam shortcut, automatic updates, shortcuts, the log, the report and its markers, the reset of the game
// options and the version.
import {
  Archive, Download, FileText, Flag, Gamepad2, Info, Languages, Link, Minimize2, Rocket, RotateCcw, SkipForward, Zap,
} from "lucide-react";
import type { Settings } from "../backend/types";
import { useAppSlice } from "../state/AppProvider";
import { Button, ReportMarkField, SelectBox, SettingRow, ToggleSwitch, useReportExport } from "../widgets/widgets";

// The two language names are written in their own language, whatever the interface language is.
const LANGUAGES = [
  { value: "pt-BR", text: "Português (Brasil)" },
  { value: "en", text: "English" },
];

type SwitchKey = "skipVideos" | "fastBoot" | "minimizeOnPlay" | "skipLauncher" | "autoUpdate";

export function OtherSection() {
  const { settings, patch, t, f, api, notify, reset, info } = useAppSlice([
    "settings", "patch", "t", "f", "api", "notify", "reset", "info",
  ]);
  const report = useReportExport();
  const toggle = (key: SwitchKey, icon: typeof Zap) => (
    <SettingRow title={t(key)} description={t(key + "Desc")} icon={icon}>
      <ToggleSwitch label={t(key)} checked={settings[key] === true} onChange={(v) => patch({ [key]: v } as Partial<Settings>)} />
    </SettingRow>
  );
  const copyPath = async () => {
    try {
      await navigator.clipboard.writeText(info.launcherPath);
      notify(t("steamCopied"));
    } catch {
      notify(f("steamCopyFailed", info.launcherPath));
    }
  };
  const shortcut = async (desktop: boolean) => {
    try {
      if (await api.createShortcut(desktop)) notify(t("shortcutDone"));
    } catch {
      // the launcher shows nothing for a shortcut it could not make
    }
  };
  return (
    <div className="flex flex-col gap-[8px]">
      <SettingRow title={t("language")} icon={Languages}>
        <SelectBox
          options={LANGUAGES}
          value={settings.language === "pt-BR" ? "pt-BR" : "en"}
          onChange={(language) => patch({ language })}
          label={t("language")}
        />
      </SettingRow>
      {toggle("skipVideos", SkipForward)}
      {toggle("fastBoot", Zap)}
      {toggle("minimizeOnPlay", Minimize2)}
      {toggle("skipLauncher", Rocket)}
      <SettingRow title={t("steam")} description={t("steamDesc")} icon={Gamepad2}>
        <Button className="px-[14px]" onClick={() => void copyPath()}>{t("steamCopy")}</Button>
      </SettingRow>
      {toggle("autoUpdate", Download)}
      <SettingRow title={t("shortcuts")} description={t("shortcutsDesc")} icon={Link}>
        <div className="flex gap-[8px]">
          <Button className="px-[12px]" onClick={() => void shortcut(false)}>{t("menuShortcut")}</Button>
          <Button className="px-[12px]" onClick={() => void shortcut(true)}>{t("desktopShortcut")}</Button>
        </div>
      </SettingRow>
      <SettingRow title={t("log")} description={t("logDesc")} icon={FileText}>
        <Button className="px-[14px]" onClick={() => void api.openLog().catch(() => {})}>{t("open")}</Button>
      </SettingRow>
      <SettingRow title={t("reportExportTitle")} description={t("reportExportDesc")} icon={Archive}>
        <Button className="px-[14px]" disabled={report.busy} onClick={() => void report.run()}>{t("reportExportButton")}</Button>
      </SettingRow>
      {/* The field keeps room for its whole placeholder beside the button in either language. */}
      <SettingRow title={t("reportMarkTitle")} description={t("reportMarkDesc")} icon={Flag} controlWidth={440}>
        <ReportMarkField />
      </SettingRow>
      <SettingRow title={t("reset")} description={t("resetDesc")} icon={RotateCcw}>
        <Button danger className="px-[14px]" onClick={() => void reset().catch(() => {})}>{t("reset")}</Button>
      </SettingRow>
      <SettingRow title={t("about")} description={t("aboutText")} icon={Info}>
        <span className="text-[13px] text-ink-muted">v{info.version}</span>
      </SettingRow>
    </div>
  );
}
