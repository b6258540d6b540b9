#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/ and runs each for a short while. Usage: scripts/fuzz.sh [SECONDS [NAME...]]: every
# target (fuzz_server_frames, fuzz_server_state, fuzz_redis_replies, fuzz_bridge_calls), or the
# ones named. FUZZ_BUILD names another build folder, FUZZ_JOBS the build's parallel jobs.
# Prints "fuzz NAME: ok" or "fuzz NAME: FAILED" per target; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift $(( $# > 0 ? 1 : 0 ))
build="${FUZZ_BUILD:-build-fuzz}"
jobs="${FUZZ_JOBS:-$(nproc)}"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVO_FUZZ=ON -DTARVO_BUILD_HOST=OFF -DTARVO_BUILD_TESTS=OFF >/dev/null || exit 1
fi
if [ $# -gt 0 ]; then
  cmake --build "$build" -j "$jobs" --target "$@" || exit 1
  targets=()
  for name in "$@"; do targets+=("$build/bin/$name"); done
else
  cmake --build "$build" -j "$jobs" || exit 1
  shopt -s nullglob
  targets=("$build"/bin/fuzz_*)
fi
status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus=$(mktemp -d)
  [ -d "tests/fuzz/$name" ] && cp -r "tests/fuzz/$name/." "$corpus/"
  if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
     "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$corpus" >"$corpus.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -Eo '#[0-9]+' "$corpus.log" | tail -1 | tr -d '#') runs)"
  else
    echo "fuzz $name: FAILED"; tail -40 "$corpus.log"; status=1
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $status
