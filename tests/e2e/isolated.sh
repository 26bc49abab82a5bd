#!/bin/sh
# isolated.sh COMMAND...: runs COMMAND in a network namespace of its own with
# only loopback up, on an X display of its own. The single-window guard's
# socket (abstract, one name per product), the stand-in's fixed port and the
# driver's port then belong to this test alone, and two tests, or a test and a
# launcher someone is using, never meet; nor do their windows, so a dialog
# answered from the keyboard or a screenshot of the display sees only this
# test's windows. The display is not reset when its last client goes, so a
# launcher that starts as another ends (a restart) finds it there. Without
# namespaces (no privilege for them), the tests that start launchers take
# turns on a machine-wide lock instead.
set -eu

# on_own_display COMMAND...: a private Xvfb (it picks a free display number
# itself, so parallel tests cannot race for one), ended with COMMAND.
on_own_display() {
  if ! command -v Xvfb >/dev/null 2>&1; then
    exec "$@"
  fi
  # Several tests starting at once can meet on a display number; a server
  # that did not come up is simply started again.
  number=
  for _ in 1 2 3 4 5; do
    fifo_dir=$(mktemp -d)
    mkfifo "$fifo_dir/display"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo_dir/display" 2>/dev/null &
    xvfb=$!
    read -r number <"$fifo_dir/display" || number=
    rm -rf "$fifo_dir"
    [ -n "$number" ] && break
    wait "$xvfb" 2>/dev/null || true
    sleep 0.2
  done
  if [ -z "$number" ]; then
    echo "isolated.sh: Xvfb did not start" >&2
    exit 1
  fi
  trap 'kill "$xvfb" 2>/dev/null || true' EXIT INT TERM
  status=0
  DISPLAY=":$number" "$@" || status=$?
  exit "$status"
}

if [ "${1-}" = "--on-own-display" ]; then
  shift
  on_own_display "$@"
fi

if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$0" --on-own-display "$@"' "$0" "$@"
elif unshare --map-root-user --net true 2>/dev/null; then
  exec unshare --map-root-user --net sh -c 'ip link set lo up && exec "$0" --on-own-display "$@"' "$0" "$@"
else
  echo "isolated.sh: no network namespace; waiting for other launcher tests" >&2
  exec flock /tmp/tovrel-halvet-e2e.lock "$0" --on-own-display "$@"
fi
