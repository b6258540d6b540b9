#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/ and runs each for a short while. Usage: scripts/fuzz.sh [SECONDS]
# Prints "fuzz NAME: ok" or "fuzz NAME: FAILED" per target; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVO_FUZZ=ON -DTARVO_BUILD_HOST=OFF -DTARVO_BUILD_TESTS=OFF >/dev/null || exit 1
fi
cmake --build build-fuzz -j "$(nproc)" || exit 1
status=0
shopt -s nullglob
for target in build-fuzz/bin/fuzz_*; do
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
