// UiTextCatalog and its operations: look a key up in the interface language, fill its placeholders, write
// durations, sizes and capitals for that language, and choose the language.
import { browserLanguage } from "./language";
import { en, ptBR } from "./texts";

export type Locale = "en" | "pt-BR";
export const CATALOG: Record<Locale, Record<string, string>> = { en, "pt-BR": ptBR };

export function resolveLocale(value: unknown): Locale {
  return value === "pt-BR" ? "pt-BR" : "en";
}

// The locale's text, else the English one, else the key itself: a missing text shows as its name.
export function lookupText(locale: Locale, key: string): string {
  const own = Object.hasOwn(CATALOG[locale], key) ? CATALOG[locale][key] : undefined;
  if (typeof own === "string") return own;
  const english = Object.hasOwn(en, key) ? (en as Record<string, string>)[key] : undefined;
  return typeof english === "string" ? english : key;
}

function argumentText(value: unknown): string {
  if (typeof value === "number") return String(value);
  if (value === null || value === undefined) return "";
  return String(value);
}

// The first %i of the template is replaced by argument i as plain text; placeholders without an argument stay
// visible and surplus arguments are ignored. Only the template is searched, never an inserted argument, so a
// value that itself holds "%2" (a path, a launcher message) is shown as it is.
export function formatText(locale: Locale, key: string, ...args: unknown[]): string {
  const used = new Set<number>();
  return lookupText(locale, key).replace(/%([1-9])/g, (mark, digit: string) => {
    const i = Number(digit);
    if (i > args.length || used.has(i)) return mark;
    used.add(i);
    return argumentText(args[i - 1]);
  });
}

export function formatDuration(locale: Locale, seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds - h * 3600) / 60);
  if (h > 0) return formatText(locale, "hoursMinutes", h, m);
  if (m > 0) return formatText(locale, "minutes", m);
  return formatText(locale, "seconds", seconds);
}

export function upperCaseFor(locale: Locale, text: string): string {
  return text.toLocaleUpperCase(locale === "pt-BR" ? "pt-BR" : "en-US");
}

export { browserLanguage };

export function splashLocale(tag: string = browserLanguage()): Locale {
  return tag.toLowerCase().startsWith("pt") ? "pt-BR" : "en";
}

export function formatGigabytes(bytes: number, locale: Locale): string {
  return new Intl.NumberFormat(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(bytes / 1024 ** 3);
}

export function formatCount(value: number, locale: Locale): string {
  return new Intl.NumberFormat(locale).format(value);
}

export function raiseFraction(previous: number, value: unknown): number {
  const v = typeof value === "number" && Number.isFinite(value) ? value : 0;
  const p = Number.isFinite(previous) ? previous : 0;
  return Math.min(1, Math.max(p, v));
}

