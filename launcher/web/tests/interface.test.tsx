import { screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { decodeImages } from "../src/images";
import { showInterface } from "../src/interface";
import { startBoot } from "../src/state/boot";
import { mockBackend } from "./helpers";

// The document has no image decoder: each decode waits until the test settles it.
const decodes: { resolve(): void; reject(e: Error): void }[] = [];
Object.defineProperty(HTMLImageElement.prototype, "decode", {
  configurable: true,
  value: () => new Promise<void>((resolve, reject) => decodes.push({ resolve, reject })),
});

const actEnvironment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
afterEach(() => {
  actEnvironment.IS_REACT_ACT_ENVIRONMENT = true;
});

describe("the interface's first drawing", () => {
  it("shows the main window only once the first frame's images are decoded, a failed one included", async () => {
    // The page renders outside of act, as in the web view.
    actEnvironment.IS_REACT_ACT_ENVIRONMENT = false;
    document.body.innerHTML = '<div id="root"></div>';
    const booting = startBoot(() => Promise.resolve(mockBackend()));
    await booting;
    const firstImages = decodeImages(["/bg.webp", "/logo.webp"]);
    showInterface(booting, Promise.resolve(), firstImages);
    // Every promise reaction has run by the next task: the first calls and the fonts are done by then.
    await new Promise((next) => setTimeout(next, 0));
    expect(screen.queryByTestId("play-plaque")).toBeNull();

    expect(decodes).toHaveLength(2);
    decodes[0].reject(new Error("broken image"));
    await new Promise((next) => setTimeout(next, 0));
    expect(screen.queryByTestId("play-plaque")).toBeNull();
    decodes[1].resolve();
    await waitFor(() => expect(screen.getByTestId("play-plaque")).toBeTruthy());
  });
});
