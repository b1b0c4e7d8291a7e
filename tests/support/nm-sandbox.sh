#!/bin/sh
# Runs the real NetworkManager, on a private system bus, inside a test's
# namespaces (tests/support/in-namespace.sh). Whatever talks to it (nmcli, the
# service under test) must run in the same namespaces: the bus socket exists
# only in the private /run.
#
# Usage:
#   nm-sandbox.sh start   start the bus and NetworkManager; returns once
#                         NetworkManager reports its start-up complete
#   nm-sandbox.sh stop    stop both; the next start begins with no connections
# Exits non-zero, with the reason on stderr, when NetworkManager is not
# installed (scripts/run-tests.sh installs it) or does not come up.
# Logs: /run/orbis-nm-sandbox/dbus.log and NetworkManager.log.
#
# NetworkManager manages only tun* interfaces, keeps its connections on a
# private tmpfs, writes /etc/resolv.conf itself (into a private overlay of
# /etc) and runs without polkit, udev, dispatcher or connectivity checks.
set -eu
# shellcheck source=tests/support/private-overlay.sh
. "$(dirname "$0")/private-overlay.sh"
require_namespace

state=/run/orbis-nm-sandbox

fail() {
    echo "nm-sandbox.sh: $*" >&2
    exit 1
}

# Bounded wait for a condition given as a command: about 20 s at most.
wait_for() {
    tries=400
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.05
    done
}

# Orphans end up as zombies of the test process, which does not reap them.
is_gone() {
    run_state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null || true)
    [ -z "$run_state" ] || [ "$run_state" = Z ]
}

stop_process() {
    pidfile="$state/$1.pid"
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || true
    wait_for is_gone "$pid" || { kill -KILL "$pid" 2>/dev/null || true; wait_for is_gone "$pid"; }
    rm -f "$pidfile"
}

fresh_tmpfs() {
    mkdir -p "$1"
    ! mountpoint -q "$1" || umount "$1"
    mount -t tmpfs -o mode=0755 tmpfs "$1"
}

write_bus_config() {
    cat >"$state/system-bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF
}

write_networkmanager_config() {
    cat >/etc/NetworkManager/NetworkManager.conf <<'CONF'
[main]
plugins=keyfile
dns=default
rc-manager=file
hostname-mode=none
auth-polkit=false
no-auto-default=*
[keyfile]
unmanaged-devices=*,except:interface-name:tun*
[connectivity]
enabled=false
CONF
}

isolate_filesystems() {
    private_overlay /etc
    private_overlay /var
    # A fresh read-only sysfs shows this namespace's interfaces, and keeps
    # NetworkManager from waiting for a udev that does not run here.
    if [ ! -e "$state/sysfs" ]; then
        mount -t sysfs -o ro sysfs /sys
        touch "$state/sysfs"
    fi
    fresh_tmpfs /etc/NetworkManager
    fresh_tmpfs /var/lib/NetworkManager
    rm -rf /run/NetworkManager
}

start_bus() {
    write_bus_config
    mkdir -p /run/dbus
    rm -f /run/dbus/system_bus_socket
    dbus-daemon --config-file="$state/system-bus.conf" --nofork --nopidfile \
        >"$state/dbus.log" 2>&1 &
    echo $! >"$state/dbus.pid"
    wait_for test -S /run/dbus/system_bus_socket || fail "the private bus did not come up"
}

start_networkmanager() {
    write_networkmanager_config
    NetworkManager --debug >"$state/NetworkManager.log" 2>&1 &
    echo $! >"$state/NetworkManager.pid"
    if ! nm-online -s -q -t 30; then
        tail -n 30 "$state/NetworkManager.log" >&2
        fail "NetworkManager did not finish starting"
    fi
}

start() {
    for tool in NetworkManager nmcli nm-online dbus-daemon; do
        command -v "$tool" >/dev/null ||
            fail "$tool is not installed (scripts/run-tests.sh installs network-manager and dbus)"
    done
    mkdir -p "$state"
    [ ! -f "$state/NetworkManager.pid" ] || fail "already started"
    isolate_filesystems
    start_bus
    start_networkmanager
}

stop() {
    stop_process NetworkManager
    stop_process dbus
    rm -f /run/dbus/system_bus_socket
    for dir in /etc/NetworkManager /var/lib/NetworkManager; do
        ! mountpoint -q "$dir" || umount "$dir"
    done
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
