// Section switching in the built page (Chromium, mock backend): from the click on a section's button to the
// next frame after its page is drawn, and the Controls page (all 31 key-binding rows and the gamepad block)
// from the click to its frame. Best and worst of several rounds, each beside its target.
import { openBrowserOrExit } from "../launcher/web/e2e/browser.mjs";

const ROUNDS = Number(process.env.BENCH_RUNS ?? 5);
const session = await openBrowserOrExit();
try {
  const page = await session.page();
  const names = await page.evaluate(() => [...document.querySelectorAll("nav button")].map((b) => b.textContent));
  const switches = [];
  const controls = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (let i = 0; i < names.length; i++) {
      const ms = await page.evaluate(
        (index) =>
          new Promise((resolve) => {
            const button = document.querySelectorAll("nav button")[index];
            const started = performance.now();
            button.click();
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - started), 0));
          }),
        i,
      );
      (names[i] === "Controls" ? controls : switches).push(ms);
    }
  }
  const report = (label, values, target) => {
    const best = Math.min(...values), worst = Math.max(...values);
    console.log(`${label}: best ${best.toFixed(1)} ms, worst ${worst.toFixed(1)} ms, target ${target} ms, ratio ${(worst / target).toFixed(2)}`);
  };
  report("section switch to the next frame", switches, 50);
  report("Controls page with 31 key-binding rows", controls, 30);
} finally {
  await session.close();
}
