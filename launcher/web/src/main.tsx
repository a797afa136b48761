import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./theme.css";
import { buttonRedUrl, panelUrl } from "./images";
import { getBackend } from "./backend/bridge";
import { AppProvider, startBoot } from "./state/AppProvider";
import { MainWindow } from "./window/MainWindow";

// Decode the dialog panel and the red button in the background so the first dialog opens fully drawn.
for (const url of [panelUrl, buttonRedUrl]) {
  const image = new Image();
  image.src = url;
  image.decode().catch(() => {});
}

const booting = startBoot(getBackend);
// A failure is reported by the provider; this copy only must not count as unhandled.
booting.catch(() => {});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppProvider booting={booting}>
      <MainWindow />
    </AppProvider>
  </StrictMode>,
);
