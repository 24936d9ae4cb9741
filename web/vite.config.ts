import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

// pdf.js is not bundled: the rasteriser imports it at run time from the app's own origin, so its
// two modules ship beside index.html exactly as the package builds them.
function pdfjsModules(): Plugin {
  const buildDir = dirname(require.resolve("pdfjs-dist/build/pdf.min.mjs"));
  const files = ["pdf.min.mjs", "pdf.worker.min.mjs"];
  return {
    name: "vornelda-pdfjs-modules",
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const name = request.url?.split("?")[0].replace(/^\//, "") ?? "";
        if (!files.includes(name)) return next();
        response.setHeader("Content-Type", "text/javascript");
        response.end(readFileSync(resolve(buildDir, name)));
      });
    },
    generateBundle() {
      for (const fileName of files) {
        this.emitFile({ type: "asset", fileName, source: readFileSync(resolve(buildDir, fileName)) });
      }
    },
  };
}

// The presentation writer imports these only when it runs under Node; in the web view those paths
// are never taken, so they all resolve to one empty module, packaged but never loaded. Its text is
// fixed so that its script hash does not depend on the minifier's choices.
const nodeOnlyModule = resolve(here, "src/lib/node-only.js");
const NODE_ONLY_MODULE_TEXT = "const e={};export{e as default};";

function nodeOnlyPlaceholder(): Plugin {
  return {
    name: "vornelda-node-only-placeholder",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const output of Object.values(bundle)) {
        if (output.type === "chunk" && output.facadeModuleId === nodeOnlyModule) {
          output.code = NODE_ONLY_MODULE_TEXT;
        }
      }
    },
  };
}

export default defineConfig({
  plugins: [pdfjsModules(), nodeOnlyPlaceholder()],
  resolve: {
    alias: [
      { find: /^node:(fs|https)$/, replacement: nodeOnlyModule },
      { find: /^(fs|https|image-size)$/, replacement: nodeOnlyModule },
    ],
  },
  server: { port: 1422, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      onLog(level, log, handler) {
        // lucide-react marks its modules "use client", which means nothing in this app.
        if (log.code === "MODULE_LEVEL_DIRECTIVE") return;
        handler(level, log);
      },
    },
  },
});
