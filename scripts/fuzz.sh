#!/usr/bin/env bash
# Builds the zip reader's libFuzzer target in build-fuzz/ and fuzzes it for a
# bounded time, starting from small archives made by real tools and by the
# test fixture generator. Exits non-zero when the fuzzer finds a crash; the
# input that did it is left in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [seconds]        (default 30; FUZZ_CXX/FUZZ_CC pick the compiler,
#                                     FUZZ_DEFLATE the Deflate decoder: isal or zlib;
#                                     FUZZ_FIXTURES names fixtures already made)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds="${1:-30}"

cmake -S "$root/tests/fuzz" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="${FUZZ_CC:-clang-16}" \
    -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++-16}" \
    -DHALVET_ZIP_DEFLATE="${FUZZ_DEFLATE:-isal}" >/dev/null
cmake --build "$build"

fixtures="${FUZZ_FIXTURES:-$build/fixtures}"
[ -n "${FUZZ_FIXTURES:-}" ] || python3 "$root/tests/zip/make_fixtures.py" "$fixtures"
python3 "$root/tests/fuzz/make_seeds.py" "$fixtures" "$build/seeds"
mkdir -p "$build/corpus" "$build/artifacts"

# The first directory collects what the fuzzer finds interesting and is kept
# between runs; the seeds are read only.
"$build/zip_fuzz" \
    -max_total_time="$seconds" \
    -timeout=20 \
    -rss_limit_mb=2048 \
    -max_len=65536 \
    -dict="$root/tests/fuzz/zip.dict" \
    -artifact_prefix="$build/artifacts/" \
    -print_final_stats=1 \
    "$build/corpus" "$build/seeds"
