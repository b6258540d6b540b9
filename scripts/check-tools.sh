#!/usr/bin/env bash
# Checks that every command the tests and benchmarks run is installed, and names the Debian
# package of each one that is missing: scripts/check-tools.sh [LIST] (default scripts/tools.list).
set -uo pipefail
list="${1:-${0%/*}/tools.list}"
[ -r "$list" ] || { echo "check-tools.sh: cannot read $list" >&2; exit 1; }
missing=0
while read -r command package _; do
  case "$command" in ''|'#'*) continue ;; esac
  if ! command -v "$command" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$command" ] && [ ! -x "/sbin/$command" ]; then
    echo "missing command: $command (Debian package $package; scripts/install-deps.sh installs it)" >&2
    missing=1
  fi
done < "$list"
[ "$missing" -eq 0 ] && echo "Every command the tests run is installed."
exit "$missing"
