// Where the view and the keyboard are after the player moves on, in Chromium with the mock backend: a section
// opens at its top, Tab from a new RetroAchievements user name reaches the password field, a double-click moves
// the setup wizard one step only, and each wizard step takes the focus (closing gives it back to the opener).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { browserSession } from "./browser.mjs";

const browser = browserSession({ before, after });
const { missing } = browser;

const SIZES = [[1120, 720], [1440, 1000]];
const LANGUAGES = ["en", "pt-BR"];
const EVERY = SIZES.flatMap(([w, h]) => LANGUAGES.map((lang) => ({ w, h, lang })));
const CATALOGUE = Object.fromEntries(
  LANGUAGES.map((lang) => [lang, JSON.parse(readFileSync(new URL(`../src/catalog/${lang}.json`, import.meta.url), "utf8"))]),
);

async function open(lang, w, h, query = "", options) {
  const parts = [query, lang === "en" ? "" : `lang=${lang}`].filter(Boolean);
  const page = await browser.session().page(parts.length ? "?" + parts.join("&") : "", options);
  await page.setViewportSize({ width: w, height: h });
  return page;
}
const section = (page, index) => page.getByRole("navigation").getByRole("button").nth(index).click();
const focused = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return a === document.body || !a ? "body" : a.getAttribute("aria-label") ?? a.textContent.trim();
  });
const step = async (page) => Number(await page.locator("[data-wizard-step]").getAttribute("data-wizard-step"));

describe("sections open at their top", { skip: missing }, () => {
  it("scrolls Graphics to its bottom with the wheel, and Performance and Graphics open at their top after", async () => {
    for (const { w, h, lang } of EVERY) {
      const where = `${w}x${h} ${lang}`;
      const page = await open(lang, w, h);
      const body = page.locator("[data-section-body]");
      const middle = await body.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      });
      await page.mouse.move(middle.x, middle.y);
      for (let i = 0; i < 10; i++) await page.mouse.wheel(0, 600);
      await page.waitForFunction(() => {
        const el = document.querySelector("[data-section-body]");
        return el.scrollHeight > el.clientHeight && el.scrollTop >= el.scrollHeight - el.clientHeight - 1;
      });
      for (const [index, id] of [[2, "performance"], [0, "graphics"]]) {
        await section(page, index);
        const shown = page.locator(`[data-section-body="${id}"]`);
        await shown.locator(".qor-row").first().waitFor();
        assert.equal(await shown.evaluate((el) => el.scrollTop), 0, `${where}: ${id}`);
      }
      assert.deepEqual(page.problems, []);
      await page.close();
    }
  });
});

describe("RetroAchievements account", { skip: missing }, () => {
  for (const how of ["Tab", "a click"]) {
    it(`reaches the password field with ${how} after a new user name, which the password is saved under`, async () => {
      for (const lang of LANGUAGES) {
        const text = CATALOGUE[lang];
        const page = await open(lang, 1120, 720);
        const saved = [];
        await page.exposeFunction("savedCredential", (user, password) => saved.push([user, password]));
        await page.evaluate(() => {
          const mock = window.__QOR_MOCK__;
          mock.raSaveCredential = async (user, password) => (window.savedCredential(user, password), true);
        });
        await section(page, 8);
        await page.getByRole("switch", { name: text.raEnabled }).click();
        const user = page.getByRole("textbox", { name: text.raUser });
        await user.click();
        await page.keyboard.type("  player ");
        if (how === "Tab") await page.keyboard.press("Tab");
        // Forced: the click lands as the player's does, also on a field that is still disabled.
        else await page.getByLabel(text.raPassword, { exact: true }).click({ force: true });
        assert.equal(await focused(page), text.raPassword, lang);
        await page.keyboard.type("secret");
        assert.equal(await page.getByLabel(text.raPassword, { exact: true }).inputValue(), "secret", lang);
        assert.equal(await user.inputValue(), "player", lang);
        await page.getByRole("button", { name: text.raSave, exact: true }).click();
        await page.getByText(text.raPasswordSaved).waitFor();
        assert.deepEqual(saved, [["player", "secret"]], lang);
        await page.close();
      }
    });
  }
});

