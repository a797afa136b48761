// Section switching in the built page (Chromium, mock backend): from the click on a section's button to the
// next frame after its page is drawn, and the Controls page (the gamepad block and its 31 key-binding rows)
// from the click to its first frame and to the frame that holds all 31 rows. Median, best and worst of several
// rounds, each beside its target.
import { openBrowserOrExit } from "../launcher/web/e2e/browser.mjs";

const ROUNDS = Number(process.env.BENCH_RUNS ?? 5);
const KEY_ROWS = 31;
const session = await openBrowserOrExit();
try {
  const page = await session.page();
  const names = await page.evaluate(() => [...document.querySelectorAll("nav button")].map((b) => b.textContent));
  const switches = [];
  const controls = [];
  const controlsRows = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (let i = 0; i < names.length; i++) {
      const [first, rows] = await page.evaluate(
        async ([index, keyRows]) => {
          // The next frame, and whether all rows were in the page when its frame callbacks ran (before drawing).
          const frame = () =>
            new Promise((resolve) =>
              requestAnimationFrame(() => {
                const rows = document.querySelectorAll("[data-action]").length >= keyRows;
                setTimeout(() => resolve(rows), 0);
              }),
            );
          const button = document.querySelectorAll("nav button")[index];
          const started = performance.now();
          button.click();
          let rows = await frame();
          const first = performance.now() - started;
          if (button.textContent !== "Controls") return [first, first];
          while (!rows) rows = await frame();
          return [first, performance.now() - started];
        },
        [i, KEY_ROWS],
      );
      if (names[i] === "Controls") {
        controls.push(first);
        controlsRows.push(rows);
      } else {
        switches.push(first);
      }
    }
  }
  const report = (label, values, target) => {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = sorted.length >> 1;
    const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
    console.log(
      `${label}: median ${median.toFixed(1)} ms, best ${sorted[0].toFixed(1)} ms, worst ${sorted.at(-1).toFixed(1)} ms` +
        (target ? `, target ${target} ms, ratio ${(median / target).toFixed(2)}` : ""),
    );
  };
  report("section switch to the next frame", switches, 50);
  report(`Controls page to its first frame (${KEY_ROWS} key-binding rows)`, controls, 30);
  report(`Controls page to the frame with all ${KEY_ROWS} rows`, controlsRows);
} finally {
  await session.close();
}
