import adapter from "@sveltejs/adapter-static";

const out = process.env.HALVET_UI_OUT ?? "build";

/** @type {import('@sveltejs/kit').Config} */
export default {
  kit: {
    // The window serves every address it does not know with index.html, so
    // one client-rendered page answers every route. The CMake build puts the output and the work files into its own build
    // tree; a build by hand uses ui/build and ui/.svelte-kit.
    adapter: adapter({ pages: out, assets: out, fallback: "index.html" }),
    outDir: process.env.HALVET_UI_KIT_DIR ?? ".svelte-kit",
    paths: { base: "" },
  },
};
