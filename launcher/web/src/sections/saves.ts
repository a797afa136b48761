// How the saves page names and dates what the memory card holds.
import type { SaveArt, SaveSlot } from "../backend/types";

type Format = (key: string, ...args: unknown[]) => string;

export const EMPTY_ART: SaveArt = { places: {}, difficulties: [], thumbnails: {} };

export function placeName(slot: SaveSlot, art: SaveArt, f: Format): string {
  return art.places[String(slot.savePoint)] ?? f("savesZone", slot.zone ? slot.zone : "?");
}

export function difficultyName(slot: SaveSlot, art: SaveArt, f: Format): string {
  return art.difficulties[slot.difficulty] ?? f("savesDifficulty", slot.difficulty + 1);
}

export function playTime(value: unknown): string {
  const s = typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
  const two = (n: number) => String(n).padStart(2, "0");
  return `${Math.floor(s / 3600)}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

export function savePoints(slots: SaveSlot[]): number[] {
  return [...new Set(slots.map((s) => s.savePoint).filter((p) => p > 0))].sort((a, b) => a - b);
}

export function sourceKey(source: string): string {
  if (source === "auto") return "savesSourceAuto";
  if (source === "before-restore") return "savesSourceBeforeRestore";
  return "savesSourceManual";
}

// A picture is only ever taken from an inline image address; anything else (a file, a web address) is not
// loaded at all.
export function safeImage(value: unknown): string | null {
  return typeof value === "string" && value.startsWith("data:image/") ? value : null;
}

export function localDateTime(unixSeconds: number, lang: string): string {
  return new Date(unixSeconds * 1000).toLocaleString(lang === "pt-BR" ? "pt-BR" : "en");
}

// The folder of a file path, cut before its last slash or backslash.
export function folderOfPath(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut >= 0 ? path.slice(0, cut) : path;
}
