#!/bin/sh
# Runs a command in fresh network, mount, pid, uts and ipc namespaces, with
# private tmpfs on /tmp and /run (and so /var/run) and loopback up.
# Everything started inside ends with the namespace.
# Usage: in-namespace.sh command [args...]
set -eu
if [ "${ORBIS_IN_NAMESPACE:-}" = 1 ]; then
    exec "$@"
fi
ORBIS_SOURCE_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
export ORBIS_IN_NAMESPACE=1 ORBIS_SOURCE_ROOT
exec unshare --net --mount --pid --uts --ipc --fork --kill-child --mount-proc \
    --propagation private /bin/sh -eu -c '
    here=$(pwd)
    # A checkout or build below /tmp or /run would vanish under the new tmpfs:
    # keep the old trees reachable and bind those two directories back.
    mount -t tmpfs tmpfs /mnt
    mkdir /mnt/tmp /mnt/run
    mount --rbind /tmp /mnt/tmp
    mount --rbind /run /mnt/run
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=0755 tmpfs /run
    for keep in "$ORBIS_SOURCE_ROOT" "$here"; do
        case "$keep" in
            /tmp/*|/run/*) mkdir -p "$keep"; mount --bind "/mnt$keep" "$keep" ;;
        esac
    done
    ip link set lo up
    cd "$here"
    exec "$@"' in-namespace "$@"
