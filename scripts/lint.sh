#!/usr/bin/env bash
# Checks the native code against the checked-in style (.clang-format) and the
# static checks (.clang-tidy). Silent when everything holds; otherwise prints
# what differs or what was found and fails.
#   scripts/lint.sh [BUILD_DIR]    BUILD_DIR holds compile_commands.json (default build-test)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-test}
jobs=${LINT_JOBS:-$(nproc)}
status=0

# 1. Format: every tracked C and C++ file. Nothing generated is tracked, so
# the build's own sources never reach it.
mapfile -t sources < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp')
if ! format_out=$(printf '%s\0' "${sources[@]}" | xargs -0 -n 40 -P "$jobs" clang-format-19 --dry-run --Werror 2>&1); then
  echo "lint: these files differ from .clang-format (clang-format-19 -i FILE rewrites them; places that differ):"
  echo "$format_out" | grep -oE '^[^ :]+:[0-9]+:[0-9]+: (error|warning):' | cut -d: -f1 | sort | uniq -c |
    awk '{print "  " $2 " (" $1 ")"}'
  status=1
fi

# 2. Static checks over the product's native code, one run per source file
# and set of defines: the test build compiles some files twice (the
# automation variant, the sanitized zip reader), and only a differing set of
# defines can reach different code. The tests are not checked: gtest's macros
# set off bugprone checks that say nothing about the product.
if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "lint: $build_dir/compile_commands.json is missing; configure the build first" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$PWD" "$build_dir/compile_commands.json" "$work/compile_commands.json" <<'PY'
import json, re, shlex, sys
root, source, target = sys.argv[1:]
product = re.compile(re.escape(root) + r'/(src|platform|single-window|manifest|tools)/.*\.(c|cpp)$')
seen, kept = set(), []
for entry in json.load(open(source)):
    if not product.match(entry['file']):
        continue
    args = entry.get('arguments') or shlex.split(entry['command'])
    key = (entry['file'], tuple(sorted(a for a in args if a.startswith('-D'))))
    if key not in seen:
        seen.add(key)
        kept.append(entry)
json.dump(kept, open(target, 'w'), indent=1)
PY
tidy_log="$work/tidy.log"
tidy_status=0
run-clang-tidy-19 -quiet -j "$jobs" -p "$work" -clang-tidy-binary clang-tidy-19 >"$tidy_log" 2>&1 || tidy_status=$?
# One line per finding, with the file named from the top folder; a header's
# finding is reported once, not once per file that includes it.
findings=$(python3 - "$PWD" "$tidy_log" <<'PY'
import os, re, sys
root, log = sys.argv[1:]
seen = []
for line in open(log, errors='replace'):
    m = re.match(r'^(/[^:]+):(\d+):(\d+): (warning|error): (.*)$', line.rstrip('\n'))
    if not m:
        continue
    path = os.path.relpath(os.path.normpath(m[1]), root)
    text = re.sub(r',-warnings-as-errors\]$', ']', m[5])
    finding = f'{path}:{m[2]}:{m[3]}: {text}'
    if finding not in seen:
        seen.append(finding)
seen.sort(key=lambda f: (f.split(':')[0], int(f.split(':')[1]), int(f.split(':')[2])))
print('\n'.join(seen))
PY
)
if [ -n "$findings" ]; then
  echo "lint: clang-tidy-19 found these (checks and their options: .clang-tidy):"
  echo "$findings" | sed 's/^/  /'
  status=1
elif [ "$tidy_status" -ne 0 ]; then
  echo "lint: run-clang-tidy-19 failed:"
  tail -20 "$tidy_log" | sed 's/^/  /'
  status=1
fi
exit "$status"
