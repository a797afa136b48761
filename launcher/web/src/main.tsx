import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./theme.css";
import { buttonRedUrl, panelUrl } from "./images";
import { AppProvider } from "./state/AppProvider";
import { MainWindow } from "./window/MainWindow";

// Decode the dialog panel and the red button in the background so the first dialog opens fully drawn.
for (const url of [panelUrl, buttonRedUrl]) {
  const image = new Image();
  image.src = url;
  image.decode().catch(() => {});
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppProvider>
      <MainWindow />
    </AppProvider>
  </StrictMode>,
);
