#!/bin/sh
# Makes Debian's resolvconf (unpacked by fetch-resolvconf.sh) usable inside a
# test's namespaces: its files are laid over /etc and /usr through private
# overlays, /etc/resolv.conf becomes its link to /run/resolvconf/resolv.conf
# and updates are enabled. Nothing outside the namespaces changes.
# Usage (inside in-namespace.sh): resolvconf-sandbox.sh start BUILD_DIR
# Afterwards /usr/sbin/resolvconf (also /sbin/resolvconf) is the real tool:
# "-a NAME" stores its standard input in /run/resolvconf/interface/NAME and
# regenerates /run/resolvconf/resolv.conf; "-d NAME" removes the record again.
# Exits non-zero, with the reason on stderr, when the package is not unpacked.
set -eu
# shellcheck source=tests/support/private-overlay.sh
. "$(dirname "$0")/private-overlay.sh"
require_namespace
if [ "${1:-}" != start ] || [ -z "${2:-}" ]; then
    echo "usage: $0 start BUILD_DIR" >&2
    exit 2
fi
tree="$2/real-tools/resolvconf"
if [ ! -x "$tree/sbin/resolvconf" ]; then
    echo "resolvconf is not unpacked in $tree: run tests/support/fetch-resolvconf.sh $2" >&2
    exit 1
fi
private_overlay /etc
private_overlay /usr
for part in etc lib sbin usr; do
    [ -d "$tree/$part" ] || continue
    target=$(readlink -f "/$part")
    case "$target" in
        /etc|/etc/*|/usr|/usr/*) cp -a "$tree/$part/." "$target/" ;;
        *) echo "/$part is outside the overlays (not a merged-/usr system)" >&2; exit 1 ;;
    esac
done
mkdir -p /run/resolvconf/interface
ln -sfn ../run/resolvconf/resolv.conf /etc/resolv.conf
/usr/sbin/resolvconf --enable-updates
