// Every dialog the mock can open, measured in Chromium at the window's minimum size (1120 x 720) and at
// 1440 x 1000 in both languages: it fits the window, its texts wrap inside it and its buttons lie whole inside
// its panel; a dialog that holds the focus itself draws no focus ring; the sections' default texts fit.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { browserSession } from "./browser.mjs";
import { emit, section, text } from "./measure.mjs";

const browser = browserSession({ before, after });
const { missing } = browser;

const SIZES = [[1120, 720], [1440, 1000]];
const LANGUAGES = ["en", "pt-BR"];
const EVERY = SIZES.flatMap(([w, h]) => LANGUAGES.map((lang) => ({ w, h, lang })));

async function open(query, { w, h, lang }, options) {
  const page = await browser.session().page("?" + [lang === "en" ? "" : "lang=" + lang, query].filter(Boolean).join("&"), options);
  await page.setViewportSize({ width: w, height: h });
  return page;
}
const button = (page, lang, key) => page.getByRole("button", { name: text(lang, key), exact: true });
const failedRun = (page) => emit(page, "game-finished", { code: 3, failed: true, seconds: 1, summary: "crash", failureKind: "failureMissingDll" });
const padMapping = async (page, lang) => {
  await section(page, 5);
  await page.getByRole("combobox").first().click();
  await page.getByRole("option", { name: /Generic X-Box pad/ }).click();
  await button(page, lang, "padsdlOpen").click();
};

// Each dialog: the page it needs and how it opens there, in either language; `key` names the dialog when another
// one lies under it.
const DIALOGS = [
  { name: "legacy rebuild", query: "rebuild=legacy", open: (page, lang) => button(page, lang, "rebuildChipButton").click() },
  { name: "error", query: "", open: failedRun },
  { name: "profile confirmation", query: "", open: (page, lang) => button(page, lang, "profileButton").click() },
  { name: "profile overlay", query: "profile=training", open: async () => {} },
  {
    name: "refused close", query: "profile=training", key: "profileCloseTitle",
    open: (page) => emit(page, "close-blocked", null),
  },
  {
    name: "build details", query: "rebuild=needed&build=quiet", key: "buildDetailsTitle",
    open: (page, lang) => button(page, lang, "buildDetails").click(),
  },
  {
    name: "play during a rebuild", query: "rebuild=needed&build=working",
    open: (page) => page.getByTestId("play-plaque").click(),
  },
  { name: "controller mapping", query: "", open: padMapping },
  {
    name: "key capture", query: "",
    open: async (page) => {
      await section(page, 5);
      await page.locator("[data-section-body] button[aria-label$=' 1']").first().click();
    },
  },
  { name: "setup wizard", query: "state=missing", options: { wizard: { found: null } }, open: async () => {} },
];

// Where a dialog's parts lie: the panel against the window, every text against its own box, every button
// against the panel's inner box (or, inside a list that scrolls, against the panel's sides).
const measure = (dialog) =>
  dialog.evaluate((panel) => {
    const problems = [];
    const r = panel.getBoundingClientRect();
    const inner = {
      left: r.left + panel.clientLeft, top: r.top + panel.clientTop,
      right: r.left + panel.clientLeft + panel.clientWidth, bottom: r.top + panel.clientTop + panel.clientHeight,
    };
    const within = (a, b, sideways) =>
      a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && (sideways || (a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5));
    // The title bar lies above every dialog.
    const top = document.querySelector("[data-qor-drag-region]").getBoundingClientRect().bottom;
    if (!within(r, { left: 0, top, right: innerWidth, bottom: innerHeight })) problems.push("the panel leaves the window");
    if (panel.scrollHeight > panel.clientHeight + 1) problems.push("the panel scrolls: it is taller than the window");
    if (panel.scrollWidth > panel.clientWidth + 1) problems.push("the panel scrolls sideways");
    const scrolls = (el) => {
      for (let at = el.parentElement; at && at !== panel; at = at.parentElement) {
        if (/auto|scroll/.test(getComputedStyle(at).overflowY) && at.scrollHeight > at.clientHeight) return true;
      }
      return false;
    };
    for (const el of panel.querySelectorAll("button")) {
      if (!el.checkVisibility()) continue;
      const label = el.textContent.trim() || el.getAttribute("aria-label");
      if (el.scrollWidth > el.clientWidth + 1) problems.push(`button ${label} cuts its label`);
      if (!within(el.getBoundingClientRect(), inner, scrolls(el))) problems.push(`button ${label} lies outside the panel`);
    }
    for (const el of panel.querySelectorAll("h2, p, li, dd, dt, div, span")) {
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (!own || !el.checkVisibility() || el.closest("button, [role=combobox]")) continue;
      // A line the style cuts on purpose with an ellipsis carries its whole text as the tooltip.
      const ellipsis = getComputedStyle(el).textOverflow === "ellipsis" && el.title;
      if (el.scrollWidth > el.clientWidth + 1 && !ellipsis) problems.push(`text cut: ${el.textContent.slice(0, 60)}`);
      if (!within(el.getBoundingClientRect(), inner, scrolls(el))) problems.push(`text outside: ${el.textContent.slice(0, 60)}`);
    }
    return problems;
  });

