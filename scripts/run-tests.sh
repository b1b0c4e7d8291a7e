#!/bin/sh
# Installs what is missing, builds, and runs every test through CTest.
# --sanitize builds and runs the tests with AddressSanitizer and UBSan instead.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
options=""
if [ "${1:-}" = "--sanitize" ]; then
    build="$top/build-sanitize"
    options="-DORBIS_SANITIZE=ON"
fi
"$top/scripts/install-packages.sh" iputils-ping
"$top/scripts/build.sh" "$build" $options
cd "$build"
ctest --output-on-failure -j2
