import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "./theme.css";
import { getBackend } from "./backend/bridge";
import { narrowFontStacks } from "./fonts";
import { FIRST_FRAME_IMAGES, LATER_IMAGES, decodeImages } from "./images";
import { AppProvider, startBoot, type BootResult } from "./state/AppProvider";
import { MainWindow, loadLaterParts } from "./window/MainWindow";

// The first calls go out before anything else; while the launcher answers them, the first frame's images are
// decoded on the web view's decoder threads and the font stacks lose the families this system lacks.
const booting = startBoot(getBackend);
// A failure is reported by the provider; this copy only must not count as unhandled.
booting.catch(() => {});
const decoding = [decodeImages(FIRST_FRAME_IMAGES)];
// Once the first calls are out (this runs right behind them), while the launcher answers.
const narrow = () => narrowFontStacks(["--font-sans", "--font-title"]);
getBackend().then(narrow, narrow);

// The page's own spinner is the loading screen while the first calls are quick: the first render then draws the
// main window at once. Calls that take longer than this get the interface's loading screen meanwhile.
const SPLASH_AFTER_MS = 250;

const root = createRoot(document.getElementById("root")!);
let shown = false;
const show = (booted?: BootResult) => {
  if (shown) return;
  shown = true;
  // Drawn in this task: a scheduled render would wait behind whatever the page has queued.
  flushSync(() =>
    root.render(
      <StrictMode>
        <AppProvider booting={booting} booted={booted} onFirstFrame={afterFirstFrame}>
          <MainWindow />
        </AppProvider>
      </StrictMode>,
    ),
  );
};
const splash = setTimeout(show, SPLASH_AFTER_MS);
booting.then(
  (booted) => {
    clearTimeout(splash);
    show(booted);
  },
  () => {},
);

// What the first frame does not show: the other sections and the setup wizard, the monospace font's stack, and
// the images of dialogs, red buttons and sliders, so the first dialog opens fully drawn.
function afterFirstFrame() {
  void loadLaterParts();
  decoding.push(decodeImages(LATER_IMAGES));
  narrowFontStacks(["--font-mono"]);
}
