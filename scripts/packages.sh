#!/usr/bin/env bash
# Builds the two Debian packages into build/ (tarvo-sync_{version}_{arch}.deb and
# tarvo-server_{version}_{arch}.deb) and installs the tools that check them: lintian,
# desktop-file-validate and systemd-analyze. Run scripts/build.sh first (./test does).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/node-path.sh

scripts/apt-install.sh lintian desktop-file-utils systemd
cmake --build build --target package