describe("setup wizard steps", { skip: missing }, () => {
  const TOOLS_MISSING = { detected: "/d/qor.iso", found: null, info: { environment: { vs: false, git: true } } };
  const NOTHING_MISSING = { detected: "/d/qor.iso", found: null, info: { environment: { vs: true, git: true } } };
  const pressed = async (page, key, lang) => {
    const button = page.getByRole("dialog").getByRole("button", { name: CATALOGUE[lang][key].toLocaleUpperCase(lang), exact: true });
    await button.waitFor();
    return button;
  };

  it("moves one step for a double-click on NEXT, and a double-click asks before cancelling a run", async () => {
    const cases = [
      // The components step's NEXT becomes INSTALL; so does the location step's when nothing is missing.
      { script: TOOLS_MISSING, singles: 2, at: 3 },
      { script: NOTHING_MISSING, singles: 1, at: 3 },
      // At the disc step a double-click reaches the location step, not the one after.
      { script: TOOLS_MISSING, singles: 0, at: 1 },
    ];
    for (const lang of LANGUAGES) {
      for (const { script, singles, at } of cases) {
        const where = `${lang} ${singles} single clicks`;
        const page = await open(lang, 1120, 720, "state=missing", { wizard: { ...script, installStepMs: 60000 } });
        await page.getByRole("dialog").waitFor();
        const next = await pressed(page, "wizNext", lang);
        await page.waitForFunction(() => !document.querySelector("[data-wizard-step] button:disabled"));
        for (let i = 0; i < singles; i++) {
          const was = await step(page);
          await next.click();
          await page.waitForFunction((s) => Number(document.querySelector("[data-wizard-step]").dataset.wizardStep) > s, was);
        }
        await next.dblclick();
        await page.waitForTimeout(100);
        assert.equal(await step(page), at, where);
        if (at === 3) {
          // Once at the summary, one click installs; a double-click on Cancel installation only asks.
          await (await pressed(page, "wizInstall", lang)).click();
          await page.locator('[data-wizard-step="4"]').waitFor();
          await page.getByRole("button", { name: CATALOGUE[lang].wizCancelInstallation }).dblclick();
          await page.getByRole("button", { name: CATALOGUE[lang].wizYesCancel }).waitFor();
          await page.waitForTimeout(100);
          assert.equal(await step(page), 4, where);
          assert.equal(await page.getByText(CATALOGUE[lang].wizConfirmCancel).count(), 1, where);
        }
        assert.deepEqual(page.problems, [], where);
        await page.close();
      }
    }
  });

  it("gives each new step the focus and the opener the focus back when it closes", async () => {
    for (const lang of LANGUAGES) {
      const text = CATALOGUE[lang];
      const page = await open(lang, 1120, 720, "", { wizard: { ...NOTHING_MISSING, installStepMs: 50 } });
      await section(page, 3);
      const opener = page.getByRole("button", { name: text.wizTitle });
      await opener.click();
      await page.getByRole("dialog").waitFor();
      const iso = page.getByRole("textbox", { name: text.wizIsoPlaceholder });
      await page.getByTestId("iso-status").waitFor();
      assert.equal(await focused(page), text.wizIsoPlaceholder, lang);
      await iso.press("Enter");
      await page.locator('[data-wizard-step="1"]').waitFor();
      assert.equal(await focused(page), text.wizStepLocal, lang);
      await page.waitForFunction(() => !document.querySelector("[data-wizard-step] button:disabled"));
      await page.keyboard.press("Enter");
      await page.locator('[data-wizard-step="3"]').waitFor();
      const heading = (key) => text[key].toLocaleUpperCase(lang);
      assert.equal(await focused(page), heading("wizStep4Title"), lang);
      await page.keyboard.press("Enter");
      await page.locator('[data-wizard-step="4"]').waitFor();
      assert.equal(await focused(page), heading("wizCompiling"), lang);
      await page.locator('[data-wizard-step="5"]').waitFor({ timeout: 10000 });
      assert.equal(await focused(page), heading("wizSuccessTitle"), lang);
      await (await pressed(page, "wizOk", lang)).click();
      await page.getByRole("dialog").waitFor({ state: "detached" });
      assert.equal(await focused(page), text.wizTitle, lang);
      assert.deepEqual(page.problems, [], lang);
      await page.close();
    }
  });
});
