#!/bin/sh
# Installs the Debian package into a Debian 12 root booted with its own systemd
# (in fresh namespaces; nothing of this machine's network, services or files
# changes) and checks the unit as a machine would run it:
#   - apt installs the package; its postinst enables and starts the unit;
#   - under the unit's hardening, orbis-tunctl check passes and a full
#     configuration (address, route, DNS) works through ip + resolvconf, then
#     through NetworkManager;
#   - systemctl stop leaves no interface, route or resolver record;
#   - apt purge removes the log, the state and the group.
# The root is built once with debootstrap and cached (about 300 MB) in
# ${ORBIS_CONTAINER_CACHE:-/var/cache/orbisclient-tests}; each run boots it
# below a throw-away overlay.
# Usage: scripts/run-container-test.sh [BUILD_DIR]   (as root; default ./build)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cache=${ORBIS_CONTAINER_CACHE:-/var/cache/orbisclient-tests}
packages="systemd,systemd-sysv,libpam-systemd,dbus,iproute2,resolvconf,network-manager,libqt5network5"
unit=orbisclient-tunservice.service

log() { echo "container-test: $*"; }
fail() { echo "container-test: FAILED: $*" >&2; exit 1; }

build_package() {
    "$top/scripts/build.sh" "$build" >/dev/null
    rm -f "$build"/orbisclient-tunservice_*.deb
    (cd "$build" && cpack -G DEB >/dev/null)
    deb=$(ls "$build"/orbisclient-tunservice_*.deb)
}

# The cached root: keyed by the package list, built when missing.
prepare_root() {
    "$top/scripts/install-packages.sh" debootstrap
    key=$(echo "bookworm $packages" | sha256sum | cut -c1-12)
    root="$cache/bookworm-$key"
    [ -e "$root/.complete" ] && return 0
    mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    log "building the root in $root (once)"
    rm -rf "$root"
    mkdir -p "$cache"
    mkdir -p "$cache/debs"
    debootstrap --cache-dir="$cache/debs" --variant=minbase --include="$packages" bookworm "$root" "${mirror:-http://deb.debian.org/debian}" \
        >"$cache/debootstrap.log" 2>&1 || { tail -n 20 "$cache/debootstrap.log" >&2; fail "debootstrap"; }
    touch "$root/.complete"
}

