#!/usr/bin/env bash
# Sets up the machine, builds the launcher and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build
exec build/src/tovrel-halvet "$@"
