// The setup wizard's speed in the built page with the mock backend: how long each step takes from the press
// that opens it to its first painted frame, and the frame rate while installation progress arrives every 50 ms
// (faster than the launcher sends it), counted per second from requestAnimationFrame.
import { openBrowser } from "../launcher/web/e2e/browser.mjs";

const session = await openBrowser();
if (!session) {
  console.error("chromium is not installed");
  process.exit(1);
}
const OK = { ok: true, reason: null, hash: "5f0e" };
try {
  const page = await session.page("?state=missing", {
    wizard: {
      found: null, detected: "/d/qor.iso", isoVerdicts: { "/d/qor.iso": OK },
      info: { environment: { vs: false, git: false }, hasManifest: false }, installStepMs: 3600000,
    },
  });
  await page.getByRole("dialog", { name: "Setup wizard" }).waitFor();
  await page.getByRole("button", { name: "NEXT" }).and(page.locator(":enabled")).waitFor();
  // From the click to the animation frame that paints the new step.
  const timeStep = (button, step) =>
    page.evaluate(
      ([name, wanted]) =>
        new Promise((resolve) => {
          const dialog = document.querySelector('[role="dialog"]');
          const target = [...dialog.querySelectorAll("button")].find((b) => b.textContent === name);
          const start = performance.now();
          const seen = () => {
            if (document.querySelector(`[data-wizard-step="${wanted}"]`))
              requestAnimationFrame(() => resolve(performance.now() - start));
            else requestAnimationFrame(seen);
          };
          target.click();
          seen();
        }),
      [button, step],
    );
  const steps = [["NEXT", 1], ["NEXT", 2], ["NEXT", 3], ["INSTALL", 4]];
  let longest = 0;
  for (const [button, step] of steps) {
    const ms = await timeStep(button, step);
    longest = Math.max(longest, ms);
    console.log(`step ${step}: drawn ${ms.toFixed(1)} ms after the press`);
  }
  console.log(`slowest step: ${longest.toFixed(1)} ms, target under 50 ms, ratio ${(longest / 50).toFixed(2)}`);

  const fps = await page.evaluate(async () => {
    const mock = window.__QOR_MOCK__;
    const counts = [];
    let frames = 0;
    let running = true;
    const tick = () => {
      frames++;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const lines = (i) => Array.from({ length: 12 }, (_, k) => `[${i * 12 + k}/1200] Building CXX object game/f${k}.cpp.o`);
    for (let second = 0; second < 5; second++) {
      frames = 0;
      for (let i = 0; i < 20; i++) {
        const n = second * 20 + i;
        await mock.emit("install-progress", {
          stage: 5, stageProgress: n / 100, recentLines: lines(n),
          activity: { step: "Building the game", filesDone: n * 12, filesTotal: 1200, lastFinished: "", recentLines: lines(n), startedAtMs: Date.now() - 60000, lastOutputMs: Date.now(), cpuPercent: 800, lastBusyMs: Date.now() },
        });
        await new Promise((r) => setTimeout(r, 50));
      }
      counts.push(frames);
    }
    running = false;
    return counts;
  });
  const lowest = Math.min(...fps);
  console.log(`frames per second under progress every 50 ms: ${fps.join(", ")}; lowest ${lowest}, target at least 30, ratio ${(30 / lowest).toFixed(2)}`);
} finally {
  await session.close();
}
