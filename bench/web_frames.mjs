// The longest frame of the built page while the mock backend runs a long job whose progress arrives every
// 100 ms (an imitated texture download of 10 s), measured by Chromium's long-animation-frame entries.
import { openBrowser } from "../launcher/web/e2e/browser.mjs";

const session = await openBrowser();
if (!session) {
  console.error("chromium is not installed");
  process.exit(1);
}
try {
  const page = await session.page();
  // The page's own share of the start-up: from the start of its loading to the main window's first frame.
  await page.waitForFunction(() => performance.getEntriesByName("qor-main-window").length > 0);
  const mark = await page.evaluate(() => performance.getEntriesByName("qor-main-window")[0].startTime);
  console.log(`page alone (Chromium): main window's first frame ${mark.toFixed(0)} ms after the page began to load`);
  const result = await page.evaluate(async () => {
    if (!PerformanceObserver.supportedEntryTypes.includes("long-animation-frame")) return null;
    const frames = [];
    const observer = new PerformanceObserver((list) => frames.push(...list.getEntries().map((e) => e.duration)));
    observer.observe({ type: "long-animation-frame", buffered: false });
    const mock = window.__QOR_MOCK__;
    const total = 3990828210;
    await mock.installTexturePack();
    for (let i = 1; i <= 100; i++) {
      await new Promise((r) => setTimeout(r, 100));
      await mock.emit("texture-pack-progress", { stage: "downloading", done: (total * i) / 100, total, overall: i / 125 });
    }
    await new Promise((r) => setTimeout(r, 200));
    observer.disconnect();
    // Frames shorter than 50 ms are not reported as long.
    return { count: frames.length, longest: frames.length ? Math.max(...frames) : 0 };
  });
  if (!result) throw new Error("this Chromium does not report long animation frames");
  const { count, longest } = result;
  console.log(`frames of 50 ms or more during the 10 s job: ${count}; longest ${longest.toFixed(1)} ms, target under 50 ms, ratio ${(longest / 50).toFixed(2)}`);
} finally {
  await session.close();
}
