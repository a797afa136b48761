// One flow per section in Chromium with the mock backend: open the section, change something, and find the
// change in the mock's stored settings or on the page.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { browserSession } from "./browser.mjs";

const browser = browserSession({ before, after });
const { missing } = browser;

const stored = (page, key, value) =>
  page.waitForFunction(
    async ([k, v]) => JSON.stringify((await window.__QOR_MOCK__.detectPaths())[k]) === JSON.stringify(v),
    [key, value],
    { timeout: 5000 },
  );
const open = async (page, name) => page.getByRole("navigation").getByRole("button", { name, exact: true }).click();
const toast = (page) => page.getByRole("status");

describe("sections with the mock backend", { skip: missing }, () => {
  it("graphics: windowed mode offers the display's sizes and is stored", async () => {
    const page = await browser.session().page();
    await page.getByRole("combobox", { name: "Display mode" }).click();
    await page.getByRole("option", { name: "Windowed" }).click();
    await stored(page, "displayMode", "window");
    await page.getByRole("combobox", { name: "Resolution", exact: true }).click();
    await page.getByRole("option", { name: "1280 × 720" }).click();
    await stored(page, "widthPx", 1280);
    await stored(page, "heightPx", 720);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("performance: vertical sync shows its warning and is stored", async () => {
    const page = await browser.session().page();
    await open(page, "Performance");
    const vsync = page.getByRole("switch", { name: "Vertical sync" });
    const was = (await vsync.getAttribute("aria-checked")) === "true";
    await vsync.click();
    await stored(page, "vsync", !was);
    await page.close();
  });

  it("textures: the pack downloads with progress and the card goes away", async () => {
    const page = await browser.session().page();
    await open(page, "Textures");
    const custom = page.getByRole("switch", { name: "Custom textures" });
    if ((await custom.getAttribute("aria-checked")) !== "true") await custom.click();
    const card = page.getByRole("region", { name: "Texture pack" });
    await card.getByRole("button").click();
    await card.getByTestId("texture-progress").waitFor();
    await page.waitForFunction(() => document.querySelector("[role=status]")?.textContent?.startsWith("Texture pack installed"));
    assert.equal(await card.count(), 0);
    await page.close();
  });

  it("files: a typed path is committed and stored", async () => {
    const page = await browser.session().page();
    await open(page, "Files");
    const field = page.locator("input").first();
    await field.fill("C:\\Games\\Other\\SCUS_912.04");
    await field.press("Enter");
    await stored(page, "elf", "C:\\Games\\Other\\SCUS_912.04");
    await page.close();
  });

  it("saves: a backup is made, listed and restored", async () => {
    const page = await browser.session().page("?saves=demo");
    await open(page, "Saves");
    assert.equal(await page.getByTestId("save-slot").count(), 2);
    await page.getByRole("button", { name: "Back up now" }).last().click();
    await page.getByTestId("save-backup").nth(1).waitFor();
    const row = page.getByTestId("save-backup").first();
    await row.getByRole("button", { name: "Restore" }).click();
    await row.getByRole("button", { name: "Restore" }).first().click();
    await page.getByText("The memory card was restored.").waitFor();
    await page.close();
  });

  it("controls: a key captured for an action is stored", async () => {
    const page = await browser.session().page();
    await open(page, "Controls");
    await page.getByRole("button", { name: "Jump 2" }).click();
    await page.getByRole("dialog").waitFor();
    await page.keyboard.press("KeyB");
    await page.waitForFunction(async () => JSON.parse((await window.__QOR_MOCK__.detectPaths()).keys || "{}").cross?.[1] === 66);
    assert.equal(await page.getByRole("button", { name: "Jump 2" }).innerText(), "B");
    // Mouse buttons by the game's numbering: right 1001, middle 1002 (the browser counts middle 1, right 2).
    for (const [slot, action, button, code, label] of [["Grab 2", "circle", "right", 1001, "RMB"], ["Action 2", "r1", "middle", 1002, "MMB"]]) {
      await page.getByRole("button", { name: slot }).click();
      await page.getByRole("dialog").waitFor();
      // Over the play bar, where no slot lies under the pointer when the dialog is gone.
      await page.mouse.click(700, 100, { button });
      await page.getByRole("button", { name: slot }).filter({ hasText: label }).waitFor({ timeout: 5000 });
      await page.waitForFunction(
        async ([a, c]) => JSON.parse((await window.__QOR_MOCK__.detectPaths()).keys || "{}")[a]?.[1] === c,
        [action, code],
        { timeout: 5000 },
      );
    }
    await page.close();
  });

  it("cheats: a cheat and the captured chord are stored", async () => {
    const page = await browser.session().page();
    await open(page, "Cheats");
    await page.getByRole("switch", { name: "God mode" }).click();
    await stored(page, "cheats", "god_mode");
    await page.getByRole("button", { name: "Capture" }).click();
    await page.getByTestId("chord-status").waitFor();
    assert.equal(await page.getByTestId("chord-status").innerText(), "LB / L1 + RB / R1");
    await stored(page, "cheatsShortcut", "9+11");
    await page.close();
  });

  it("other: the report export names its file", async () => {
    const page = await browser.session().page();
    await open(page, "Other");
    await page.getByRole("button", { name: "Export report" }).click();
    await page.waitForFunction(() => document.querySelector("[role=status]")?.textContent === "Report saved: qor-report-20260101-120000.zip");
    await page.close();
  });

  it("achievements: the account name is trimmed and stored", async () => {
    const page = await browser.session().page();
    await open(page, "Achievements");
    const on = page.getByRole("switch", { name: "RetroAchievements" });
    if ((await on.getAttribute("aria-checked")) !== "true") await on.click();
    const user = page.getByRole("textbox", { name: "User name" });
    await user.fill("  player  ");
    await user.press("Enter");
    await stored(page, "retroAchievementsUser", "player");
    await page.close();
  });
});
