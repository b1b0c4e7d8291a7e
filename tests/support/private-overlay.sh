# shellcheck shell=sh
# Sourced by the sandbox scripts; runs only inside in-namespace.sh.
#
# private_overlay DIR: lays a writable overlay over DIR for this mount
# namespace only. Writes land in the private /run and vanish with the
# namespace; the machine's DIR is never changed. Calling it again for the same
# DIR does nothing.
#
# A bind-mounted file is no substitute: tools that replace a file by rename(2)
# (NetworkManager's /etc/resolv.conf, for one) fail with EBUSY on it.

require_namespace() {
    if [ "${ORBIS_IN_NAMESPACE:-}" != 1 ]; then
        echo "$(basename "$0"): refusing to run outside tests/support/in-namespace.sh" >&2
        exit 2
    fi
}

private_overlay() {
    layer="/run/orbis-overlay/$(echo "$1" | tr / _)"
    [ ! -d "$layer" ] || return 0
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$layer/upper,workdir=$layer/work" "$1"
}
