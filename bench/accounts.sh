#!/usr/bin/env bash
# The accounts' benchmark: GET /protected and GET /devices/:id with a
# database account's token against the same with the configured account's
# (the ratios must be at least 0.95), the login rate of a database account
# (bounded by its Argon2id hash), and GET /health's latency and the resident
# size while 64 connections send wrong passwords for a database account with
# throttling off (the worst case: every attempt is hashed).
#
# Settings (environment): DURATION (seconds per run, 10), FLOOD (seconds of
# the wrong-password flood, 30), SERVER_CORES and CLIENT_CORES (as for
# bench/run.sh: the two halves of the machine), BUILD_DIR (build).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$repo/bench
services=$repo/scripts/services.sh
build=${BUILD_DIR:-$repo/build}
binary=$build/src/server/tarvix-iot-core
duration=${DURATION:-10}
flood=${FLOOD:-30}
say() { echo "bench: $*" >&2; }
die() { say "$*"; exit 1; }

cores=$(nproc)
half=$((cores / 2))
((half > 0)) || half=1
server_cores=${SERVER_CORES:-0-$((half - 1))}
client_cores=${CLIENT_CORES:-$((cores > 1 ? half : 0))-$((cores > 1 ? cores - 1 : 0))}

bash "$repo/scripts/install.sh" bench
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$cores" --target tarvix-iot-core >/dev/null || die "the build failed"

# shellcheck source=bench/devices.sh
source "$bench/devices.sh"
private_database accounts 3520
"$services" mariadb-schema "$state/mariadb" tarvixiot_bench
db_name=tarvixiot_bench
seed 1000

port=$("$services" free-port 3521)
printf '[mqtt]\nbroker = ""\n' >"$state/server/config.toml"
admin_password=$(openssl rand -hex 12)
(cd "$state/server" && DB_HOST=127.0.0.1 DB_PORT=$db_port DB_USER=root DB_NAME=$db_name \
  SERVER_PORT=0 SERVER_ADDRESS=127.0.0.1:$port JWT_SECRET=$(openssl rand -hex 32) \
  ADMIN_USERNAME=bench ADMIN_PASSWORD=$admin_password SERVER_LOGIN_WINDOW=0 \
  exec taskset -c "$server_cores" "$binary" >/dev/null 2>&1) &
server_pid=$!
for _ in $(seq 200); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done
token_of() { sed -n 's/.*"token":"\([^"]*\)".*/\1/p'; }
login() { curl -sS "http://127.0.0.1:$port/login" -d "{\"username\":\"$1\",\"password\":\"$2\"}" | token_of; }
configured=$(login bench "$admin_password")
[[ -n $configured ]] || die "the configured account's login failed"
viewer_password=$(openssl rand -hex 12)
curl -fsS -o /dev/null "http://127.0.0.1:$port/accounts" -H "Authorization: Bearer $configured" \
  -d "{\"name\":\"bench-viewer\",\"password\":\"$viewer_password\",\"role\":\"viewer\"}" ||
  die "creating the account failed"
database=$(login bench-viewer "$viewer_password")
[[ -n $database ]] || die "the database account's login failed"

threads=$(( $(taskset -c "$client_cores" nproc) ))
# wrk_json SCRIPT PATH TOKEN [SECONDS] [CONNECTIONS]: the figures of one run.
wrk_json() {
  BENCH_TOKEN=$3 BENCH_IDS=$state/ids.txt BENCH_USER=${BENCH_USER:-} BENCH_PASSWORD=${BENCH_PASSWORD:-} \
    taskset -c "$client_cores" wrk -t"$threads" -c"${5:-64}" -d"${4:-$duration}s" --latency \
    -s "$bench/lua/$1.lua" "http://127.0.0.1:$port$2" 2>&1 | grep '^BENCH ' | cut -c7-
}
field() { sed -E 's/.*"'"$2"'":(-?[0-9.e+]+).*/\1/' <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

declare -A rps
for scenario in protected get; do
  for who in configured database; do
    path=/
    [[ $scenario == protected ]] && path=/protected
    out=$(wrk_json "$scenario" "$path" "${!who}")
    rps[$scenario-$who]=$(field "$out" rps)
    say "$scenario with the $who account's token: ${rps[$scenario-$who]} requests/s"
  done
done
out=$(BENCH_USER=bench-viewer BENCH_PASSWORD=$viewer_password wrk_json login /login "" "$duration" 16)
login_rate=$(field "$out" rps)

say "flood: 64 connections of wrong passwords for $flood s, GET /health from 2 more"
peak=0
BENCH_USER=bench-viewer wrk_json wronglogin /login "" "$flood" 64 >"$state/flood.json" &
flood_pid=$!
health=$(taskset -c "$client_cores" wrk -t1 -c2 -d"$((flood - 2))s" --latency -s "$bench/lua/health.lua" \
  "http://127.0.0.1:$port/health" 2>&1 | grep '^BENCH ' | cut -c7-)
while kill -0 "$flood_pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status")
  ((rss > peak)) && peak=$rss
  sleep 0.2
done
wait "$flood_pid" || true
wrong_rate=$(field "$(cat "$state/flood.json")" rps)

echo "GET /protected, database token / configured token: $(ratio "${rps[protected-database]}" "${rps[protected-configured]}")"
echo "GET /devices/:id, database token / configured token: $(ratio "${rps[get-database]}" "${rps[get-configured]}")"
echo "logins of a database account: $login_rate/s (Argon2id t=2, m=19 MiB, p=1)"
echo "wrong-password flood: $wrong_rate logins/s; GET /health p99 $(field "$health" p99_ms) ms; peak resident size $((peak / 1024)) MiB"
