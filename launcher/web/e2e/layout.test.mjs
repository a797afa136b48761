// The built interface in Chromium with the mock backend, measured: at the window's minimum size (1120 x 720) and
// at 1280 x 800, in both languages, every control and label stays whole inside its row, plaque or frame, and the
// keyboard stays inside an open dialog.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { browserSession } from "./browser.mjs";
import { box, emit, inside, section, textFit } from "./measure.mjs";

const browser = browserSession({ before, after });
const { missing } = browser;

const SIZES = [[1120, 720], [1280, 800]];
const LANGUAGES = [["en", ""], ["pt-BR", "lang=pt-BR"]];
const EVERY = SIZES.flatMap(([w, h]) => LANGUAGES.map(([lang, query]) => ({ w, h, lang, query })));

async function open(query, w, h, options) {
  const page = await browser.session().page(query ? "?" + query : "", options);
  await page.setViewportSize({ width: w, height: h });
  return page;
}

// A device list with one long name more than the mock's own, as generic receivers report them.
const LONG_NAME = "Wireless Controller for Xbox Series X|S (Bluetooth LE receiver, firmware 5.17)";
const addLongPad = (page) =>
  page.evaluate((name) => {
    const mock = window.__QOR_MOCK__;
    const own = mock.padDevices.bind(mock);
    mock.padDevices = async () => {
      const list = await own();
      list.devices.push({ index: 4, name, guid: "0500eeee5e040000a102000000010000", mapped: false, buttons: 15, hats: 1, axes: 6 });
      return list;
    };
  }, LONG_NAME);

describe("layout at the window's sizes", { skip: missing }, () => {
  it("keeps Refresh whole in the controller row once a device is chosen, and lists whole names", async () => {
    for (const { w, h, lang, query } of EVERY) {
      const page = await open(query, w, h);
      const where = `${w}x${h} ${lang}`;
      await addLongPad(page);
      await section(page, 5);
      const row = page.locator("[data-section-body] .qor-row").first();
      const refresh = row.getByRole("button");
      await refresh.click();
      for (const device of [/Generic X-Box pad/, LONG_NAME]) {
        await page.getByRole("combobox").first().click();
        const list = page.getByRole("listbox");
        // Every option shows its whole text, the no-layout mark included.
        for (const option of await list.getByRole("option").all()) {
          const fit = await textFit(option.locator("div").first());
          assert.equal(fit.cut, false, `${where}: ${fit.text}`);
          assert.ok(inside(await box(option), await box(list)), `${where}: ${fit.text}`);
        }
        const mark = lang === "en" ? "(no button layout)" : "(sem layout de botões)";
        assert.ok((await list.getByRole("option", { name: device }).innerText()).replace(/\s+/g, " ").endsWith(mark), where);
        await list.getByRole("option", { name: device }).click();
        const body = page.locator("[data-section-body]");
        assert.ok(inside(await box(refresh), await box(row)), `${where}: Refresh leaves its row`);
        assert.equal(await textFit(refresh).then((f) => f.cut), false, where);
        assert.ok(await body.evaluate((el) => el.scrollWidth <= el.clientWidth), `${where}: the section scrolls sideways`);
      }
      assert.deepEqual(page.problems, []);
      await page.close();
    }
  });

  it("writes every PLAY plaque label on one line, with its icon, in both languages", async () => {
    const texturePack = (page) => emit(page, "texture-pack-progress", { stage: "downloading", done: 1, total: 10, overall: 0.1 });
    const states = [
      ["", null, "PLAY", "JOGAR"],
      ["", texturePack, "INSTALLING TEXTURES", "INSTALANDO TEXTURAS"],
      ["", (page) => emit(page, "game-running", true), "RUNNING", "JOGO ABERTO"],
      ["state=missing", null, "INSTALL", "INSTALAR"],
      ["profile=training", null, "OPTIMIZING", "OTIMIZANDO"],
      ["profile=leftover", null, "REBUILD NEEDED", "RECOMPILAR"],
    ];
    for (const [lang, query] of LANGUAGES) {
      for (const [state, enter, english, portuguese] of states) {
        const page = await open([query, state].filter(Boolean).join("&"), 1120, 720);
        await enter?.(page);
        const label = lang === "en" ? english : portuguese;
        const plaque = page.getByTestId("play-plaque");
        await plaque.filter({ hasText: label }).waitFor();
        const fit = await textFit(plaque.locator("span"));
        assert.deepEqual([fit.lines, fit.cut], [1, false], `${lang}: ${label}`);
        assert.ok(inside(await box(plaque.locator("span")), await box(plaque)), `${lang}: ${label}`);
        assert.ok((await box(plaque.locator("svg"))).width >= 20, `${lang}: the icon beside ${label} shrinks`);
        await page.close();
      }
    }
  });

  it("fits the section buttons and the update banner inside their frames at the minimum size", async () => {
    for (const [lang, query] of LANGUAGES) {
      for (const mode of ["automatic", "portable", "manual"]) {
        const page = await open([query, "update=" + mode].filter(Boolean).join("&"), 1120, 720);
        const nav = await box(page.getByRole("navigation"));
        const frame = { left: nav.left + 7, right: nav.right - 7, top: nav.top + 7, bottom: nav.bottom - 30 };
        for (const button of await page.getByRole("navigation").getByRole("button").all()) {
          assert.ok(inside(await box(button), frame), `${lang}: ${await button.innerText()} lies over the frame`);
          assert.equal((await textFit(button.locator("span"))).cut, false, `${lang}: ${await button.innerText()}`);
        }
        const banner = page.locator("[data-qor-drag-region] [role=status]");
        const main = await textFit(banner.locator("span").first());
        assert.equal(main.cut, false, `${lang} ${mode}: ${main.text}`);
        const buttons = await box(page.getByRole("button", { name: lang === "en" ? "Minimize" : "Minimizar", exact: true }));
        assert.ok((await box(banner)).right <= buttons.left, `${lang} ${mode}`);
        for (const chip of await banner.getByRole("button").all()) assert.equal((await textFit(chip)).cut, false);
        await page.close();
      }
    }
  });

  it("shows each graphics preset's whole label", async () => {
    for (const { w, h, lang, query } of EVERY) {
      const page = await open(query, w, h);
      const preset = page.getByRole("combobox", { name: lang === "en" ? "Preset" : "Predefinição" });
      for (const n of [0, 1, 2]) {
        await preset.click();
        await page.getByRole("listbox").getByRole("option").nth(n).click();
        const fit = await textFit(preset.locator("span").first());
        assert.equal(fit.cut, false, `${w}x${h} ${lang}: ${fit.text}`);
      }
      await page.close();
    }
  });

  it("writes Not mapped on one line in the mapping dialog", async () => {
    for (const { w, h, lang, query } of EVERY) {
      const page = await open(query, w, h);
      await section(page, 5);
      await page.getByRole("combobox").first().click();
      await page.getByRole("option", { name: /Generic X-Box pad/ }).click();
      await page.getByRole("button", { name: lang === "en" ? "Map its buttons" : "Mapear os botões" }).click();
      const labels = page.getByRole("dialog").getByTestId("input-label");
      assert.equal(await labels.count(), 20);
      for (const label of await labels.all()) {
        const fit = await textFit(label);
        assert.deepEqual([fit.lines, fit.cut], [1, false], `${w}x${h} ${lang}: ${fit.text}`);
      }
      for (const button of await page.getByRole("dialog").getByRole("button").all()) {
        assert.equal((await textFit(button)).lines, 1, `${w}x${h} ${lang}: ${await button.innerText()}`);
      }
      await page.close();
    }
  });
});

