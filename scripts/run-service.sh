#!/bin/sh
# Installs what is missing, builds, and runs the service in the foreground.
# Extra arguments go to the service (for example -vvvv, -c FILE, -D).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" "$top/build" -DORBIS_BUILD_TESTS=OFF
exec "$top/build/OrbisClientTunService" "$@"
