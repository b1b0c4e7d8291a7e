# PID 1 of the container's fresh namespaces (started by run-container-test.sh
# through unshare): lays a throw-away overlay over the cached root, mounts the
# API file systems, and execs the root's systemd.
# Usage: sh container-boot.sh ROOT WORK   (WORK holds package.deb)
set -eu
lower=$1
work=$2
mount --make-rprivate /
mkdir -p "$work/layer"
mount -t tmpfs tmpfs "$work/layer"
mkdir -p "$work/layer/upper" "$work/layer/work" "$work/layer/root"
R=$work/layer/root
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/layer/upper,workdir=$work/layer/work" "$R"
mount --bind "$R" "$R"
mount -t proc proc "$R/proc" -o nosuid,nodev,noexec
mount -t sysfs sysfs "$R/sys" -o ro,nosuid,nodev,noexec
mount -t tmpfs tmpfs "$R/sys/fs/cgroup" -o nosuid,nodev,noexec,mode=755
mount -t cgroup2 cgroup2 "$R/sys/fs/cgroup" -o nosuid,nodev,noexec
mount -t tmpfs tmpfs "$R/dev" -o nosuid,mode=755,size=4m
for n in null zero full random urandom tty; do touch "$R/dev/$n"; mount --bind "/dev/$n" "$R/dev/$n"; done
mkdir -p "$R/dev/net" "$R/dev/pts" "$R/dev/shm"
touch "$R/dev/net/tun"
mount --bind /dev/net/tun "$R/dev/net/tun"
mount -t devpts devpts "$R/dev/pts" -o newinstance,ptmxmode=0666,mode=620,gid=5
ln -s pts/ptmx "$R/dev/ptmx"
mount -t tmpfs tmpfs "$R/dev/shm" -o nosuid,nodev,mode=1777
ln -s /proc/self/fd "$R/dev/fd"
mount -t tmpfs tmpfs "$R/run" -o nosuid,nodev,mode=755
mount -t tmpfs tmpfs "$R/tmp" -o nosuid,nodev,mode=1777
mkdir -p "$R/run/orbis-package"
cp "$work/package.deb" "$R/run/orbis-package/package.deb"
cd "$R"
exec chroot "$R" /usr/bin/env -i container=other TERM=dumb /lib/systemd/systemd --system --log-target=console --show-status=no
