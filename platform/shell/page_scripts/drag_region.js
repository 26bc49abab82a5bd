// The drag region, placed after the bridge. Elements carrying
// `data-halvet-drag-region` move the window: a primary press arms a drag,
// which starts once the pointer moves with the button still held, so a plain
// or double click never hands the pointer to the window manager. A second
// press in quick succession toggles maximise. Presses on clickable elements
// inside a region are the elements' own.
(function () {
  if (!window.__HALVET__ || window.__HALVET__.dragRegion) return;
  Object.defineProperty(window.__HALVET__, "dragRegion", { value: "data-halvet-drag-region", enumerable: true });
  const clickable =
    "a, button, input, select, textarea, label, option, summary, [role=button], [role=link], " +
    "[role=checkbox], [role=menuitem], [role=tab], [contenteditable]:not([contenteditable=false])";
  let armed = false;

  function inRegion(target) {
    if (!(target instanceof Element)) return false;
    const region = target.closest("[data-halvet-drag-region]");
    if (!region) return false;
    const control = target.closest(clickable);
    return !(control && region.contains(control));
  }

  function send(cmd) {
    window.__HALVET__.invoke(cmd).catch((error) => console.error(error));
  }

  document.addEventListener("mousedown", (event) => {
    armed = false;
    if (event.button !== 0 || !inRegion(event.target)) return;
    event.preventDefault();
    if (event.detail === 2) send("plugin:window|internal_toggle_maximize");
    else if (event.detail === 1) armed = true;
  });
  document.addEventListener("mousemove", (event) => {
    if (!armed) return;
    armed = false;
    if (event.buttons & 1) send("plugin:window|start_dragging");
  });
  document.addEventListener("mouseup", () => {
    armed = false;
  });
})();
