#!/usr/bin/env bash
# The memory bound on requests that never finish: starts a private MariaDB
# and the release server with its default budget for buffered requests, then
# runs tarvix_reqmem on a fresh server each time: 1,000 connections that each
# send a 1 MiB head of tiny fields without its end, 1,000 that each send a
# 1 MiB head of 99 fields without its end, and 3,000 that each send 300 KB of
# a 1,000,000-byte body. Prints one JSON line per run, with the
# server's resident size at start, at its peak and 2 s after the clients
# closed.
#
# Settings (environment): HEAD_CONNS (1000), BODY_CONNS (3000),
# SERVER_REQUEST_MEMORY (the server's default), BUILD_DIR (build).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
services=$repo/scripts/services.sh
build=${BUILD_DIR:-$repo/build}
binary=$build/src/server/tarvix-iot-core
head_conns=${HEAD_CONNS:-1000}
body_conns=${BODY_CONNS:-3000}

die() { echo "reqmem: $*" >&2; exit 1; }

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target tarvix-iot-core tarvix_reqmem >/dev/null ||
  die "the build failed (run: cmake --build $build)"

ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) > body_conns + 200)) || die "the open-file limit ($(ulimit -n)) is too low"

# shellcheck source=bench/devices.sh
source "$repo/bench/devices.sh"
private_database reqmem 3510
printf '[mqtt]\nbroker = ""\n' >"$state/server/config.toml"
"$services" mariadb-schema "$state/mariadb" tarvixiot_bench
export DB_HOST=127.0.0.1 DB_PORT=$db_port DB_USER=root DB_PASSWORD= DB_NAME=tarvixiot_bench

# run MODE COUNT: a fresh server, then the tool.
run() {
  local port
  port=$("$services" free-port 3511)
  (cd "$state/server" && SERVER_PORT=$port exec "$binary" 2>/dev/null) &
  server_pid=$!
  local _
  for _ in $(seq 200); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/health" && break
    kill -0 "$server_pid" 2>/dev/null || die "the server exited at start"
    sleep 0.05
  done
  "$build/bench/tarvix_reqmem" "$port" "$server_pid" "$1" "$2"
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=
}

run heads "$head_conns"
run fields "$head_conns"
run bodies "$body_conns"
