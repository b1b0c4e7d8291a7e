#!/bin/sh
# Unpacks Debian's resolvconf package into a build tree, without installing it
# on this machine. resolvconf-sandbox.sh lays the unpacked files over /etc and
# /usr inside a test's namespaces.
# Usage: fetch-resolvconf.sh BUILD_DIR   (run outside the namespaces: it downloads)
# Result: BUILD_DIR/real-tools/resolvconf/ holding the package's files.
set -eu
tools="$(cd "$1" && pwd)/real-tools"
tree="$tools/resolvconf"
[ ! -x "$tree/sbin/resolvconf" ] || exit 0
mkdir -p "$tools/download"
cd "$tools/download"
rm -f resolvconf_*.deb
download() { apt-get download -q -o APT::Sandbox::User=root resolvconf >/dev/null; }
download || { apt-get update -qq && download; }
rm -rf "$tree"
dpkg-deb -x resolvconf_*.deb "$tree"
