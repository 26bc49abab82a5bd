/*
 * Supplies the shell's page source: one built-in HTML page stored under "/index.html", whose
 * script sets its status line to "Ready" once it runs. Every other path has no asset.
 */
#include "manifest/manifest.hpp"

namespace manifest {

namespace {

// Stands in for the built interface until the embedded file table exists.
constexpr std::string_view kIndex = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tovrel Halvet</title>
<style>
  html, body { margin: 0; height: 100%; background: #161c2c; color: #eef0ff; font-family: sans-serif; }
  header { height: 40px; display: flex; align-items: center; padding: 0 16px; background: #1e2640; }
  main { padding: 24px; }
</style>
</head>
<body>
<header data-halvet-drag-region>Tovrel Halvet</header>
<main><p id="status">Starting…</p></main>
<script>
  document.getElementById("status").textContent = "Ready";
</script>
</body>
</html>
)HTML";

}  // namespace

// get answers only the exact text "/index.html"; "/", "index.html" or any other path yields
// nothing, and list names that one path.
shell::AssetSource embedded_assets() {
    return shell::AssetSource{
        .get = [](std::string_view path) -> std::optional<std::string> {
            if (path == "/index.html") return std::string(kIndex);
            return std::nullopt;
        },
        .list = [] { return std::vector<std::string>{"/index.html"}; },
    };
}

}  // namespace manifest
