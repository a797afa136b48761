// The Textures section: the replacement switch, the texture pack offer with its download and extraction
// progress, and the textures folder. The install itself lives in the provider, so it outlives the page.
import { Download, FolderOpen, Layers, Zap } from "lucide-react";
import { useEffect, useState } from "react";
import type { TexturePackInfo, TexturePackProgress } from "../backend/types";
import { formatGigabytes, upperCaseFor, type Locale } from "../catalog/catalog";
import { useAppSlice } from "../state/AppProvider";
import { Button, RedButton, SettingRow, StatusLine, ToggleSwitch } from "../widgets/widgets";

export type OfferState = "hidden" | "offer" | "ask";

export function offerState(customTextures: boolean, pack: TexturePackInfo | null, ready: boolean): OfferState {
  if (!customTextures || !pack || pack.status.installed) return "hidden";
  return ready ? "offer" : "ask";
}

export function progressText(p: TexturePackProgress, lang: Locale, f: (key: string, ...args: unknown[]) => string): string {
  if (p.stage === "extracting") return f("texturePackExtracting", p.done, p.total);
  if (p.total > 0) return f("texturePackDownloading", formatGigabytes(p.done, lang), formatGigabytes(p.total, lang));
  return f("texturePackWorking");
}

function localDate(text: string, lang: Locale): string {
  const when = new Date(text);
  return Number.isNaN(when.getTime()) ? "" : when.toLocaleDateString(lang);
}

export function TexturesSection() {
  const { settings: s, patch, t, f, lang, api, status, textureInstall, installTexturePack, notify } = useAppSlice([
    "settings", "patch", "t", "f", "lang", "api", "status", "textureInstall", "installTexturePack", "notify",
  ]);
  const [pack, setPack] = useState<TexturePackInfo | null>(null);
  const active = textureInstall.active;

  useEffect(() => {
    let live = true;
    api.texturePackInfo().then(
      (answer) => {
        if (live) setPack(answer);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api]);
  // A finished install is the pack's new status; the server's information stays.
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the pack's state also holds the launcher's own answer, so it is not derived from the install alone
    if (textureInstall.installed) setPack((p) => ({ meta: p?.meta ?? null, status: textureInstall.installed! }));
  }, [textureInstall.installed]);

  const state = offerState(s.customTextures, pack, status?.ready === true);
  const meta = pack?.meta ?? null;
  const progress = textureInstall.progress;
  const percent = progress ? Math.round(progress.overall * 100) : 0;

  return (
    <div className="flex flex-col gap-[8px]">
      <SettingRow title={t("customTextures")} description={t("customTexturesDesc")} icon={Layers}>
        <ToggleSwitch label={t("customTextures")} checked={s.customTextures} disabled={active} onChange={(customTextures) => patch({ customTextures })} />
      </SettingRow>
      {active ? <StatusLine severity="warning">{t("texturePackBusy")}</StatusLine> : null}
      {state === "ask" ? <StatusLine severity="warning">{t("texturePackNeedsGame")}</StatusLine> : null}
      {state === "offer" ? (
        <div role="region" aria-label={t("texturePack")} className="qor-pack-card relative rounded-[8px] p-[16px]">
          <div className="flex items-center gap-[14px]">
            <span className="flex h-[40px] w-[40px] shrink-0 items-center justify-center rounded-full border border-gold/50 bg-cream/85">
              <Download size={19} className="text-accent" aria-hidden="true" />
            </span>
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-[8px] font-title text-[15px] font-bold text-ink">
                {upperCaseFor(lang, t("texturePack"))}
                <span className="rounded-[3px] bg-accent px-[6px] text-[10px] text-cream">{t("texturePackBadge")}</span>
              </div>
              <div className="text-[13px] text-ink-soft">
                {f("texturePackDesc", meta ? formatGigabytes(meta.size, lang) : "?")}
              </div>
            </div>
          </div>
          <div className="qor-rule my-[10px] opacity-75" />
          <div className="flex items-center gap-[12px]">
            <span className="flex-1 text-[12px] text-ink-soft">
              {meta && meta.uploaded ? f("texturePackUpdated", localDate(meta.uploaded, lang)) : ""}
            </span>
            <RedButton disabled={active} onClick={() => void (active ? undefined : installTexturePack(meta ? meta.size : 0))}>
              {t(active ? "texturePackWorking" : "texturePackDownload")}
            </RedButton>
          </div>
          {progress ? (
            <div className="mt-[10px] flex items-center gap-[10px]">
              <div className="h-[8px] flex-1 overflow-hidden rounded-full bg-ink/20">
                <div className="h-full rounded-full bg-accent" style={{ width: `${Math.max(1, progress.overall * 100)}%` }} />
              </div>
              <span className="text-[12px] text-ink-soft" data-testid="texture-progress">
                {progressText(progress, lang, f)} · {percent} %
              </span>
            </div>
          ) : null}
        </div>
      ) : null}
      <SettingRow title={t("asyncTextures")} description={t("asyncTexturesDesc")} icon={Zap} disabled={!s.customTextures}>
        <ToggleSwitch label={t("asyncTextures")} checked={s.asyncTextures} disabled={!s.customTextures} onChange={(asyncTextures) => patch({ asyncTextures })} />
      </SettingRow>
      <SettingRow title={t("texturesFolder")} description={t("texturesFolderDesc")} icon={FolderOpen} disabled={!s.customTextures}>
        <Button
          className="px-[14px]"
          disabled={active || !s.customTextures}
          onClick={() =>
            void api.openTexturesFolder().then((ok) => {
              if (!ok) notify(t("texturesNeedGame"));
            }, () => {})
          }
        >
          {t("open")}
        </Button>
      </SettingRow>
    </div>
  );
}
