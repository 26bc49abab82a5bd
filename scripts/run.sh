#!/usr/bin/env bash
# Sets up the machine, builds the launcher and starts it against a local demo
# of the publisher's site (tools/standin), so that its games install, start
# and delete on this machine. The demo site ends when the launcher does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

demo=build-demo/site
mkdir -p "$demo"
rm -f "$demo/ready"
python3 tools/standin/standin.py --dir "$demo" --demo --ready-file "$demo/ready" >/dev/null &
for _ in $(seq 600); do
  [ -s "$demo/ready" ] && break
  kill -0 $! 2>/dev/null || { echo "run: the demo site did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$demo/ready" ] || { echo "run: the demo site did not start in time" >&2; exit 1; }
# "standin base=URL ca=FILE cert=FILE pubkey=KEY"
read -r _ base ca cert pubkey < "$demo/ready"
base=${base#base=} ca=${ca#ca=} cert=${cert#cert=} pubkey=${pubkey#pubkey=}

# Only the launcher is built: the tests are scripts/test.sh's.
cmake -S . -B build-demo -G Ninja -DBUILD_TESTING=OFF \
  -DHALVET_PUBLISHER_SITE="$base" -DHALVET_BACKUP_SITE="$base" -DHALVET_UPDATE_PUBKEY="$pubkey" \
  -DHALVET_TRUSTED_CA_FILE="$ca" -DHALVET_TRUSTED_SERVER_CERT="$cert" >/dev/null
cmake --build build-demo --target tovrel-halvet
# The demo build trusts the demo site's own CA; a CA bundle named in the
# environment would take its place and refuse the site.
unset CURL_CA_BUNDLE SSL_CERT_FILE
HALVET_GAME_WINDOW=1 exec build-demo/src/tovrel-halvet "$@"
