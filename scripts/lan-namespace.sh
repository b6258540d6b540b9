#!/usr/bin/env bash
# Runs a command with a local network of its own: a private network namespace (isolated.sh)
# and a mount namespace in which an Avahi daemon runs on a private D-Bus system bus, so that
# every installation started by the command announces and browses through it, as on a desktop,
# and nothing is announced beyond the namespace. Needs root and unshare; exits with 77 (a
# skipped test) where it cannot have them.
#   scripts/lan-namespace.sh COMMAND [ARG]...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${TARVO_LAN_NAMESPACE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "lan-namespace.sh: needs root and unshare (a private network for the Avahi daemon)" >&2
    exit 77
  fi
  for tool in avahi-daemon dbus-daemon; do
    command -v "$tool" >/dev/null || { echo "lan-namespace.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 77; }
  done
  # The daemon's run directory gets a private mount below; the mount needs its point.
  mkdir -p /run/avahi-daemon
  if [ "${TARVO_ISOLATED:-}" != 1 ]; then
    exec "$here/isolated.sh" "$0" "$@"
  fi
  exec unshare --mount --propagation private env TARVO_LAN_NAMESPACE=1 "$0" "$@"
fi

# Inside both namespaces.
mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon
dir="$(mktemp -d /tmp/tarvo-lan.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
cat >"$dir/avahi-daemon.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF

dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket"
for _ in $(seq 50); do [ -S "$dir/system_bus_socket" ] && break; sleep 0.1; done

avahi-daemon -f "$dir/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title 2>"$dir/avahi.log" &
pids+=($!)
# Ready once it owns its name on the bus.
for _ in $(seq 100); do
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.Avahi 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done

status=0
"$@" || status=$?
exit "$status"