describe("dialogs at the window's sizes", { skip: missing }, () => {
  it("fits every dialog in the window, with its texts wrapped and its buttons whole inside its panel", async () => {
    const found = [];
    for (const where of EVERY) {
      for (const dialog of DIALOGS) {
        const page = await open(dialog.query, where, dialog.options);
        await dialog.open(page, where.lang);
        const panel = dialog.key ? page.getByRole("dialog", { name: text(where.lang, dialog.key) }) : page.getByRole("dialog");
        await panel.waitFor();
        for (const problem of await measure(panel)) found.push(`${where.w}x${where.h} ${where.lang} ${dialog.name}: ${problem}`);
        assert.deepEqual(page.problems, []);
        await page.close();
      }
    }
    assert.deepEqual(found, []);
  });

  it("draws no focus ring around a dialog that holds the focus itself, and keeps the rings of its controls", async () => {
    const where = { w: 1120, h: 720, lang: "en" };
    const selfFocused = [
      DIALOGS.find((d) => d.name === "error"),
      DIALOGS.find((d) => d.name === "profile overlay"),
      // Opened from the keyboard, as a keyboard user reaches it.
      { ...DIALOGS.find((d) => d.name === "build details"), open: (page, lang) => button(page, lang, "buildDetails").press("Enter") },
    ];
    const ring = (page) =>
      page.evaluate(() => {
        const el = document.activeElement;
        // The look the focus ends in, not a frame of its transition.
        for (const transition of el.getAnimations()) transition.finish();
        const style = getComputedStyle(el);
        return {
          dialog: el.getAttribute("role") === "dialog",
          visible: el.matches(":focus-visible"),
          outline: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0,
          // The parchment buttons mark their focus with a red glow, the text fields with a red border.
          drawn: /rgba?\(163, 25, 15/.test(`${style.outlineColor} ${style.filter} ${style.borderColor}`),
        };
      });
    for (const dialog of selfFocused) {
      const page = await open(dialog.query, where, dialog.options);
      await dialog.open(page, where.lang);
      const name = dialog.key ? { name: text(where.lang, dialog.key) } : {};
      await page.waitForFunction((label) => {
        const panel = document.activeElement;
        return panel?.getAttribute("role") === "dialog" && (!label || panel.getAttribute("aria-label") === label);
      }, name.name ?? null);
      const held = await ring(page);
      assert.deepEqual([held.dialog, held.visible, held.outline], [true, true, false], dialog.name);
      await page.keyboard.press("Tab");
      const control = await ring(page);
      assert.deepEqual([control.dialog, control.drawn], [false, true], `${dialog.name}: the first control shows no ring`);
      await page.close();
    }
  });

  it("shows every section's default choices and placeholders whole", async () => {
    const found = [];
    for (const where of EVERY) {
      const page = await open("", where);
      for (let n = 0; n < 9; n++) {
        await section(page, n);
        const body = page.locator("[data-section-body]");
        await body.locator(".qor-row").first().waitFor();
        const cut = await body.evaluate((root) => {
          const problems = [];
          const ruler = document.createElement("canvas").getContext("2d");
          for (const box of root.querySelectorAll("[role=combobox]")) {
            const label = box.querySelector("span");
            if (label && label.scrollWidth > label.clientWidth + 1) problems.push(`choice ${label.textContent}`);
          }
          for (const field of root.querySelectorAll("input[placeholder]")) {
            if (field.value || !field.placeholder || !field.checkVisibility()) continue;
            const style = getComputedStyle(field);
            ruler.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
            const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
            if (ruler.measureText(field.placeholder).width > room + 1) problems.push(`placeholder ${field.placeholder}`);
          }
          return problems;
        });
        for (const problem of cut) found.push(`${where.w}x${where.h} ${where.lang} section ${n}: ${problem}`);
      }
      await page.close();
    }
    assert.deepEqual(found, []);
  });
});
