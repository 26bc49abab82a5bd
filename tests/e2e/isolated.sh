#!/bin/sh
# isolated.sh COMMAND...: runs COMMAND in a network namespace of its own with
# only loopback up. The single-window guard's socket (abstract, one name per
# product), the stand-in's fixed port and the driver's port then belong to
# this test alone, and two tests, or a test and a launcher someone is using,
# never meet. Without namespaces (no privilege for them), the tests that
# start launchers take turns on a machine-wide lock instead.
set -eu
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' isolated "$@"
elif unshare --map-root-user --net true 2>/dev/null; then
  exec unshare --map-root-user --net sh -c 'ip link set lo up && exec "$@"' isolated "$@"
else
  echo "isolated.sh: no network namespace; waiting for other launcher tests" >&2
  exec flock /tmp/tovrel-halvet-e2e.lock "$@"
fi
