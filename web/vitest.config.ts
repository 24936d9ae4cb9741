import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config.ts";

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      environment: "jsdom",
      include: ["src/**/*.test.{ts,tsx}"],
      // actGuard first: it must be in place before the testing library loads.
      setupFiles: ["src/test/actGuard.ts", "src/test/setup.ts"],
      // A busy two-core machine runs the slowest test (about 2 s alone) several times slower.
      testTimeout: 60_000,
      hookTimeout: 60_000,
    },
  }),
);
