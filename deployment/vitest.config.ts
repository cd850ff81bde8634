import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    // Each test file gets a deployment of its own; files run one at a time, to stay light on small machines.
    fileParallelism: false,
    testTimeout: 20_000,
  },
});
