// The RetroAchievements section: the switch, the account name, the password kept in the system's credential
// store (the page only ever learns whether one is stored), hardcore mode, notifications and how the game is
// identified.
import { Bell, Disc, Flame, Key, Trophy, User } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useAppSlice } from "../state/AppProvider";
import { Button, SettingRow, TextField, ToggleSwitch } from "../widgets/widgets";

function StatusBox({ children }: { children: ReactNode }) {
  return (
    <div className="flex items-center gap-[11px] rounded-[5px] border border-gold-dark bg-field p-[13px]">
      <Trophy size={20} className="shrink-0 text-crimson" aria-hidden="true" />
      <span className="text-[13px] text-ink-soft">{children}</span>
    </div>
  );
}

export function RetroSection() {
  const { settings: s, patch, t, api, status } = useAppSlice(["settings", "patch", "t", "api", "status"]);
  const storedUser = s.retroAchievementsUser;
  const [hasCredential, setHasCredential] = useState(false);
  const [discOk, setDiscOk] = useState(false);
  const [user, setUser] = useState(storedUser);
  const [password, setPassword] = useState("");
  const isoRequest = useRef(0);

  const check = async (name: string) => {
    if (name.trim() === "") return setHasCredential(false);
    setHasCredential(await api.raHasCredential(name));
  };
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- a user name stored from elsewhere replaces the one being typed
    setUser(storedUser);
    void check(storedUser).catch(() => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps -- check reads only api, which is listed
  }, [api, storedUser]);
  useEffect(() => {
    const request = ++isoRequest.current;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- without an image there is nothing to ask the launcher
    if (!s.iso) return setDiscOk(false);
    api.validateIso(s.iso).then(
      (answer) => request === isoRequest.current && setDiscOk(answer.ok),
      () => request === isoRequest.current && setDiscOk(false),
    );
  }, [api, s.iso]);

  const game = status?.game;
  if (game?.exists && game.modified) return <StatusBox>{t("raOtherEdition")}</StatusBox>;
  const elfOk = game?.valid === true && !game.modified;
  const on = s.retroAchievementsEnabled;

  const commitUser = () => {
    const trimmed = user.trim();
    setUser(trimmed);
    if (trimmed !== storedUser) patch({ retroAchievementsUser: trimmed });
  };
  const save = async () => {
    if (await api.raSaveCredential(storedUser, password)) {
      setPassword("");
      await check(storedUser);
    }
  };
  const remove = async () => {
    await api.raClearCredential();
    await check(storedUser);
  };
  const isoTone = discOk || elfOk ? "text-ok" : "text-warn";
  // The password belongs to the name in the user field: leaving that field stores the name before the password
  // field takes the focus, so a name being typed already opens it (Tab and a click reach it at once).
  const passwordOff = !on || user.trim() === "";

  return (
    <div className="flex flex-col gap-[8px]">
      <StatusBox>{t("raSummary")}</StatusBox>
      <SettingRow title={t("raEnabled")} description={t("raEnabledDesc")} icon={Trophy}>
        <ToggleSwitch label={t("raEnabled")} checked={on} onChange={(v) => patch({ retroAchievementsEnabled: v })} />
      </SettingRow>
      <SettingRow title={t("raUser")} description={t("raUserDesc")} icon={User} disabled={!on}>
        <TextField
          aria-label={t("raUser")}
          className="w-[290px]"
          placeholder={t("raUserPlaceholder")}
          disabled={!on}
          value={user}
          onChange={(e) => setUser(e.target.value)}
          onBlur={commitUser}
          onKeyDown={(e) => {
            if (e.key === "Enter") commitUser();
          }}
        />
      </SettingRow>
      <SettingRow
        title={t("raPassword")}
        description={t(hasCredential ? "raPasswordSaved" : "raPasswordDesc")}
        icon={Key}
        controlWidth={380}
        disabled={passwordOff}
      >
        <div className="flex items-center gap-[8px]">
          <TextField
            aria-label={t("raPassword")}
            type="password"
            autoComplete="off"
            className="w-[190px]"
            placeholder={t("raPasswordPlaceholder")}
            disabled={passwordOff}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
          <Button className="px-[12px]" disabled={password === ""} onClick={() => void save().catch(() => {})}>{t("raSave")}</Button>
          {hasCredential ? <Button className="px-[12px]" onClick={() => void remove().catch(() => {})}>{t("raRemover")}</Button> : null}
        </div>
      </SettingRow>
      <SettingRow title={t("raHardcore")} description={t("raHardcoreDesc")} icon={Flame} disabled={!on || !hasCredential}>
        <ToggleSwitch label={t("raHardcore")} checked={s.retroAchievementsHardcore} disabled={!on || !hasCredential} onChange={(v) => patch({ retroAchievementsHardcore: v })} />
      </SettingRow>
      <SettingRow title={t("raNotifications")} description={t("raNotificationsDesc")} icon={Bell} disabled={!on || !hasCredential}>
        <ToggleSwitch label={t("raNotifications")} checked={s.retroAchievementsNotifications} disabled={!on || !hasCredential} onChange={(v) => patch({ retroAchievementsNotifications: v })} />
      </SettingRow>
      <SettingRow title={t("raIso")} description={t(discOk ? "raIsoOk" : elfOk ? "raIsoElf" : "raIsoDesc")} icon={Disc}>
        <span className={`text-[13px] font-semibold ${isoTone}`}>{t(discOk ? "raIsoSource" : elfOk ? "raIsoRequired" : "raIsoModified")}</span>
      </SettingRow>
    </div>
  );
}
