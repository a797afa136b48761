// Narrows font stacks off the page's thread (fonts.ts): answers the stacks it is sent, narrowed, or null when
// it cannot measure text here.
import { dropMissingLead, presenceBy } from "./fontStacks";

self.onmessage = (e: MessageEvent<string[]>) => {
  let context: OffscreenCanvasRenderingContext2D | null = null;
  try {
    context = typeof OffscreenCanvas === "undefined" ? null : new OffscreenCanvas(1, 1).getContext("2d");
  } catch {
    context = null;
  }
  if (!context) {
    self.postMessage(null);
    return;
  }
  const present = presenceBy(context);
  self.postMessage(e.data.map((stack) => dropMissingLead(stack, present)));
};
