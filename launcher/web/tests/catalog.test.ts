import { describe, expect, it } from "vitest";
import {
  CATALOG, formatDuration, formatGigabytes, formatText, lookupText, raiseFraction, resolveLocale, splashLocale,
  upperCaseFor, type Locale,
} from "../src/catalog/catalog";
import { en, ptBR } from "../src/catalog/texts";
import quoted from "./quoted-texts.json";

const placeholders = (text: string) => (text.match(/%[1-9]/g) ?? []).sort();

describe("catalogue", () => {
  it("holds the same 746 keys in both languages, each with the same placeholders and no markup", () => {
    const enKeys = Object.keys(en);
    expect(enKeys).toHaveLength(746);
    expect(Object.keys(ptBR)).toEqual(enKeys);
    for (const key of enKeys) {
      const english = (en as Record<string, string>)[key];
      const portuguese = (ptBR as Record<string, string>)[key];
      expect(english, key).not.toBe("");
      expect(portuguese, key).not.toBe("");
      expect(placeholders(portuguese), key).toEqual(placeholders(english));
      expect(new Set(placeholders(english)).size, key).toBe(placeholders(english).length);
      expect(english + portuguese, key).not.toMatch(/[<>]|\n/);
    }
  });

  // quoted-texts.json holds the texts that must read word for word as given (key -> en, pt-BR): a reworded text
  // fails here instead of reaching the player's screen.
  it("holds every given text exactly", () => {
    const entries = Object.entries(quoted as Record<string, Partial<Record<Locale, string>>>);
    expect(entries.length).toBeGreaterThan(400);
    const differing: string[] = [];
    for (const [key, texts] of entries) {
      for (const [locale, text] of Object.entries(texts) as [Locale, string][]) {
        if (CATALOG[locale][key] !== text) differing.push(`${locale} ${key}: ${CATALOG[locale][key]} ≠ ${text}`);
      }
    }
    expect(differing).toEqual([]);
  });

  it("falls back to English, then to the key itself", () => {
    expect(lookupText("pt-BR", "tabGraphics")).toBe("Gráficos");
    expect(lookupText("pt-BR", "noSuchKey")).toBe("noSuchKey");
    expect(lookupText("en", "noSuchKey")).toBe("noSuchKey");
  });

  it.each([
    ["savesSlot", [], "Slot %1"],
    ["savesSlot", [3], "Slot 3"],
    ["buildFilesValue", [12, 340, "extra"], "12 of 340"],
    ["reportSaved", ["a%2b<i>.zip"], "Report saved: a%2b<i>.zip"],
    ["scaleLabel", [1.5, 720, "x"], "1.5× (~720px/x)"],
  ])("formatText %s %j", (key, args, expected) => {
    expect(formatText("en", key, ...(args as unknown[]))).toBe(expected);
  });

  it.each([
    [3725, "1 h 2 min"],
    [125, "2 min"],
    [59, "59 s"],
  ])("formatDuration %d", (seconds, expected) => {
    expect(formatDuration("en", seconds)).toBe(expected);
  });

  it("chooses the language", () => {
    for (const v of ["pt", "es", "", undefined, "PT-BR"]) expect(resolveLocale(v)).toBe("en");
    expect(resolveLocale("pt-BR")).toBe("pt-BR");
    expect(splashLocale("PT-pt")).toBe("pt-BR");
    expect(splashLocale("en-US")).toBe("en");
  });

  it("writes sizes and capitals for the language", () => {
    expect(formatGigabytes(1073741824, "en")).toBe("1.00");
    expect(formatGigabytes(1073741824, "pt-BR")).toBe("1,00");
    expect(upperCaseFor("pt-BR", lookupText("pt-BR", "settingsSubtitle"))).toBe("PERSONALIZE A SUA EXPERIÊNCIA");
    expect(upperCaseFor("en", "straße")).toBe("STRASSE");
  });

  it.each([
    [0.5, 0.4, 0.5],
    [0.5, "x", 0.5],
    [0.5, Number.NaN, 0.5],
    [0.9, 1.7, 1],
  ])("raiseFraction(%s, %s)", (previous, value, expected) => {
    expect(raiseFraction(previous as number, value)).toBe(expected);
  });
});
