#!/usr/bin/env bash
# Installs what building, running and testing Tarvo Sync needs on Debian 12, skipping what is
# already there. Safe to run again and again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git python3 curl ca-certificates
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  libqt6webenginecore6-bin qt6-qpa-plugins libgl-dev
  libboost1.81-dev libboost-json1.81-dev libssl-dev libbrotli-dev openssl libsqlite3-dev
  libgtest-dev googletest clang libclang-rt-14-dev
  libavahi-client-dev avahi-daemon dbus-daemon
  libhiredis-dev redis-server
  xvfb xauth fonts-dejavu-core procps libglib2.0-bin
)

# The commands the tests and benchmarks run (network namespaces, the local network's daemons,
# reference tools): their packages, from the one list that scripts/check-tools.sh checks.
while read -r command package _; do
  case "$command" in ''|'#'*) continue ;; esac
  packages+=("$package")
done < scripts/tools.list

# Debian's node and npm where either is missing; when that node is too old for the build,
# install-node.sh fetches a newer one into the project with this npm.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
scripts/apt-install.sh "${packages[@]}"

scripts/install-node.sh
. scripts/node-path.sh

# npm packages: reinstall only when the lock file changed since the last install.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "Installing npm packages"
  npm ci --no-audit --no-fund
fi
