// The start page's script until the full interface replaces it: it talks to the launcher through the host
// bridge, calls bootstrap and detect_paths as the interface does, reports startup_ready after the first frame
// and shows a start notice (from bootstrap or the start-notice event) in a bar at the top of the window.
const scriptMs = performance.now();
const host = window.__QOR_HOST__;

function showNotice(outcome) {
  if (!outcome) return;
  let bar = document.getElementById("qor-notice");
  if (!bar) {
    bar = document.createElement("div");
    bar.id = "qor-notice";
    bar.setAttribute("role", "status");
    bar.style.cssText =
      "position:fixed;top:0;left:0;right:0;height:48px;background:#9b2c1c;color:#f3e3c3;" +
      "font:14px sans-serif;display:flex;align-items:center;padding:0 16px;box-sizing:border-box";
    document.body.appendChild(bar);
  }
  const error = outcome.launchError;
  // Texts from the launcher are shown as text, never as markup.
  bar.textContent = error ? `${error.key}: ${error.detail}` : "the game ended";
}

async function boot() {
  if (!host) return; // outside the launcher there is no backend until the full interface brings its mock
  const started = performance.now();
  const info = await host.core.invoke("bootstrap", { locale: navigator.language || "en" });
  await host.core.invoke("detect_paths", { force: false });
  const bootMs = performance.now() - started;
  await host.event.listen("start-notice", (record) => showNotice(record.payload));
  showNotice(info && info.notice);
  requestAnimationFrame(() => {
    host.core.invoke("startup_ready", { scriptMs, bootMs }).catch(() => {});
  });
}

boot().catch((error) => console.error(error));
