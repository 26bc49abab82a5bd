// The "os" facility's page values: `window.__HALVET__.os` with `platform`
// ("linux"), `arch` (the architecture the launcher was built for, such as
// "x86_64", which it writes in place of the marker), `family` and `eol`.
(function () {
  const shell = window.__HALVET__;
  if (!shell || shell.os) return;
  Object.defineProperty(shell, "os", {
    value: Object.freeze({ platform: "linux", arch: "@ARCH@", family: "unix", eol: "\n" }),
    enumerable: true,
  });
})();
