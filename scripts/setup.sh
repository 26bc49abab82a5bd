#!/usr/bin/env bash
# Installs what building, running and testing the launcher needs, on a fresh
# Debian machine. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libcurl4-openssl-dev libsodium-dev nlohmann-json3-dev libbrotli-dev zlib1g-dev libisal-dev libbz2-dev liblzma-dev libzstd-dev
  # tests, fixtures, fuzzing and benchmarks
  libgtest-dev googletest clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  xvfb xauth xdotool x11-utils python3 zip unzip 7zip zstd xz-utils libarchive-tools hyperfine
  util-linux time minisign openssl curl webkit2gtk-driver iproute2 openbox
  # the Debian package (cpack runs dpkg-shlibdeps) and its test
  dpkg-dev desktop-file-utils
  # the style and static checks (scripts/lint.sh)
  clang-format-19 clang-tidy-19
  # the tray: its indicator library is loaded at run time, never linked; the
  # X tray manager is followed through the selection notices of XFixes; the
  # tray tests run a session bus with a watcher written with gi
  libxfixes-dev libayatana-appindicator3-1 dbus dbus-daemon python3-gi gir1.2-glib-2.0
  # what a native dialog shows is read from the accessibility tree: a bus and
  # registry of the test's own, and a reader written with gi
  at-spi2-core gir1.2-atspi-2.0 dbus-bin
  # desktops bring it along, and with it a session bus autolaunched on the X
  # display for any program that finds none; the tests must hold up with it
  dbus-x11
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js and npm come with the machine; Debian's are the fallback.
if ! command -v npm >/dev/null 2>&1; then
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi

# The interface's packages, as its lock file pins them; the CMake build
# builds the interface from them.
(cd "$(dirname "$0")/../ui" && npm ci --no-audit --no-fund)
