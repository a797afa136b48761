// Debian's Chromium driven by playwright-core against the built page served on the loopback address.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { serve } from "./serve.mjs";

export function findChromium() {
  const candidates = [process.env.QOR_CHROMIUM, ...(process.env.PATH ?? "").split(":").map((d) => join(d, "chromium"))];
  return candidates.find((c) => c && existsSync(c));
}

export function distFolder() {
  return process.env.QOR_WEB_DIST ?? new URL("../dist", import.meta.url).pathname;
}

// Chromium's background services try the network, which this machine does not have.
const FLAGS = [
  "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--font-render-hinting=none",
];

export async function openBrowser() {
  const executablePath = findChromium();
  if (!executablePath) return null;
  const server = await serve(distFolder());
  const browser = await chromium.launch({ executablePath, args: FLAGS });
  return {
    browser,
    url: server.url,
    // `wizard`: what the mock's wizard commands answer (MockWizardScript), in place before the page loads.
    async page(query = "", { wizard } = {}) {
      const page = await browser.newPage({ viewport: { width: 1440, height: 1000 }, locale: "en-US" });
      const problems = [];
      page.on("pageerror", (e) => problems.push(String(e)));
      if (wizard) await page.addInitScript((script) => (window.__QOR_MOCK_WIZARD__ = script), wizard);
      await page.goto(server.url + "index.html" + query);
      await page.waitForSelector("nav[aria-label]");
      page.problems = problems;
      return page;
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// The browser session of a test file: in CI a missing browser is a failure, not a skip. `missing` is the skip
// reason for describe(); `session()` is the open browser once before() ran.
export function browserSession({ before, after }) {
  const missing = !findChromium() && process.env.CI !== "true" ? "chromium is not installed" : false;
  let session;
  before(async () => {
    if (missing) return;
    session = await openBrowser();
    if (!session) throw new Error("chromium is not installed");
  });
  after(async () => session?.close());
  return { missing, session: () => session };
}
