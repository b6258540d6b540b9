#!/usr/bin/env bash
# Folder scan benchmark: list_synced_files over 100,000 files in 200 device folders, and over
# 100,000 files in 1,000 folders three levels deep in one device folder, each against
# `find ROOT -printf '%s %T@ %p\n'` over the same tree, both with a warm cache, in one run.
# Each is run RUNS times (default 9), interleaved; the medians of the wall times are compared.
# Goal: the scan takes at most 1.5 x find.
# Usage: bench/scan/run.sh [RUNS]     (the trees stay in /tmp/tarvo-scan-bench* for later runs)
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
runs="${1:-9}"
build="$repo/build-bench-scan"
files=100000

cmake -S "$repo/bench/scan" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target scan_bench -j2 >/dev/null
bench="$build/scan_bench"

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# measure TITLE MODE HOME FOLDERS: makes the tree once, then times the scan against find.
measure() {
  local title="$1" mode="$2" home="$3" folders="$4"
  local root="$home/Downloads/TarvoSync"
  if [ ! -f "$home/.complete-$folders-$files" ]; then
    rm -rf "$home"
    echo "making $files files in $folders folders under $root"
    "$bench" "$mode" "$home" "$folders" "$files"
    touch "$home/.complete-$folders-$files"
  fi

  # Warm the cache and check that both see every file.
  local listed found
  listed=$("$bench" scan "$home" | cut -d' ' -f1)
  found=$(find "$root" -type f | wc -l)
  echo "$title: scan lists $listed files; find sees $found files"

  local scan_times=() find_times=() start end
  for _ in $(seq "$runs"); do
    start=$(now_ns); "$bench" scan "$home" >/dev/null; end=$(now_ns)
    scan_times+=($(( (end - start) / 1000 )))
    start=$(now_ns); find "$root" -printf '%s %T@ %p\n' >/dev/null; end=$(now_ns)
    find_times+=($(( (end - start) / 1000 )))
  done
  local scan_us find_us
  scan_us=$(printf '%s\n' "${scan_times[@]}" | median)
  find_us=$(printf '%s\n' "${find_times[@]}" | median)
  awk -v s="$scan_us" -v f="$find_us" -v n="$runs" 'BEGIN {
    printf "  list_synced_files: %.1f ms (median of %d, whole process)\n", s / 1000, n
    printf "  find -printf:      %.1f ms (median of %d, whole process)\n", f / 1000, n
    printf "  ratio scan/find:   %.2f (goal: at most 1.50)\n", s / f
  }'
}

measure "200 device folders" make /tmp/tarvo-scan-bench 200
measure "1,000 folders three levels deep" make-tree /tmp/tarvo-scan-bench-tree 1000
