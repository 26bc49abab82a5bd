import { sveltekit } from "@sveltejs/kit/vite";
import { defineConfig } from "vite";

// The publisher's site that the interface fetches from: the CMake build
// passes its setting; the release address otherwise (a build by hand, Vitest).
const publisherSite = process.env.HALVET_PUBLISHER_SITE || "https://halvet.marbryn.games";

export default defineConfig({
  plugins: [sveltekit()],
  define: { __HALVET_PUBLISHER_SITE__: JSON.stringify(publisherSite) },
  build: { target: "es2022", reportCompressedSize: false },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
