#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: unit tests
# (the zip reader under AddressSanitizer and UndefinedBehaviorSanitizer),
# end-to-end tests of the real binary under Xvfb, a short fuzzing run, and
# the native code's style and static checks (scripts/lint.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The end-to-end tests' WebDriver client, as the lock file pins it.
(cd tests/e2e && npm ci --no-audit --no-fund)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DHALVET_AUTOMATION=ON
cmake --build build-test
# Style and static checks of the native code; a finding fails the run, but
# only after the tests have had their say.
lint_status=0
scripts/lint.sh build-test || lint_status=$?
# One virtual display for every test that opens a window. It is not reset
# when its last client goes: a test that connects while it resets finds no
# display, and tests come and go all the time.
xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  ctest --test-dir build-test --output-on-failure --no-tests=error -j "$(nproc)" --timeout 300
# The fuzzer starts from the zip tests' fixtures, made above.
FUZZ_FIXTURES="$PWD/build-test/tests/zip/fixtures" scripts/fuzz.sh
exit "$lint_status"
