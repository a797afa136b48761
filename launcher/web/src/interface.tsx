// The interface: a chunk of its own, which the page's first module (main.tsx) loads once the first calls are out,
// so the web view reads it while the launcher answers them.
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { narrowFontStacksAside } from "./fonts";
import { LATER_IMAGES, decodeImages, type DecodingImages } from "./images";
import { AppProvider } from "./state/AppProvider";
import type { BootResult } from "./state/boot";
import { MainWindow, loadLaterParts } from "./window/MainWindow";

// The page's own spinner is the loading screen while the first calls are quick: the first render then draws the
// main window at once. Calls that take longer than this get the interface's loading screen meanwhile.
const SPLASH_AFTER_MS = 250;

// The main window is drawn once the first calls are answered, the font stacks narrowed and the first frame's
// images decoded (or failed): a frame drawn before them would show the window without its background and logo,
// and that frame would be the one reported as the window's first. The page keeps `firstImages` alive for as
// long as the interface lives, so their decoded pictures stay.
export function showInterface(booting: Promise<BootResult>, fonts: Promise<void>, firstImages: DecodingImages): void {
  const root = createRoot(document.getElementById("root")!);
  const held: unknown[] = [firstImages];
  // What the main window waits for: on the loading screen's way too.
  const drawable = Promise.all([booting, firstImages.decoded]).then(([booted]) => booted);
  drawable.catch(() => {}); // a failure is reported by the provider
  let shown = false;
  const show = (booted?: BootResult) => {
    if (shown) return;
    shown = true;
    // Drawn in this task: a scheduled render would wait behind whatever the page has queued.
    flushSync(() =>
      root.render(
        <StrictMode>
          <AppProvider booting={drawable} booted={booted} onFirstFrame={afterFirstFrame}>
            <MainWindow />
          </AppProvider>
        </StrictMode>,
      ),
    );
  };
  const splash = setTimeout(show, SPLASH_AFTER_MS);
  Promise.all([drawable, fonts]).then(
    ([booted]) => {
      clearTimeout(splash);
      show(booted);
    },
    () => {},
  );

  // What the first frame does not show: the other sections and the setup wizard, the monospace font's stack,
  // and the images of dialogs, red buttons and sliders, so the first dialog opens fully drawn.
  function afterFirstFrame() {
    void loadLaterParts();
    held.push(decodeImages(LATER_IMAGES));
    void narrowFontStacksAside(["--font-mono"]);
  }
}
