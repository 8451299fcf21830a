#!/usr/bin/env bash
# The A/B benchmark: builds two commits side by side and runs the device
# scenarios against each in the same run, A and B one after the other per
# scenario and round, on the same cores, database and connections, so that
# both meet the same load from the rest of the machine. Prints each rate,
# the ratio B/A and, for the point statements, B's ratio to the Connector/C
# ceiling (bench/dbceiling.cc, B's statements) run in the same round, and
# what each request costs the server, or each statement the ceiling client:
# context switches and CPU time (user and system), from /proc and time(1),
# and how many threads each server runs at the end of its load.
#
#   bench/ab.sh BASE [HEAD]
#
# BASE and HEAD are commits; without HEAD, B is the working tree. A commit is
# checked out into a temporary worktree and built there, in Release.
#
# Settings (environment):
#   DURATION      seconds per wrk run (5)
#   CONNECTIONS   wrk connections (64)
#   ROUNDS        how often the series runs; ratios are the median (1)
#   SCENARIOS     which of: get update create list (all)
#   SERVER_CORES  cores of the servers and the ceiling client
#   DB_CORES      cores of MariaDB (SERVER_CORES): cores of its own, or the
#                 servers' to measure the two sharing them
#   CLIENT_CORES  cores of wrk (as for bench/run.sh)
#   DB_MAX_OPEN_CONNS  the servers' database connections and the ceiling's (64)
#   BUILD_DIR     build folder of the working tree (build)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$repo/bench
services=$repo/scripts/services.sh
say() { echo "ab: $*" >&2; }
die() { say "$*"; exit 1; }

