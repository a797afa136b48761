// Measurements and small steps the layout tests share: how a text lies in its box, where a box lies, the mock's
// events and the navigation.
import { readFileSync } from "node:fs";

export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__QOR_MOCK__.emit(e, p), [event, payload]);
export const section = (page, index) => page.getByRole("navigation").getByRole("button").nth(index).click();

// How an element's text lies: its number of lines and whether its box cuts it.
export const textFit = (locator) =>
  locator.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    return { text: el.textContent, lines: tops.size, cut: el.scrollWidth > el.clientWidth };
  });
export const box = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
export const inside = (a, b, slack = 0.5) =>
  a.left >= b.left - slack && a.right <= b.right + slack && a.top >= b.top - slack && a.bottom <= b.bottom + slack;

// The catalogue's texts, to find the controls by their labels in either language.
const catalogue = (lang) => JSON.parse(readFileSync(new URL(`../src/catalog/${lang}.json`, import.meta.url), "utf8"));
const CATALOGUES = { en: catalogue("en"), "pt-BR": catalogue("pt-BR") };
export const text = (lang, key) => CATALOGUES[lang][key] ?? CATALOGUES.en[key];
