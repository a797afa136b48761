// The Files section: the three paths of the installed game with their verdicts, where the memory card lies,
// the automatic search and the setup wizard.
import { Disc, FileCode, Play, Save, type LucideIcon } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useAppSlice } from "../state/AppProvider";
import { Button, PathField } from "../widgets/widgets";
import { folderOfPath } from "./saves";

function StackedPathRow({ icon: Icon, title, description, children }: { icon: LucideIcon; title: string; description: string; children: ReactNode }) {
  return (
    <div className="qor-row grid grid-cols-[22px_1fr] gap-x-[14px] gap-y-[8px] pt-[12px] pr-[18px] pb-[12px] pl-[22px]">
      <Icon size={22} strokeWidth={1.6} className="text-ink-soft" aria-hidden="true" />
      <div className="flex flex-col">
        <div className="qor-text-shadow text-[14.5px] font-bold text-ink">{title}</div>
        <div className="text-[13px] text-[#47321f]">{description}</div>
      </div>
      <div className="col-start-2">{children}</div>
    </div>
  );
}

export function FilesSection() {
  const { settings: s, patch, status, t, f, api, detectPaths, openWizard } = useAppSlice([
    "settings", "patch", "status", "t", "f", "api", "detectPaths", "openWizard",
  ]);
  const [card, setCard] = useState("");
  useEffect(() => {
    let live = true;
    if (!s.elf) {
      // eslint-disable-next-line react-hooks/set-state-in-effect -- without a game there is no card to ask the launcher for
      setCard("");
      return;
    }
    api.memoryCardFile(s.elf).then(
      (path) => live && setCard(path),
      () => live && setCard(""),
    );
    return () => {
      live = false;
    };
  }, [api, s.elf]);

  const game = status?.game;
  const elfStatus = !game?.exists ? t("notFound") : game.modified ? t("experimentalElf") : game.valid ? t("elfOk") : f("elfInvalid", game.crc);
  const elfSeverity = game?.valid ? "success" : game?.exists ? "warning" : "error";
  const exe = status?.executable;
  const exeStatus = !exe?.exists ? t("notFound") : exe.executable ? t("executableOk") : t("executableNotExe");

  return (
    <div className="flex flex-col gap-[8px]">
      <StackedPathRow icon={FileCode} title={t("elf")} description={t("elfDesc")}>
        <PathField
          path={s.elf}
          dialogTitle={t("chooseElf")}
          filters={[{ name: "SCUS_912.04", extensions: ["04"] }, { name: "*", extensions: ["*"] }]}
          status={elfStatus}
          severity={elfSeverity}
          onChange={(elf) => patch({ elf })}
        />
      </StackedPathRow>
      {status?.data?.ok !== true ? (
        <StackedPathRow icon={Disc} title={t("iso")} description={t("isoDesc")}>
          <PathField
            path={s.iso}
            clearable
            dialogTitle={t("chooseIso")}
            filters={[{ name: "ISO", extensions: ["iso", "ISO"] }, { name: "*", extensions: ["*"] }]}
            status={t(status?.data?.chosenIsoMissing ? "chosenIsoMissing" : "isoMissing")}
            severity="error"
            onChange={(iso) => patch({ iso })}
          />
        </StackedPathRow>
      ) : null}
      <StackedPathRow icon={Play} title={t("executable")} description={t("executableDesc")}>
        <PathField
          path={s.executable}
          dialogTitle={t("chooseExecutable")}
          status={exeStatus}
          severity={exe?.executable ? "success" : "error"}
          onChange={(executable) => patch({ executable })}
        />
      </StackedPathRow>
      {s.elf ? (
        <StackedPathRow icon={Save} title={t("memory")} description={t("memoryDesc")}>
          <PathField path={card} folderOnly openTarget={folderOfPath(card)} onChange={() => {}} />
        </StackedPathRow>
      ) : null}
      <div className="flex gap-[10px] pl-[58px]">
        <Button className="px-[14px]" onClick={() => void detectPaths(true).catch(() => {})}>{t("detect")}</Button>
        <Button className="px-[14px]" onClick={openWizard}>{t("wizTitle")}</Button>
      </div>
    </div>
  );
}
