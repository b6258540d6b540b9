#!/usr/bin/env bash
# Runs ./test on a minimal Debian 12, as a container image has it: a debootstrap "minbase"
# system holding a fresh clone of this checkout's HEAD, so that a tool the scripts forget to
# install shows up here rather than on a user's machine. Run as root:
#   scripts/minimal-debian.sh [ROOT]        (default /srv/tarvo-minimal; made once, then reused)
# The system's folder is bind-mounted onto itself so that its root is a mount point, as a
# container's is; it gets this machine's CA certificates and resolver so that it reaches the
# package registries as this machine does. Prints the suites' summary and ends with ./test's status.
set -euo pipefail
cd "$(dirname "$0")/.."
root="${1:-/srv/tarvo-minimal}"
mirror="${TARVO_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
[ "$(id -u)" -eq 0 ] || { echo "minimal-debian.sh: run as root (debootstrap, chroot and mounts need it)" >&2; exit 1; }
command -v debootstrap >/dev/null || scripts/apt-install.sh debootstrap

if [ ! -x "$root/usr/bin/apt-get" ]; then
  echo "Making a minimal Debian 12 in $root"
  debootstrap --variant=minbase bookworm "$root" "$mirror"
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
fi

# This machine's certificates (including any local authority of its network) and resolver.
mkdir -p "$root/usr/local/share/ca-certificates" "$root/etc/ssl/certs"
cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/" 2>/dev/null || true
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
cp /etc/resolv.conf "$root/etc/resolv.conf"

checkout="$root/work/tarvo"
rm -rf "$checkout"
git clone --quiet --no-hardlinks . "$checkout"

mounted=()
mount_at() {
  mount "$@"
  mounted=("${!#}" "${mounted[@]}")
}
unmount_all() {
  for target in "${mounted[@]}"; do umount -l "$target" 2>/dev/null || true; done
}
trap unmount_all EXIT
# The system's root is a mount point, as a container's is (unshare's private propagation needs it).
mount_at --bind "$root" "$root"
mount --make-rprivate "$root"
mount_at -t proc proc "$root/proc"
mount_at -t sysfs sys "$root/sys"
# Slave copies: nothing mounted inside the system reaches this machine's /dev.
mount_at --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"

status=0
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt DEBIAN_FRONTEND=noninteractive \
  bash -c 'cd /work/tarvo && bash .ci/run' || status=$?
echo "./test on a minimal Debian 12 ended with status $status"
exit "$status"
