// The page's first module: small, so that the first calls go out before anything else. While the launcher
// answers them, the web view reads the interface (a chunk of its own), decodes the first frame's images on its
// decoder threads and, on a worker thread, narrows the font stacks to the families this system has.
import "./theme.css";
import { getBackend } from "./backend/bridge";
import { narrowFontStacksAside } from "./fonts";
import { FIRST_FRAME_IMAGES, decodeImages } from "./images";
import { startBoot } from "./state/boot";

const booting = startBoot(getBackend);
// A failure is reported by the provider; this copy only must not count as unhandled.
booting.catch(() => {});
const fonts = narrowFontStacksAside(["--font-sans", "--font-title"]);

// This runs right behind the first calls (or once the host bridge is known to be missing).
const next = () => {
  const loading = import("./interface");
  const firstImages = decodeImages(FIRST_FRAME_IMAGES);
  loading.then(
    ({ showInterface }) => showInterface(booting, fonts, firstImages),
    (e) => console.error("the interface could not be loaded:", e),
  );
};
getBackend().then(next, next);
