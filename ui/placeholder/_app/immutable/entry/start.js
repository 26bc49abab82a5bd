// Stand-in for the interface's start entry until the real interface is built:
// it shows the launcher's version under the title.
const line = document.getElementById("launcher-version");

try {
  line.textContent = await window.__HALVET__.invoke("plugin:app|version");
} catch {
  // Until the shell answers the version, the line stays empty.
}
