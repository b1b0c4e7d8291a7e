#!/bin/sh
# Lays the files of a Debian package over private overlays of /usr, /etc, /var
# and /opt inside a test's namespaces, as if it were installed; nothing outside
# the namespaces changes. The maintainer scripts are not run.
# Usage (inside in-namespace.sh): package-sandbox.sh install PACKAGE.deb
#
# The package is unpacked with dpkg-deb -x into a staging directory first:
# unpacked straight over /, tar would replace the /lib symlink of a merged-/usr
# system by a directory, which dpkg itself never does.
# Afterwards each overlay's upper layer, /run/orbis-overlay/_usr/upper for
# /usr and so on, holds exactly what was written below that directory.
set -eu
# shellcheck source=tests/support/private-overlay.sh
. "$(dirname "$0")/private-overlay.sh"
require_namespace
if [ "${1:-}" != install ] || [ ! -f "${2:-}" ]; then
    echo "usage: $0 install PACKAGE.deb" >&2
    exit 2
fi
staging=/run/orbis-package-staging
rm -rf "$staging"
mkdir -p "$staging"
dpkg-deb -x "$2" "$staging"
for dir in /usr /etc /var /opt; do
    if [ -d "$dir" ]; then private_overlay "$dir"; fi
done
for part in "$staging"/*; do
    target=$(readlink -f "/${part##*/}")
    case "$target" in
        /etc|/etc/*|/usr|/usr/*|/var|/var/*|/opt|/opt/*) cp -a "$part/." "$target/" ;;
        *) echo "/${part##*/} is outside the overlays" >&2; exit 1 ;;
    esac
done
rm -rf "$staging"
