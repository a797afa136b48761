// The setup wizard in Chromium with the mock backend: every branch of the disc image step and of the
// installation, driven as the player would (drops, the file dialog, typing, buttons).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { browserSession } from "./browser.mjs";

const browser = browserSession({ before, after });
const missing = browser.missing;

const OK = { ok: true, reason: null, hash: "5f0e" };
const bad = (reason, extra = {}) => ({ ok: false, reason, hash: "", ...extra });
const mock = (page, code, arg) => page.evaluate(([c, a]) => window.__QOR_MOCK__[c](...a), [code, arg]);
const drop = (page, ...paths) => mock(page, "dropFiles", [paths]);
const emit = (page, event, payload) => mock(page, "emit", [event, payload]);
const isoStatus = (page) => page.getByTestId("iso-status").innerText();
const step = async (page) => Number(await page.locator("[data-wizard-step]").getAttribute("data-wizard-step"));
const next = (page) => page.getByRole("button", { name: "NEXT" });

async function wizard(script = {}, query = "?state=missing") {
  const page = await browser.session().page(query, { wizard: { found: null, ...script } });
  await page.getByRole("dialog", { name: "Setup wizard" }).waitFor();
  return page;
}

describe("setup wizard: disc image step", { skip: missing }, () => {
  it("takes the image the background search finds, and reads it as found", async () => {
    const page = await browser.session().page("?state=missing", { wizard: { isoVerdicts: { "D:\\Games\\Qor Valen (USA).iso": OK } } });
    await page.getByText("Looking for your ISO...").or(page.getByTestId("iso-name")).first().waitFor();
    await page.getByTestId("iso-name").filter({ hasText: "Qor Valen (USA).iso" }).waitFor();
    assert.equal(await isoStatus(page), "Found automatically · original ISO verified (USA, SCUS-91204).");
    assert.ok(await next(page).isEnabled());
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("shows each verdict's text for dropped and browsed files, and goes on only with a verified one", async () => {
    const verdicts = {
      "/d/missing.iso": bad("not-found"), "/d/locked.iso": bad("unreadable"), "/d/notes.txt": bad("format"),
      "/d/other.iso": bad("other-game"), "/d/noexe.iso": bad("no-executable"), "/d/mod.iso": bad("modified", { hash: "deadbeef" }),
      "/d/pal.iso": bad("other-edition", { edition: "Europe" }), "/d/broken.chd": bad("chd"),
      // A dropped folder is checked like any path and refused by the launcher's check.
      "/d/games": bad("unreadable"),
      "/d/Jogo \"Qor\" Edição.iso": { ...OK, translation: true },
    };
    const page = await wizard({ isoVerdicts: verdicts, picks: ["/d/other.iso"] });
    await page.getByTestId("iso-name").filter({ hasText: "Drop the ISO (or CHD) here" }).waitFor();
    const expected = [
      ["/d/missing.iso", "File not found."], ["/d/locked.iso", "The file could not be read."],
      ["/d/notes.txt", "This does not look like a PS2 DVD ISO (2048 bytes per sector)."],
      ["/d/noexe.iso", "The game executable was not found in the ISO."], ["/d/mod.iso", /hash deadbeef/],
      ["/d/pal.iso", /Qor Valen \(Europe\)/], ["/d/broken.chd", /This CHD cannot be read/],
      ["/d/games", "The file could not be read."],
    ];
    for (const [path, text] of expected) {
      await drop(page, path);
      await page.getByTestId("iso-status").filter({ hasText: text }).waitFor();
      assert.ok(await next(page).isDisabled(), path);
    }
    // The native file dialog: its title and filters, and its answer checked at once.
    await page.getByRole("button", { name: "Browse", exact: true }).click();
    await page.getByTestId("iso-status").filter({ hasText: "This ISO is not Qor Valen (USA, SCUS-91204)." }).waitFor();
    const picked = await page.evaluate(() => window.__QOR_MOCK__.picked.at(-1));
    assert.deepEqual(picked.filters, [{ name: "ISO / CHD", extensions: ["iso", "ISO", "chd", "CHD"] }, { name: "*", extensions: ["*"] }]);
    assert.equal(picked.title, "Choose the ISO or CHD");
    // Several files: the first is taken; a path with quotes and accents reaches the check unchanged.
    await drop(page, "/d/Jogo \"Qor\" Edição.iso", "/d/missing.iso");
    await page.getByTestId("iso-status").filter({ hasText: /^Modified disc recognized \(a translation, an undub or a data mod\): .* RetroAchievements only work with the original disc\.$/ }).waitFor();
    assert.equal(await page.getByTestId("iso-name").innerText(), "Jogo \"Qor\" Edição.iso");
    assert.ok(await next(page).isEnabled());
    // A translation is offered no patch.
    assert.equal(await page.getByText("Apply a patch (.xdelta)").count(), 0);
    await page.close();
  });

  it("glows while a file is dragged over the window", async () => {
    const page = await wizard();
    await mock(page, "dragOver", [true]);
    await page.locator('[data-testid="iso-card"][data-drop-hover="true"]').waitFor();
    await mock(page, "dragOver", [false]);
    await page.locator('[data-testid="iso-card"]:not([data-drop-hover])').waitFor();
    await page.close();
  });

  it("converts a verified CHD with progress, then installs from the new ISO", async () => {
    const plan = { output: "/d/qor.iso", isoGb: 7.94, freeGb: 120, enoughSpace: true, existing: false };
    const page = await wizard({ isoVerdicts: { "/d/qor.chd": OK }, chdPlans: { "/d/qor.chd": plan } });
    await drop(page, "/d/qor.chd");
    await page.getByTestId("chd-text").filter({ hasText: "Writes qor.iso (7.9 GB)" }).waitFor();
    assert.equal(await isoStatus(page), "CHD image: original disc verified inside it (USA, SCUS-91204).");
    assert.ok(await next(page).isDisabled());
    assert.ok(await page.getByText("Convert the CHD to continue.").isVisible());
    await page.getByRole("button", { name: "Convert", exact: true }).click();
    await page.getByRole("progressbar", { name: "Conversion progress" }).waitFor();
    await page.getByTestId("chd-done").waitFor();
    assert.equal(await page.getByTestId("chd-done").innerText(), "Converted from the CHD: qor.iso\nThe installation uses this ISO. Your CHD was not changed.");
    assert.equal(await page.getByTestId("chd-card").count(), 0);
    assert.ok(await next(page).isEnabled());
    assert.ok(await page.getByText("Apply a patch (.xdelta)").isVisible());
    await page.close();
  });

  it("offers an existing ISO, refuses a CHD without room, and shows a failed or stopped conversion", async () => {
    const page = await wizard({
      isoVerdicts: { "/d/a.chd": OK, "/d/b.chd": OK, "/d/c.chd": OK },
      chdPlans: {
        "/d/a.chd": { output: "/d/a.iso", isoGb: 7.9, freeGb: 50, enoughSpace: true, existing: true },
        "/d/b.chd": { output: "/d/b.iso", isoGb: 7.9, freeGb: 3.04, enoughSpace: false, existing: false },
        "/d/c.chd": { output: "/d/c.iso", isoGb: 7.9, freeGb: 50, enoughSpace: true, existing: false },
      },
      chdDone: { ok: false, path: "", validation: bad("other-game"), error: "not-game", detail: "" },
    });
    await drop(page, "/d/a.chd");
    await page.getByTestId("chd-text").filter({ hasText: "Already converted: a.iso" }).waitFor();
    assert.ok(await page.getByRole("button", { name: "Use this ISO" }).isEnabled());
    await drop(page, "/d/b.chd");
    await page.getByTestId("chd-text").filter({ hasText: "8.2 GB needed, 3.0 GB free" }).waitFor();
    assert.ok(await page.getByRole("button", { name: "Convert", exact: true }).isDisabled());
    await drop(page, "/d/c.chd");
    await page.getByRole("button", { name: "Convert", exact: true }).click();
    await page.getByTestId("chd-text").filter({ hasText: "is not a Qor Valen (USA)" }).waitFor();
    assert.equal(await isoStatus(page), "This ISO is not Qor Valen (USA, SCUS-91204).");
    // Stopping: the next run is cancelled by the player.
    await page.evaluate(() => delete window.__QOR_MOCK__.wizard.chdDone);
    await drop(page, "/d/a.chd");
    await drop(page, "/d/c.chd");
    await page.getByRole("button", { name: "Convert", exact: true }).click();
    // The job's button reads Stop; the wizard's own Cancel (closing it) stays the only Cancel.
    await page.getByTestId("chd-card").getByRole("button", { name: "Stop" }).click();
    assert.equal(await page.getByRole("button", { name: "Cancel", exact: true }).count(), 1);
    await page.getByTestId("chd-text").filter({ hasText: "Cancelled. Nothing was created." }).waitFor();
    await page.close();
  });

  it("applies a patch after a refused one, can stop it, and can go back to the original", async () => {
    const page = await wizard({
      isoVerdicts: { "/d/qor.iso": OK },
      picks: ["/p/other.xdelta", "/p/Traducao.xdelta", "/p/Traducao.xdelta"],
      patchChecks: { "/p/other.xdelta": "wrong-iso", "/p/Traducao.xdelta": null },
      patchDone: { ok: true, path: "/d/Traducao (2).iso", error: null, detail: "", validation: { ...OK, translation: true } },
    });
    await drop(page, "/d/qor.iso");
    await page.getByText("Apply a patch (.xdelta)").click();
    assert.ok(await page.getByText("Apply the patch, or untick the option, to continue.").isVisible());
    assert.ok(await next(page).isDisabled());
    await page.getByRole("button", { name: "Choose patch" }).click();
    await page.getByTestId("patch-text").filter({ hasText: "made for a different ISO" }).waitFor();
    assert.ok(await page.getByRole("button", { name: "Apply patch" }).isDisabled());
    await page.getByRole("button", { name: "Choose patch" }).click();
    await page.getByTestId("patch-text").filter({ hasText: "Creates Traducao.iso in the same folder" }).waitFor();
    // Stopped: the same patch may be started again.
    await page.getByRole("button", { name: "Apply patch" }).click();
    await page.getByRole("progressbar", { name: "Patch progress" }).waitFor();
    await page.getByTestId("patch-card").getByRole("button", { name: "Stop" }).click();
    await page.getByTestId("patch-text").filter({ hasText: "Cancelled. Nothing was created." }).waitFor();
    await page.getByRole("button", { name: "Apply patch" }).click();
    await page.getByTestId("patch-done").waitFor();
    assert.match(await page.getByTestId("patch-done").innerText(), /Patch applied: Traducao \(2\)\.iso/);
    assert.match(await isoStatus(page), /^Modified disc recognized \(a translation, an undub or a data mod\): .* RetroAchievements only work with the original disc\.$/);
    assert.ok(await next(page).isEnabled());
    await page.getByRole("button", { name: "Use the original" }).click();
    await page.getByTestId("iso-name").filter({ hasText: "qor.iso" }).waitFor();
    assert.equal(await page.getByRole("checkbox", { name: /Apply a patch/ }).isChecked(), false);
    assert.ok(await next(page).isEnabled());
    await page.close();
  });

  it("blocks the installation on a processor without the needed instructions", async () => {
    const page = await wizard({ isoVerdicts: { "/d/qor.iso": OK }, info: { environment: { cpuMissing: ["SSE4.1"] } } });
    await drop(page, "/d/qor.iso");
    await page.getByTestId("iso-status").filter({ hasText: "Original ISO verified (USA, SCUS-91204)." }).waitFor();
    assert.match(await page.getByRole("alert").innerText(), /does not support SSE4\.1/);
    assert.ok(await next(page).isDisabled());
    await page.close();
  });
});

// The wizard at the location step with a verified image.
async function atLocation(script = {}) {
  const page = await wizard({ detected: "/d/qor.iso", isoVerdicts: { "/d/qor.iso": OK }, ...script });
  await next(page).click();
  return page;
}

describe("setup wizard: location, components and installation", { skip: missing }, () => {
  it("checks the destination: space with a decimal that shows the shortfall, characters, empty, kit files", async () => {
    const page = await atLocation({
      destinations: { "/full": { ok: false, reason: "space", freeGb: 19.6 }, "/ro": { ok: false, reason: "space", freeGb: 0 } },
    });
    const field = page.getByRole("textbox", { name: "Location" });
    const status = page.getByTestId("destination-status");
    await status.filter({ hasText: "Free space: 412 GB" }).waitFor();
    for (const [text, expected] of [
      ["/full", "Not enough space: 19.6 GB free; at least 20 GB are needed."],
      ["/ro", "Not enough space: 0 GB free; at least 20 GB are needed."],
      ["/jogos/instalação", "The path cannot contain accents or special characters."],
      ["", "Choose a folder."],
    ]) {
      await field.fill(text);
      await status.filter({ hasText: expected }).waitFor();
      assert.ok(await next(page).isDisabled(), text);
    }
    await page.keyboard.press("Enter");
    assert.equal(await step(page), 1);
    await page.close();
    const kit = await atLocation({ info: { environment: { kitMissing: ["install.sh", "kit.json"] } } });
    await kit.getByRole("alert").filter({ hasText: "Installation kit files are missing: install.sh, kit.json." }).waitFor();
    assert.ok(await next(kit).isDisabled());
    await kit.close();
  });

  it("lists missing system packages with the command to copy and checks again", async () => {
    const page = await atLocation({ info: { environment: { vs: true, git: true, missing: ["cmake", "ninja-build"], installCommand: "sudo apt install cmake ninja-build" } } });
    await next(page).click();
    await page.getByText("Missing: cmake, ninja-build").waitFor();
    assert.ok(await page.getByText("sudo apt install cmake ninja-build").isVisible());
    assert.ok(await next(page).isDisabled());
    await page.evaluate(() => (window.__QOR_MOCK__.wizard.info.environment.missing = []));
    await page.getByRole("button", { name: "CHECK AGAIN" }).click();
    await page.getByRole("heading", { name: "REQUIRED COMPONENTS" }).waitFor();
    await page.getByText("Tick what the installer should download.", { exact: false }).waitFor();
    await page.close();
  });

  it("installs with progress and the build details, shows the result, and adopts the settings", async () => {
    const page = await atLocation({ info: { environment: { vs: true, git: true }, hasManifest: true }, installStepMs: 150 });
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "READY TO INSTALL" }).waitFor();
    assert.equal(await page.locator('[data-summary="wizSummaryComp"]').innerText(), "None (already installed)");
    await page.getByRole("dialog").getByRole("button", { name: "INSTALL" }).click();
    await page.getByRole("heading", { name: "COMPILING THE GAME" }).waitFor();
    await page.getByRole("button", { name: "Details" }).or(page.getByText("Details")).first().waitFor();
    await page.getByRole("heading", { name: "ALL SET!" }).waitFor();
    await page.getByRole("button", { name: "OK" }).click();
    await page.getByText("Ready to play").waitFor();
    assert.equal(await page.getByRole("dialog").count(), 0);
    const settings = await page.evaluate(() => window.__QOR_MOCK__.detectPaths());
    assert.equal(settings.optimizationDestination, "C:\\QorValen-PC");
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("shows each failure kind with the launcher's text, and tries again with the same arguments", async () => {
    for (const [kind, text] of [
      ["failureDownload", /A download failed/], ["failureCmakeUnusable", /could not find a CMake/],
      ["failureKitFile", /A file of the installation kit is missing/], [null, null],
    ]) {
      const page = await atLocation({
        info: { environment: { vs: true, git: true } }, installStepMs: 20,
        installOutcome: { ok: false, cancelled: false, error: "ninja: build stopped: <subcommand failed>.", elf: "", executable: "", failureKind: kind },
      });
      await next(page).click();
      await page.getByRole("dialog").getByRole("button", { name: "INSTALL" }).click();
      await page.getByRole("heading", { name: "COULD NOT FINISH" }).waitFor();
      assert.equal(await page.getByTestId("error-text").innerText(), "ninja: build stopped: <subcommand failed>.");
      if (text) assert.match(await page.getByTestId("failure-text").innerText(), text);
      else assert.equal(await page.getByTestId("failure-text").count(), 0);
      await page.getByRole("button", { name: "TRY AGAIN" }).click();
      await page.getByRole("heading", { name: "COULD NOT FINISH" }).waitFor();
      await page.close();
    }
  });

  it("shows a refused start in the error box, and returns to the summary after a cancel", async () => {
    const page = await atLocation({ info: { environment: { vs: true, git: true } }, installStartError: "busy: installation" });
    await next(page).click();
    await page.getByRole("dialog").getByRole("button", { name: "INSTALL" }).click();
    await page.getByRole("heading", { name: "COULD NOT FINISH" }).waitFor();
    assert.equal(await page.getByTestId("error-text").innerText(), "busy: installation");
    await page.close();

    const run = await atLocation({ info: { environment: { vs: true, git: true } }, installStepMs: 400 });
    await next(run).click();
    await run.getByRole("dialog").getByRole("button", { name: "INSTALL" }).click();
    await run.getByRole("button", { name: "Cancel installation" }).click();
    await run.getByRole("button", { name: "Keep installing" }).click();
    await run.getByRole("button", { name: "Cancel installation" }).click();
    await run.getByRole("button", { name: "Yes, cancel" }).click();
    await run.getByText("Installation canceled. You can compile again; finished steps are skipped.").waitFor();
    assert.equal(await step(run), 3);
    await run.close();
  });
});
