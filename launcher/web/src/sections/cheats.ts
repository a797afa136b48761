// The cheats and the gamepad chord that opens the game's cheat menu.
export const CHEATS = [
  "god_mode", "one_hit_kill", "infinite_magic", "infinite_rage", "max_orbs", "all_upgrades", "all_powers",
  "max_meters", "unlock_extras",
] as const;

const CHORD_LABELS: Record<string, string> = {
  "1": "D-pad ↑", "2": "D-pad →", "3": "D-pad ↓", "4": "D-pad ←", "5": "Y / △", "6": "B / ○", "7": "A / ✕",
  "8": "X / □", "9": "LB / L1", "10": "LT / L2", "11": "RB / R1", "12": "RT / R2", "13": "Back / Select",
  "15": "Start", "16": "LS / L3", "17": "RS / R3",
};

export const cheatPieces = (text: string) => (typeof text === "string" && text ? text.split(",") : []);

export function toggleCheat(text: string, id: string, on: boolean): string {
  const pieces = cheatPieces(text);
  return CHEATS.filter((c) => (c === id ? on : pieces.includes(c))).join(",");
}

export function chordLabel(chord: string, none: string): string {
  if (typeof chord !== "string" || !chord) return none;
  return chord
    .split("+")
    .map((piece) => (Object.hasOwn(CHORD_LABELS, piece) ? CHORD_LABELS[piece] : "#" + piece))
    .join(" + ");
}
