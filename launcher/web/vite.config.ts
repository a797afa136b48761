import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The host modules answer the page's first calls. The start page names them for preloading, so the web view
// fetches and compiles them while it reads the page's first module; they run when the bridge imports them (a
// page without the host bridge never does).
function preloadHostModules(): Plugin {
  return {
    name: "qor-preload-host-modules",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        return Object.values(context.bundle ?? {})
          .filter((c) => c.type === "chunk" && c.isDynamicEntry && /\/src\/host\/[^/]+$/.test(c.facadeModuleId ?? ""))
          .map((c) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: "", href: "/" + c.fileName }, injectTo: "head" }));
      },
    },
  };
}

// The launcher serves dist/ from its own scheme; every file keeps an eight-character content hash and the page
// loads nothing from the network. The five host modules stay separate chunks that the bridge loads on demand.
export default defineConfig({
  plugins: [react(), tailwindcss(), preloadHostModules()],
  base: "/",
  // A JSON module becomes one JSON.parse call, which the web view reads several times quicker than the object
  // written out as script (the interface's text tables are read on every start); named exports would write each
  // key out as script again.
  json: { stringify: true, namedExports: false },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      output: {
        // A small piece shared by two chunks goes into one of them: as a file of its own, the page would
        // fetch it only once it had read the chunk that needs it.
        experimentalMinChunkSize: 4096,
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    setupFiles: ["tests/setup.ts"],
    // CTest runs these beside the rest of the suite on every core, where a long component test can take a
    // few seconds of a loaded machine: the limit only stops a test that hangs.
    testTimeout: 20000,
  },
});
