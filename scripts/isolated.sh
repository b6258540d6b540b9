#!/usr/bin/env bash
# Runs a command in a private network namespace that reaches nothing beyond this machine:
# loopback plus a veth pair with test addresses, which WebRTC needs for host candidates
# (it never offers loopback ones). Falls back to running the command as it is where
# namespaces are not allowed (not root, or no unshare).
set -euo pipefail
if [ "${TARVO_ISOLATED:-}" = 1 ] || [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  exec "$@"
fi
exec unshare --net -- bash -c '
  set -e
  ip link set lo up
  ip link add tarvo-a type veth peer name tarvo-b
  ip addr add 10.213.0.1/30 dev tarvo-a
  ip addr add 10.213.0.2/30 dev tarvo-b
  ip link set tarvo-a up
  ip link set tarvo-b up
  ip route add default via 10.213.0.2 dev tarvo-a
  export TARVO_ISOLATED=1
  exec "$@"' isolated "$@"
