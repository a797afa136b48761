// The built interface in Chromium with the mock backend: navigation, dialogs, language, mock events, and the
// main window compared with the reference picture this test keeps.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { browserSession } from "./browser.mjs";
import { emit } from "./measure.mjs";

const browser = browserSession({ before, after });
const missing = browser.missing;

const heading = (page) => page.locator("section h1").innerText();

describe("interface with the mock backend", { skip: missing }, () => {
  it("moves between sections", async () => {
    const page = await browser.session().page();
    assert.equal(await heading(page), "GRAPHICS");
    await page.getByRole("button", { name: "Performance" }).click();
    assert.equal(await heading(page), "PERFORMANCE");
    assert.equal(await page.getByRole("button", { name: "Performance" }).getAttribute("aria-current"), "page");
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("relabels the whole interface when the language changes, and sends the patch", async () => {
    const page = await browser.session().page();
    await page.getByRole("button", { name: "Other" }).click();
    await page.getByRole("combobox", { name: "Language" }).click();
    await page.getByRole("option", { name: "Português (Brasil)" }).click();
    assert.equal(await heading(page), "OUTROS");
    assert.ok(await page.getByRole("button", { name: "Gráficos" }).isVisible());
    assert.equal(await page.locator("header span").last().innerText(), "PERSONALIZE A SUA EXPERIÊNCIA");
    await page.waitForFunction(async () => (await window.__QOR_MOCK__.detectPaths()).language === "pt-BR");
    await page.close();
  });

  it("opens the error dialog for a failed run and closes it only with its button", async () => {
    const page = await browser.session().page();
    await emit(page, "game-finished", { code: 3, failed: true, seconds: 1, summary: "<i>crash</i>", failureKind: "failureMissingDll" });
    const dialog = page.getByRole("dialog");
    assert.match(await dialog.innerText(), /The game closed unexpectedly \(code 3\)\./);
    assert.match(await dialog.innerText(), /<i>crash<\/i>/);
    await page.keyboard.press("Escape");
    await page.mouse.click(20, 500);
    assert.ok(await dialog.isVisible());
    // The title bar stays above every dialog: its buttons can still be reached.
    for (const name of ["Minimize", "Maximize", "Close"]) await page.getByRole("button", { name, exact: true }).click({ trial: true, timeout: 2000 });
    await dialog.getByRole("button", { name: "OK" }).click();
    assert.equal(await page.getByRole("dialog").count(), 0);
    await page.close();
  });

  it("follows the update events of the mock's imitated install", async () => {
    const page = await browser.session().page("?update=automatic");
    await page.getByRole("button", { name: "Update" }).click();
    await page.getByText("Installing the update…").waitFor();
    assert.equal(await page.getByRole("progressbar", { name: "Update progress" }).getAttribute("aria-valuenow"), "100");
    await page.close();
  });

  it("asks before closing during a texture download", async () => {
    const page = await browser.session().page();
    await page.evaluate(() => window.__QOR_MOCK__.installTexturePack());
    await emit(page, "texture-pack-progress", { stage: "downloading", done: 1, total: 10, overall: 0.1 });
    await emit(page, "close-blocked", null);
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "Keep installing" }).click();
    assert.equal(await page.getByRole("dialog").count(), 0);
    await page.getByText(/Texture pack installed: 420 files · 4\.75 GB/).waitFor();
    await page.close();
  });

  it("plays the mock's game: RUNNING while it runs, then the session's toast", async () => {
    const page = await browser.session().page();
    await page.getByRole("button", { name: "PLAY" }).click();
    await page.getByRole("button", { name: "RUNNING" }).waitFor();
    assert.ok(await page.getByRole("button", { name: "Close game" }).isVisible());
    await page.getByText("Game closed. Session: 2 min").waitFor();
    assert.ok(await page.getByRole("button", { name: "PLAY" }).isEnabled());
    await page.close();
  });

  it("opens the setup wizard when the game is not installed", async () => {
    const page = await browser.session().page("?state=missing");
    await page.getByRole("dialog", { name: "Setup wizard" }).waitFor();
    await page.close();
  });

  it("draws the main window as the reference picture shows", async () => {
    const page = await browser.session().page();
    // Every image the style sheet names is fetched and painted before the picture is taken.
    await page.waitForLoadState("networkidle");
    await page.evaluate(async () => {
      await document.fonts.ready;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    });
    const shot = await page.screenshot();
    const reference = new URL("./reference/main-window.webp", import.meta.url);
    mkdirSync(new URL("./out/", import.meta.url), { recursive: true });
    writeFileSync(new URL("./out/main-window.png", import.meta.url), shot);
    if (!existsSync(reference) || process.env.QOR_UPDATE_REFERENCE === "1") {
      assert.notEqual(process.env.CI, "true", "the reference picture is missing");
      // Kept as a lossless WebP: the rows of a section have too many fine edges for a lossy picture to stay
      // below the tolerance.
      const webp = await page.evaluate(async (b64) => {
        const image = new Image();
        image.src = "data:image/png;base64," + b64;
        await image.decode();
        const canvas = new OffscreenCanvas(image.width, image.height);
        canvas.getContext("2d").drawImage(image, 0, 0);
        const blob = await canvas.convertToBlob({ type: "image/webp", quality: 1 });
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let text = "";
        for (const b of bytes) text += String.fromCharCode(b);
        return btoa(text);
      }, shot.toString("base64"));
      writeFileSync(reference, Buffer.from(webp, "base64"));
    }
    const ratio = await page.evaluate(async ([a, b]) => {
      const load = async (data) => {
        const image = new Image();
        image.src = data;
        await image.decode();
        const canvas = new OffscreenCanvas(image.width, image.height);
        const context = canvas.getContext("2d");
        context.drawImage(image, 0, 0);
        return context.getImageData(0, 0, image.width, image.height);
      };
      const [x, y] = [await load(a), await load(b)];
      if (x.width !== y.width || x.height !== y.height) return 1;
      let differing = 0;
      for (let i = 0; i < x.data.length; i += 4) {
        const d = Math.max(Math.abs(x.data[i] - y.data[i]), Math.abs(x.data[i + 1] - y.data[i + 1]), Math.abs(x.data[i + 2] - y.data[i + 2]));
        if (d > 24) differing++;
      }
      return differing / (x.width * x.height);
    }, ["data:image/png;base64," + shot.toString("base64"), "data:image/webp;base64," + readFileSync(reference).toString("base64")]);
    console.log(`reference difference: ${(ratio * 100).toFixed(3)} %`);
    assert.ok(ratio < 0.0005, `${(ratio * 100).toFixed(2)} % of the pixels differ from the reference`);
    await page.close();
  });
});