describe("keyboard in dialogs", { skip: missing }, () => {
  const inDialog = (page) => page.evaluate(() => document.activeElement?.closest("[role=dialog]")?.getAttribute("aria-label") ?? null);

  it("keeps Tab and Shift+Tab inside the error dialog, which gives the focus back when it closes", async () => {
    const page = await open("", 1280, 800);
    const graphics = page.getByRole("navigation").getByRole("button").first();
    await graphics.focus();
    await emit(page, "game-finished", { code: 3, failed: true, seconds: 1, summary: "crash", failureKind: "failureMissingDll" });
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    const name = await dialog.getAttribute("aria-label");
    await page.waitForFunction(() => document.activeElement?.closest("[role=dialog]"));
    for (const key of [...Array(12).fill("Tab"), ...Array(12).fill("Shift+Tab")]) {
      await page.keyboard.press(key);
      assert.equal(await inDialog(page), name, `${key} left the dialog`);
    }
    // Nothing behind it can be reached: Enter on whatever has the focus never starts the game.
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("Tab");
      const focused = await page.evaluate(() => document.activeElement?.textContent);
      if (focused === "OK") break;
      if (focused !== "Export report" && focused !== "Open log") await page.keyboard.press("Enter");
    }
    assert.equal(await page.evaluate(() => window.__QOR_MOCK__.isGameRunning()), false);
    await dialog.getByRole("button", { name: "OK" }).click();
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Graphics");
    await page.close();
  });

  it("keeps the wizard's focus inside it after its Cancel", async () => {
    const page = await open("state=missing", 1280, 800, { wizard: { found: null } });
    const wizard = page.getByRole("dialog", { name: "Setup wizard" });
    await wizard.getByRole("button", { name: "Cancel", exact: true }).focus();
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press("Tab");
      assert.equal(await inDialog(page), "Setup wizard", `Tab ${i + 1} left the wizard`);
    }
    await page.close();
  });
});
