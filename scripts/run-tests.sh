#!/bin/sh
# Installs what is missing, builds, and runs every test through CTest, then
# the fuzz targets briefly (build-fuzz/).
# --sanitize builds and runs the tests with AddressSanitizer and UBSan instead
# (no fuzz targets).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
options="-DORBIS_BUILD_TESTS=ON"
if [ "${1:-}" = "--sanitize" ]; then
    build="$top/build-sanitize"
    options="$options -DORBIS_SANITIZE=ON"
fi
# The admin tool's session test runs a real UDP tunnel end (socat), DNS server
# (dnsmasq) and HTTP server and client (busybox); none of them starts a service.
"$top/scripts/install-packages.sh" iputils-ping socat dnsmasq-base busybox
# The real-tool tests run NetworkManager on a private bus inside their own
# namespaces. Its install must start nothing on this machine and must not pull
# a newer udev (and with it systemd) than the installed libudev1.
udev=udev
if ! dpkg-query -W -f='${Status}' udev 2>/dev/null | grep -q 'ok installed'; then
    libudev=$(dpkg-query -W -f='${Version}' libudev1 2>/dev/null || true)
    [ -z "$libudev" ] || udev="udev=$libudev"
fi
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
fi
# systemd only for systemd-analyze, which checks the packaged unit.
"$top/scripts/install-packages.sh" network-manager dbus iproute2 "$udev" systemd lintian
"$top/scripts/build.sh" "$build" $options
# resolvconf is only unpacked into the build tree, never installed here.
"$top/tests/support/fetch-resolvconf.sh" "$build"
(cd "$build" && ctest --output-on-failure -j2)
if [ "${1:-}" = "--sanitize" ]; then exit 0; fi
# The fuzz targets, built with clang into a tree of their own that holds only
# them and the layers they link: each runs over its seed corpus and a few
# seconds more (fuzz/README.md runs them for long).
"$top/scripts/install-packages.sh" clang-14 libclang-rt-14-dev
CC=clang-14 CXX=clang++-14 "$top/scripts/build.sh" "$top/build-fuzz" -DORBIS_FUZZ=ON
cd "$top/build-fuzz"
ctest --output-on-failure -j2 -L fuzz
