// The Other section. For now it holds its first row, the interface language; the section's remaining rows
// come with the section itself.
import { Languages } from "lucide-react";
import { useApp } from "../state/AppProvider";
import { SelectBox, SettingRow } from "../widgets/widgets";

// The two language names are written in their own language, whatever the interface language is.
const LANGUAGES = [
  { value: "pt-BR", text: "Português (Brasil)" },
  { value: "en", text: "English" },
];

export function OtherSection() {
  const { settings, patch, t } = useApp();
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
    </div>
  );
}
