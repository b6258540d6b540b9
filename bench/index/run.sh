#!/usr/bin/env bash
# Folder index benchmark: a tree of FILES small files (default 1,000,000) in 1,000 folders under
# a temporary folder, removed at the end. Measured in one run:
#   - `find ROOT -printf '%s %T@ %i %p\n'` over the tree (the reference), warm cache;
#   - the first index scan (every file hashed);
#   - the start-up scan of the already indexed tree (nothing changed), RUNS times (default 3),
#     interleaved with find; the medians of the wall times are compared;
#   - the index's size on disk and each scan process's peak resident memory;
#   - changes_since of 100,000 entries and store_remote of them into a second index.
# Goal: the start-up scan takes at most 2 x find.
# Usage: bench/index/run.sh [FILES] [RUNS]     (e.g. `bench/index/run.sh 20000` for a quick run;
#        `taskset -c 0,1 bench/index/run.sh` for two cores)
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
files="${1:-1000000}"
runs="${2:-3}"
folders=1000
exchanged=$(( files < 100000 ? files : 100000 ))
build="$repo/build-bench-index"

cmake -S "$repo/bench/index" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target index_bench -j "$(nproc)" >/dev/null
bench="$build/index_bench"

work="$(mktemp -d /tmp/tarvo-index-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
root="$work/tree"
index="$work/index.db"

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "making $files files in $folders folders under $root"
"$bench" make "$root" "$folders" "$files"
found=$(find "$root" -type f | wc -l)  # also warms the cache

start=$(now_ns)
read -r seen changed _ first_kib < <("$bench" scan "$root" "$index")
end=$(now_ns)
first_ms=$(( (end - start) / 1000000 ))
echo "first scan: $seen files seen (find: $found), $changed indexed, $first_ms ms, peak $(( first_kib / 1024 )) MiB"

scan_times=() find_times=() startup_kib=0
for _ in $(seq "$runs"); do
  start=$(now_ns); read -r _ changed _ startup_kib < <("$bench" scan "$root" "$index"); end=$(now_ns)
  [ "$changed" = 0 ] || { echo "the start-up scan found $changed changes" >&2; exit 1; }
  scan_times+=($(( (end - start) / 1000 )))
  start=$(now_ns); find "$root" -printf '%s %T@ %i %p\n' >/dev/null; end=$(now_ns)
  find_times+=($(( (end - start) / 1000 )))
done
scan_us=$(printf '%s\n' "${scan_times[@]}" | median)
find_us=$(printf '%s\n' "${find_times[@]}" | median)
index_bytes=$(( $(stat -c %s "$index") + $(stat -c %s "$index-wal" 2>/dev/null || echo 0) ))

read -r entries read_ms store_ms json < <("$bench" exchange "$index" "$work/other.db" "$exchanged")

awk -v s="$scan_us" -v f="$find_us" -v n="$runs" -v kib="$startup_kib" -v size="$index_bytes" -v files="$files" \
    -v entries="$entries" -v read_ms="$read_ms" -v store_ms="$store_ms" -v json="$json" 'BEGIN {
  printf "start-up scan:        %.1f ms (median of %d, whole process), peak %.0f MiB\n", s / 1000, n, kib / 1024
  printf "find -printf:         %.1f ms (median of %d, whole process)\n", f / 1000, n
  printf "index on disk:        %.1f MiB (%.0f bytes per file)\n", size / 1048576, size / files
  printf "changes_since:        %d entries in %.1f ms\n", entries, read_ms
  printf "store_remote:         %d entries in %.1f ms, %.1f MiB as JSON text (%.0f bytes each)\n", entries, store_ms, json / 1048576, json / entries
  printf "ratio start-up/find:  %.2f (goal: at most 2.00)\n", s / f
}'
