#!/bin/sh
# Installs the build dependencies and builds into the given directory.
# Usage: build.sh BUILD_DIR [cmake options...]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
"$top/scripts/install-packages.sh" ca-certificates cmake make g++ qtbase5-dev iproute2 util-linux dpkg-dev
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
