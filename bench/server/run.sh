#!/usr/bin/env bash
# Signaling benchmark: tarvo-server against a minimal relay of the same protocol on Node.js
# with `ws` (bench/server/relay.mjs), measured in the same run on loopback by the same load
# generator (bench/server/loadgen.cpp): 10,000 WebSocket connections in 2,000 groups of five.
# Prints the relayed messages per second of each with every connection keeping WINDOW messages
# in flight to its neighbour (a burst of ICE candidates), and the resident memory per idle
# joined connection (RSS delta divided by the connections), with the ratios against the goals:
# at least 3 x the reference's messages per second, at most 4 KiB per idle connection.
# Then two instances sharing a redis-server (on a unix socket), every connection's neighbour on
# the other instance: at least the reference's messages per second, at most 4 KiB per idle
# connection (both instances' memory together; Redis's not counted).
# The two servers take turns ROUNDS times; the medians are compared, since the machine may be
# busy with other work.
# Usage: bench/server/run.sh [CONNECTIONS] [SECONDS] [ROUNDS] [WINDOW]
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
connections="${1:-10000}"
seconds="${2:-5}"
rounds="${3:-3}"
window="${4:-8}"
build="$repo/build-bench-server"

# Each side holds one descriptor per connection; tarvo-server keeps 256 spare.
need=$((connections + 512))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$need" ]; then
  echo "need $need open files, the hard limit is $hard" >&2
  exit 1
fi
ulimit -n "$need"

cmake -S "$repo/bench/server" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tarvo-server server_loadgen -j2 >/dev/null

scratch=$(mktemp -d)
server_pid=""
instance_pids=()
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  for pid in "${instance_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# The port a server printed in FILE ("... listening on ws://127.0.0.1:PORT"), once it did.
port_of() {
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on ws:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1")
    [ -n "$port" ] && break
    sleep 0.1
  done
  echo "$port"
}

# Starts a server that prints "... listening on ws://127.0.0.1:PORT", runs the load generator
# against it and prints the load generator's line.
measure() {
  local out="$scratch/out" port=""
  : >"$out"
  "$@" >"$out" 2>/dev/null &
  server_pid=$!
  port=$(port_of "$out")
  [ -n "$port" ] || { echo "server did not start: $*" >&2; exit 1; }
  "$build/bin/server_loadgen" "$port" "$server_pid" "$connections" "$seconds" "$window"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# Two instances of tarvo-server (flags as given) sharing a fresh redis-server, measured as one.
measure_instances() {
  local socket="$scratch/redis.sock" ports=() pids=() port
  command -v redis-server >/dev/null || { echo "redis-server not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
  redis-server --port 0 --unixsocket "$socket" --save "" --appendonly no --dir "$scratch" >/dev/null 2>&1 &
  instance_pids=($!)
  for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
  for k in 1 2; do
    : >"$scratch/out$k"
    "$build/bin/tarvo-server" --redis "$socket" "$@" >"$scratch/out$k" 2>/dev/null &
    pids+=($!)
    instance_pids+=($!)
    port=$(port_of "$scratch/out$k")
    [ -n "$port" ] || { echo "instance did not start" >&2; exit 1; }
    for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
    ports+=("$port")
  done
  "$build/bin/server_loadgen" "${ports[0]},${ports[1]}" "${pids[0]},${pids[1]}" "$connections" "$seconds" "$window"
  for pid in "${instance_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; done
  instance_pids=()
}

echo "tarvo-server and the Node.js ws reference: $connections connections in $((connections / 5)) groups," \
     "$window messages in flight per connection, $seconds s per measurement, $rounds rounds"
: >"$scratch/ours" && : >"$scratch/ref" && : >"$scratch/instances"
for round in $(seq "$rounds"); do
  # Every connection comes from one address and relays as fast as it can: the per-address
  # limit and the message budget are lifted (their checks still run).
  line=$(measure "$build/bin/tarvo-server" --address 127.0.0.1 --port 0 --max-connections "$connections" \
    --max-per-address "$connections" --message-rate 1000000 --message-burst 1000000); echo "  round $round tarvo-server: $line"; echo "$line" >>"$scratch/ours"
  line=$(measure node "$repo/bench/server/relay.mjs" 0); echo "  round $round reference:    $line"; echo "$line" >>"$scratch/ref"
  line=$(measure_instances --address 127.0.0.1 --port 0 --max-connections "$connections" \
    --max-per-address "$connections" --message-rate 1000000 --message-burst 1000000); echo "  round $round two instances: $line"; echo "$line" >>"$scratch/instances"
done

# Median over the rounds of messages per second and of bytes per idle connection.
medians() {
  awk '{ for (i = 1; i < NF; i++) v[$i] = $(i + 1); r[NR] = v["msgs"] / v["seconds"]; m[NR] = (v["rss_idle"] - v["rss_before"]) / v["connections"] }
       function median(a, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
                                        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
       END { printf "%f %f\n", median(r, NR), median(m, NR) }' "$1"
}
read -r our_rate our_mem < <(medians "$scratch/ours")
read -r ref_rate ref_mem < <(medians "$scratch/ref")
read -r inst_rate inst_mem < <(medians "$scratch/instances")
awk -v orate="$our_rate" -v omem="$our_mem" -v rrate="$ref_rate" -v rmem="$ref_mem" -v irate="$inst_rate" -v imem="$inst_mem" 'BEGIN {
  printf "%-22s %10.0f messages/s   %6.0f bytes (%.2f KiB) per idle connection\n", "tarvo-server", orate, omem, omem / 1024
  printf "%-22s %10.0f messages/s   %6.0f bytes (%.2f KiB) per idle connection\n", "reference (node ws)", rrate, rmem, rmem / 1024
  printf "%-22s %10.0f messages/s   %6.0f bytes (%.2f KiB) per idle connection\n", "two instances, Redis", irate, imem, imem / 1024
  t = orate / rrate; k = omem / 1024
  printf "throughput: %.2f x the reference (goal >= 3 x): %s\n", t, (t >= 3 ? "met" : "NOT met")
  printf "memory per idle connection: %.2f KiB = %.2f x the 4 KiB allowance (goal <= 1 x): %s; the reference uses %.2f KiB\n", k, k / 4, (k <= 4 ? "met" : "NOT met"), rmem / 1024
  t = irate / rrate; k = imem / 1024
  printf "across two instances: %.2f x the reference (goal >= 1 x): %s; %.2f KiB per idle connection (goal <= 4 KiB): %s\n", t, (t >= 1 ? "met" : "NOT met"), k, (k <= 4 ? "met" : "NOT met")
}'