# PID 1 of the container: the first child of the unshare process.
container_pid=""
launcher=""
cgroup=""
work=""
in_container() { nsenter -t "$container_pid" -a -r -w /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

# Bounded wait: about 60 s at most.
wait_for() {
    tries=600
    until "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

boot() {
    work=$(mktemp -d /tmp/orbis-container.XXXXXX)
    cgroup=/sys/fs/cgroup/unified/orbis-container-$$
    mkdir -p "$cgroup"
    echo $$ >"$cgroup/cgroup.procs"
    cp "$deb" "$work/package.deb"
    unshare --pid --mount --uts --ipc --net --cgroup --fork \
        sh -eu "$top/scripts/container-boot.sh" "$root" "$work" >"$work/console.log" 2>&1 &
    launcher=$!
    wait_for grep -q . "/proc/$launcher/task/$launcher/children" || { cat "$work/console.log" >&2; fail "the container did not start"; }
    container_pid=$(cut -d' ' -f1 "/proc/$launcher/task/$launcher/children")
    wait_for in_container systemctl is-system-running --wait || true
    state=$(in_container systemctl is-system-running || true)
    log "booted: $state"
    [ "$state" = running ] || { in_container systemctl --failed --no-pager || true; fail "system state $state"; }
}

# SIGKILL to the container's PID 1 ends everything in its namespaces (unshare
# itself ignores SIGTERM while it waits).
shutdown() {
    if [ -n "$container_pid" ]; then
        kill -KILL "$container_pid" 2>/dev/null || true
        wait "$launcher" 2>/dev/null || true
    fi
    if [ -n "$cgroup" ]; then
        echo $$ >/sys/fs/cgroup/unified/cgroup.procs
        find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
    fi
    [ -z "$work" ] || rm -rf "$work"
}

# --- checks, run inside the container -------------------------------------

tun_state() {
    in_container sh -c 'ip -o link show | grep -o " tun[0-9]*:" ; ip -4 route show table all | grep -w tun[0-9]* ;
        ls /run/resolvconf/interface 2>/dev/null | grep orbis ; grep -h 10.99.0.53 /etc/resolv.conf' || true
}

no_tun_state() { [ -z "$(tun_state)" ]; }

service_check() {
    in_container orbis-tunctl check >"$work/check.log" 2>&1 || { cat "$work/check.log" >&2; fail "orbis-tunctl check ($1)"; }
    log "orbis-tunctl check passes ($1)"
}

# orbis-tunctl up with a route, a search domain and DNS through the tunnel; the
# UDP peer is a loopback port nobody listens on.
full_configuration() {
    in_container sh -c 'orbis-tunctl up --address 10.8.0.6 --netmask 24 --gateway 10.8.0.1 --route 10.99.0.0/24 \
        --dns 10.99.0.53 --search far.test --peer 127.0.0.1:5555 >/run/up.log 2>&1 & echo $! >/run/up.pid'
    wait_for in_container grep -q Relaying /run/up.log || { in_container cat /run/up.log >&2; fail "up ($1)"; }
    wait_for in_container sh -c 'ip -4 route show 10.99.0.0/24 | grep -q tun' || fail "no tunnel route ($1)"
    wait_for in_container grep -q "nameserver 10.99.0.53" /etc/resolv.conf || { in_container cat /etc/resolv.conf >&2; fail "no DNS ($1)"; }
    in_container grep -q "far.test" /etc/resolv.conf || fail "no search domain ($1)"
    log "full configuration works ($1): $(tun_state | tr '\n' ' ')"
}

restart_service() {
    in_container systemctl restart "$unit"
    wait_for in_container test -S /tmp/orbistuncmdint ||
        { in_container journalctl -u "$unit" --no-pager | tail -n 30 >&2; fail "the service does not listen after a restart"; }
}

main() {
    [ "$(id -u)" = 0 ] || fail "run as root"
    build_package
    prepare_root
    trap shutdown EXIT
    boot

    in_container apt-get install -y -q /run/orbis-package/package.deb >"$work/apt.log" 2>&1 ||
        { cat "$work/apt.log" >&2; fail "apt install"; }
    wait_for in_container systemctl is-active "$unit" || { in_container systemctl status "$unit" >&2; fail "unit not active"; }
    log "installed with apt; unit active, enabled: $(in_container systemctl is-enabled "$unit")"
    in_container getent group orbisclient >/dev/null || fail "no group orbisclient"
    log "$(in_container systemd-analyze security "$unit" | tail -n 1)"

    in_container systemctl stop NetworkManager
    restart_service
    service_check "ip + resolvconf"
    full_configuration "ip + resolvconf"
    in_container test -f /run/resolvconf/interface/tun0.orbis || fail "no resolvconf record"
    in_container systemctl stop "$unit"
    wait_for no_tun_state || fail "left after systemctl stop: $(tun_state)"
    log "systemctl stop left no interface, route or resolver record"

    in_container systemctl start NetworkManager
    wait_for in_container nm-online -s -q -t 30 || fail "NetworkManager did not start"
    restart_service
    service_check "NetworkManager"
    full_configuration "NetworkManager"
    in_container nmcli -t -f NAME con show --active | grep -q "Orbis VPN Tunnel" || fail "no NetworkManager connection"
    in_container systemctl stop "$unit"
    wait_for no_tun_state || fail "left after systemctl stop: $(tun_state)"
    log "systemctl stop left no interface, route or resolver record (NetworkManager)"

    in_container systemctl start "$unit"
    wait_for in_container test -S /tmp/orbistuncmdint || fail "the service does not start again"
    in_container test -f /var/log/orbisclient/orbis_tun_service.log || fail "no log file"
    in_container apt-get purge -y -q orbisclient-tunservice >"$work/apt.log" 2>&1 ||
        { cat "$work/apt.log" >&2; fail "apt purge"; }
    ! in_container systemctl is-active --quiet "$unit" || fail "still active after purge"
    for gone in /var/log/orbisclient /run/orbisclient /etc/orbisclient /tmp/orbistuncmdint; do
        ! in_container test -e "$gone" || fail "$gone left after purge"
    done
    ! in_container getent group orbisclient >/dev/null || fail "group orbisclient left after purge"
    log "purge removed the log, the state, the settings and the group"
    log "PASSED"
}

main "$@"