(($# >= 1)) || die "usage: bench/ab.sh BASE [HEAD]"
duration=${DURATION:-5}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-1}
db_conns=${DB_MAX_OPEN_CONNS:-64}
scenarios=${SCENARIOS:-get update create list}
cores=$(nproc)
half=$((cores / 2))
server_cores=${SERVER_CORES:-0-$((half - 1))}
client_cores=${CLIENT_CORES:-$half-$((2 * half - 1))}
db_cores=${DB_CORES:-$server_cores}
threads=$(($(tr ',' '\n' <<<"$client_cores" | awk -F- '{ n += ($2 == "" ? 1 : $2 - $1 + 1) } END { print n }')))
ceiling_conns=$((db_conns < connections ? db_conns : connections))

bash "$repo/scripts/install.sh" bench
state=$repo/.state/bench/ab-$$
pids=()
worktrees=()
cleanup() {
  local pid tree
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  "$services" mariadb-stop "$state/mariadb" || true
  for tree in "${worktrees[@]}"; do git -C "$repo" worktree remove --force "$tree" || true; done
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$state"

# build NAME COMMIT: builds the server binary of COMMIT (the working tree
# when empty) and sets binary[NAME] to it.
declare -A binary=()
build() {
  local src=$repo dir=${BUILD_DIR:-$repo/build}
  if [[ -n $2 ]]; then
    src=$state/$1
    git -C "$repo" worktree add --detach "$src" "$2" >/dev/null 2>&1 || die "cannot check out $2"
    worktrees+=("$src")
    dir=$src/build
  fi
  say "building $1 (${2:-working tree}) in $dir"
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir" -j"$cores" --target tarvix-iot-core >"$state/$1-build.log" 2>&1 ||
    die "the build of $1 failed: $state/$1-build.log"
  binary[$1]=$dir/src/server/tarvix-iot-core
}
base_commit=$(git -C "$repo" rev-parse --short "$1")
head_commit=${2:+$(git -C "$repo" rev-parse --short "$2")}
build A "$base_commit"
build B "$head_commit"
ceiling_build=${BUILD_DIR:-$repo/build}
cmake --build "$ceiling_build" -j"$cores" --target tarvix_dbceiling >/dev/null

template=$repo/.state/mariadb-template
"$services" mariadb-template "$template"
db_port=$("$services" free-port 3520)
taskset -c "$db_cores" "$services" mariadb-start "$state/mariadb" "$db_port" "$template"
"$services" mariadb-schema "$state/mariadb" tarvixiot_ab
db_name=tarvixiot_ab
# shellcheck source=bench/devices.sh
source "$repo/bench/devices.sh"

export DB_HOST=127.0.0.1 DB_PORT=$db_port DB_USER=root DB_PASSWORD= DB_NAME=tarvixiot_ab
export DB_MAX_OPEN_CONNS=$db_conns JWT_SECRET ADMIN_USERNAME=bench ADMIN_PASSWORD
JWT_SECRET=$(openssl rand -hex 32)
ADMIN_PASSWORD=$(openssl rand -hex 12)
export BENCH_USER=$ADMIN_USERNAME BENCH_PASSWORD=$ADMIN_PASSWORD BENCH_IDS=$state/ids.txt
mkdir -p "$state/server"
printf '[mqtt]\nbroker = ""\n' >"$state/server/config.toml"

server_pid=
port=$("$services" free-port 3521)
# start SIDE: the server of SIDE on the server cores; sets BENCH_TOKEN.
start() {
  (cd "$state/server" && SERVER_ADDRESS=127.0.0.1 SERVER_PORT=$port exec taskset -c "$server_cores" \
    "${binary[$1]}" 2>/dev/null) &
  server_pid=$!
  pids+=("$server_pid")
  local tries=0
  until curl -fs "http://127.0.0.1:$port/health" >/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || die "server $1 exited at start"
    ((++tries < 200)) || die "server $1 did not answer on port $port"
    sleep 0.05
  done
  BENCH_TOKEN=$(curl -fs -d "{\"username\":\"$BENCH_USER\",\"password\":\"$BENCH_PASSWORD\"}" \
    "http://127.0.0.1:$port/login" | sed -nE 's/.*"token":"([^"]+)".*/\1/p')
  [[ -n $BENCH_TOKEN ]] || die "server $1 gave no token"
  export BENCH_TOKEN
}
stop() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
# usage PID: the context switches of all of the process's threads and its
# CPU time in clock ticks, blank-separated.
usage() {
  local switches
  switches=$(cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }')
  echo "$switches $(awk '{ print $14 + $15 }' "/proc/$1/stat")"
}
# per BEFORE AFTER COUNT: context switches and CPU microseconds per unit.
per() {
  awk -v b="$1" -v a="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    split(b, x, " "); split(a, y, " ");
    printf "%.2f %.1f", (y[1] - x[1]) / n, (y[2] - x[2]) * 1e6 / hz / n }'
}
field() { sed -E 's/.*"'"$2"'":(-?[0-9.]+).*/\1/' <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# load SCENARIO PATH: one wrk run against the running server; its JSON.
load() {
  local out
  out=$(taskset -c "$client_cores" wrk -t"$threads" -c"$connections" -d"${duration}s" --latency \
    -s "$bench/lua/$1.lua" "http://127.0.0.1:$port$2" 2>&1) || die "wrk failed: $out"
  grep '^BENCH ' <<<"$out" | cut -c7- | grep . || die "wrk printed no figures: $out"
}
declare -A paths=([get]=/devices/x [update]=/devices/x [create]=/devices [list]=/devices)
declare -A modes=([get]=select [update]=update [create]=insert)
declare -A rate=() ab=() vs_ceiling=() ceiling_rate=() wrong=() cost=() tasks=()

load_before=$(cut -d' ' -f1 /proc/loadavg)
for ((round = 1; round <= rounds; round++)); do
  for name in $scenarios; do
    [[ -n ${paths[$name]:-} ]] || die "unknown scenario $name"
    declare -A got=()
    for side in A B; do
      seed 1000
      start "$side"
      say "round $round: $name on $side"
      before=$(usage "$server_pid")
      r=$(load "$name" "${paths[$name]}")
      cost[$name$side]=$(per "$before" "$(usage "$server_pid")" "$(field "$r" requests)")
      # The pool runs no threads of its own: the I/O threads and a fixed few,
      # whatever DB_MAX_OPEN_CONNS is.
      tasks[$name$side]=$(ls "/proc/$server_pid/task" | wc -l)
      stop
      got[$side]=$(field "$r" rps)
      rate[$name$side]="${rate[$name$side]:-} ${got[$side]}"
      wrong[$name$side]=$((${wrong[$name$side]:-0} + $(field "$r" wrong) + $(field "$r" non2xx)))
    done
    ab[$name]+=" $(ratio "${got[B]}" "${got[A]}")"
    if [[ -n ${modes[$name]:-} ]]; then
      seed 1000
      c=$(taskset -c "$server_cores" /usr/bin/time -o "$state/time" -f '%w %c %U %S' \
        "$ceiling_build/bench/tarvix_dbceiling" "${modes[$name]}" "$ceiling_conns" "$duration" \
        "$state/ids.txt")
      cost[${name}C]=$(awk -v n="$(awk -v q="$(field "$c" qps)" -v d="$duration" 'BEGIN { print q * d }')" \
        '{ printf "%.2f %.1f", ($1 + $2) / n, ($3 + $4) * 1e6 / n }' "$state/time")
      ceiling_rate[$name]+=" $(field "$c" qps)"
      vs_ceiling[$name]+=" $(ratio "${got[B]}" "$(field "$c" qps)")"
    fi
  done
done
load_after=$(cut -d' ' -f1 /proc/loadavg)

echo
echo "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), $cores cores;" \
  "servers on cores $server_cores, MariaDB on $db_cores, wrk on $client_cores ($threads threads," \
  "$connections connections, ${duration}s, $rounds rounds); load average $load_before to $load_after"
echo "A = $base_commit, B = ${head_commit:-working tree ($(git -C "$repo" rev-parse --short HEAD)+)}"
printf '%-8s %11s %11s %7s %11s %9s %7s %9s  %s\n' scenario A_req/s B_req/s B/A ceiling/s B/ceiling wrong \
  threads "switches and CPU us per request: A, B, ceiling (last round)"
status=0
for name in $scenarios; do
  printf '%-8s %11.0f %11.0f %7s %11s %9s %7s %9s  %s\n' "$name" "$(median "${rate[${name}A]}")" \
    "$(median "${rate[${name}B]}")" "$(median "${ab[$name]}")" \
    "$([[ -n ${ceiling_rate[$name]:-} ]] && printf '%.0f' "$(median "${ceiling_rate[$name]}")" || echo -)" \
    "$([[ -n ${vs_ceiling[$name]:-} ]] && median "${vs_ceiling[$name]}" || echo -)" \
    "${wrong[${name}A]}/${wrong[${name}B]}" "${tasks[${name}A]}/${tasks[${name}B]}" \
    "${cost[${name}A]} | ${cost[${name}B]} | ${cost[${name}C]:--}"
  ((${wrong[${name}B]} == 0)) || status=1
done
exit "$status"
