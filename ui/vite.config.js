import { sveltekit } from "@sveltejs/kit/vite";
import { defineConfig } from "vite";

export default defineConfig({
  plugins: [sveltekit()],
  build: { target: "es2022", reportCompressedSize: false },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
