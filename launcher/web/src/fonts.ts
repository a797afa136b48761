// The page side of the font stacks (fontStacks.ts says why they are narrowed).
import { dropMissingLead, presenceBy, type TextMeasure } from "./fontStacks";

function pageCanvas(): TextMeasure | null {
  try {
    return document.createElement("canvas").getContext("2d");
  } catch {
    return null; // no canvas (a test document): the stacks stay as they are
  }
}

function readStacks(properties: readonly string[]): [string, string][] {
  const style = getComputedStyle(document.documentElement);
  return properties.map((p) => [p, style.getPropertyValue(p).trim()] as [string, string]).filter(([, s]) => s !== "");
}

function applyStacks(stacks: [string, string][], narrowed: string[]) {
  stacks.forEach(([property, stack], i) => {
    if (narrowed[i] && narrowed[i] !== stack) document.documentElement.style.setProperty(property, narrowed[i]);
  });
}

// Drops the missing lead families from the stacks of the given theme properties, on the root element.
export function narrowFontStacks(properties: readonly string[]): void {
  const stacks = readStacks(properties);
  const measure = stacks.length > 0 ? pageCanvas() : null;
  if (!measure) return;
  const present = presenceBy(measure);
  applyStacks(stacks, stacks.map(([, stack]) => dropMissingLead(stack, present)));
}

// The stacks come from the style sheet, which may still be loading when the page's first module runs.
function styleSheetsLoaded(): Promise<void> {
  const pending = [...document.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]')].filter((l) => !l.sheet);
  return Promise.all(
    pending.map(
      (link) =>
        new Promise<void>((done) => {
          link.addEventListener("load", () => done(), { once: true });
          link.addEventListener("error", () => done(), { once: true });
        }),
    ),
  ).then(() => {});
}

// The same on a worker thread (fonts.worker.ts), while the page's own thread reads the interface: the look-ups
// then cost the page nothing. Where a worker cannot measure text, the page does it itself. Resolves once the
// stacks are narrowed.
export function narrowFontStacksAside(properties: readonly string[]): Promise<void> {
  let worker: Worker | null = null;
  try {
    worker = new Worker(new URL("./fonts.worker.ts", import.meta.url), { type: "module" });
  } catch {
    worker = null;
  }
  return styleSheetsLoaded().then(
    () =>
      new Promise<void>((resolve) => {
        const here = () => {
          worker?.terminate();
          narrowFontStacks(properties);
          resolve();
        };
        const stacks = readStacks(properties);
        if (!worker || stacks.length === 0) return here();
        worker.onmessage = (e: MessageEvent<string[] | null>) => {
          worker?.terminate();
          if (!Array.isArray(e.data)) return here();
          applyStacks(stacks, e.data);
          resolve();
        };
        worker.onerror = here;
        worker.postMessage(stacks.map(([, stack]) => stack));
      }),
  );
}
