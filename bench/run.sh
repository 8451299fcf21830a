#!/usr/bin/env bash
# The benchmark command: builds the release binary and the bench tools,
# starts a private MariaDB and mosquitto, seeds the device table, runs the
# server pinned to the server cores and drives every scenario with wrk from
# the client cores. In the same run it measures the ceilings on the same
# cores (nginx for HTTP, a direct Connector/C client and the mariadb client
# for the database, a raw QoS-0 publisher for the broker), the resident size
# idle and with 10,000 idle keep-alive connections, the start-up time and the
# scaling from 1 to 4 server threads.
# Prints a table with ratios and writes bench/results/latest.json.
#
# Settings (environment):
#   DURATION      seconds per wrk run (10)
#   THREADS       wrk threads (one per client core)
#   CONNECTIONS   wrk connections (64)
#   SERVER_CORES  cores of the server, nginx and the ceiling clients (the
#                 first half of the machine's cores)
#   PEER_CORES    cores of MariaDB and mosquitto (SERVER_CORES, as when they
#                 run on the server's machine); cores of their own measure the
#                 server with its database elsewhere, as in SERVER_CORES=0-3
#                 PEER_CORES=4-7 CLIENT_CORES=8-14
#   CLIENT_CORES  cores of wrk (the second half)
#   SCENARIOS     which scenarios to run, by name (all of them):
#                 health healthlog hello notfound login protected get update create list
#                 mqttping (healthlog: GET /health with the request log written to a
#                 file, against nginx writing its access log to a file)
#   ROUNDS        how often the series of scenarios runs; each figure keeps
#                 its best run (1)
#   DB_MAX_OPEN_CONNS  the server's database connections and the ceiling's (64)
#   IDLE_CONNS    idle keep-alive connections for the memory figure (10000)
#   BUILD_DIR     build folder (build, as for the run and test commands)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$repo/bench
services=$repo/scripts/services.sh
build=${BUILD_DIR:-$repo/build}
binary=$build/src/server/tarvix-iot-core

duration=${DURATION:-10}
duration=${duration%s}
connections=${CONNECTIONS:-64}
db_conns=${DB_MAX_OPEN_CONNS:-64}
idle_conns=${IDLE_CONNS:-10000}
all_scenarios="health healthlog hello notfound login protected get update create list mqttping"
scenarios=${SCENARIOS:-$all_scenarios}
scenarios=${scenarios//,/ }

say() { echo "bench: $*" >&2; }
die() { say "$*"; exit 1; }

for name in $scenarios; do
  [[ " $all_scenarios " == *" $name "* ]] || die "unknown scenario '$name' (known: $all_scenarios)"
done

# --- Cores ------------------------------------------------------------------

# expand LIST: the cores of a list such as "0-3,6", one a line.
expand() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
# first LIST N: the first N cores of LIST, comma-separated.
first() { expand "$1" | head -n "$2" | paste -sd, -; }
count() { expand "$1" | wc -l; }

cores=$(nproc)
note=
if ((cores < 4)); then
  server_default=0-$((cores - 1))
  client_default=$server_default
  note="only $cores cores: server and wrk share them, so the figures are not comparable"
else
  half=$((cores / 2))
  server_default=0-$((half - 1))
  client_default=$half-$((2 * half - 1))
fi
server_cores=${SERVER_CORES:-$server_default}
peer_cores=${PEER_CORES:-$server_cores}
client_cores=${CLIENT_CORES:-$client_default}
threads=${THREADS:-$(count "$client_cores")}
server_threads=$(count "$server_cores")
((connections >= threads)) || die "CONNECTIONS ($connections) must be at least THREADS ($threads)"
# The server runs at most one statement per HTTP connection at a time.
ceiling_conns=$((db_conns < connections ? db_conns : connections))
[[ -n $note ]] && say "$note"

# --- Build ------------------------------------------------------------------

bash "$repo/scripts/install.sh" bench
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$cores" \
  --target tarvix-iot-core tarvix_dbceiling tarvix_mqttceiling tarvix_idleconns tarvix_startup >/dev/null ||
  die "the build failed (run: cmake --build $build)"

# Every idle connection is a descriptor in the server and in the tool.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) > idle_conns + 100)) ||
  die "the open-file limit ($(ulimit -n)) is too low for IDLE_CONNS=$idle_conns"

# --- Services ---------------------------------------------------------------

state=$repo/.state/bench/run-$$
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  "$services" mosquitto-stop "$state/mosquitto" || true
  "$services" mariadb-stop "$state/mariadb" || true
  rm -rf "$state"
}
for old in "$repo"/.state/bench/run-*; do
  [[ -d $old ]] || continue
  kill -0 "${old##*/run-}" 2>/dev/null && continue
  "$services" mosquitto-stop "$old/mosquitto" || true
  "$services" mariadb-stop "$old/mariadb" || true
  rm -rf "$old"
done
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$state/server"

template=$repo/.state/mariadb-template
"$services" mariadb-template "$template"
db_port=$("$services" free-port 3500)
taskset -c "$peer_cores" "$services" mariadb-start "$state/mariadb" "$db_port" "$template"
"$services" mariadb-schema "$state/mariadb" tarvixiot_bench
mqtt_port=$("$services" free-port 3501)
taskset -c "$peer_cores" "$services" mosquitto-start "$state/mosquitto" "$mqtt_port"

db_name=tarvixiot_bench
# shellcheck source=bench/devices.sh
source "$repo/bench/devices.sh"
seed 1000

export DB_HOST=127.0.0.1 DB_PORT=$db_port DB_USER=root DB_PASSWORD= DB_NAME=tarvixiot_bench
export DB_MAX_OPEN_CONNS=$db_conns
export SERVER_PORT=0
export JWT_SECRET ADMIN_USERNAME=bench ADMIN_PASSWORD
JWT_SECRET=$(openssl rand -hex 32)
ADMIN_PASSWORD=$(openssl rand -hex 12)
export BENCH_USER=$ADMIN_USERNAME BENCH_PASSWORD=$ADMIN_PASSWORD BENCH_IDS=$state/ids.txt
export BENCH_TOKEN=

# --- Helpers ----------------------------------------------------------------

# http METHOD PORT PATH [BODY]: one request over bash's /dev/tcp; prints the
# status line, the headers and the body.
http() {
  local method=$1 port=$2 path=$3 body=${4:-} fd
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n%sContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
    "$method" "$path" "${BENCH_TOKEN:+Authorization: Bearer $BENCH_TOKEN$'\r\n'}" "${#body}" "$body" >&"$fd"
  cat <&"$fd"
  exec {fd}>&-
}

server_pid=
server_port=
# start_server CORES PORT: starts the server on CORES with the broker
# configured and waits until it answers. Its log (one line per request) goes
# to /dev/null, or to SERVER_LOG.
start_server() {
  server_port=$2
  (cd "$state/server" && SERVER_ADDRESS=127.0.0.1:$server_port \
    MQTT_BROKER=tcp://127.0.0.1:$mqtt_port MQTT_CLIENT_ID=tarvix-bench-$$ \
    exec taskset -c "$1" "$binary" 2>>"${SERVER_LOG:-/dev/null}") &
  server_pid=$!
  pids+=("$server_pid")
  local _
  for _ in $(seq 200); do
    http GET "$server_port" /health 2>/dev/null | grep -q '^HTTP/1.1 200' && return 0
    kill -0 "$server_pid" 2>/dev/null || die "the server exited at start (SERVER_LOG=file shows why)"
    sleep 0.05
  done
  die "the server did not answer on port $server_port"
}
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# wrk_run SCENARIO PORT PATH: one wrk run; prints the JSON of its BENCH line.
# The protected scenarios send the bearer token, the others nothing more.
wrk_run() {
  local out token= script=${1/healthlog/health}
  [[ " protected get update create list " == *" $1 "* ]] && token=$BENCH_TOKEN
  out=$(BENCH_TOKEN=$token taskset -c "$client_cores" wrk -t"$threads" -c"$connections" -d"${duration}s" \
    --latency -s "$bench/lua/$script.lua" "http://127.0.0.1:$2$3" 2>&1) ||
    die "wrk failed: $out"
  grep '^BENCH ' <<<"$out" | cut -c7- | grep . || die "wrk printed no figures: $out"
}
# field JSON NAME: a number from a flat JSON object.
field() { sed -E 's/.*"'"$2"'":(-?[0-9.]+).*/\1/' <<<"$1"; }

# peak_rss PID FILE: samples the resident size every 50 ms into FILE (the
# largest seen) until killed.
peak_rss() {
  local peak=0 key value _
  while kill -0 "$1" 2>/dev/null; do
    while read -r key value _; do
      [[ $key == VmRSS: ]] && ((value > peak)) && { peak=$value; echo "$peak" >"$2"; }
    done <"/proc/$1/status"
    sleep 0.05
  done
}

declare -A result=()
# Other work on the machine moves the figures: its load is reported with them.
load_before=$(cut -d' ' -f1 /proc/loadavg)

# --- Start-up time ----------------------------------------------------------

say "start-up time (local database, no broker)"
startup_port=$("$services" free-port 3504)
mkdir -p "$state/startup"
# An empty variable leaves the default broker in force; the file switches it off.
printf '[mqtt]\nbroker = ""\n' >"$state/startup/config.toml"
result[startup]=$(cd "$state/startup" && SERVER_ADDRESS=127.0.0.1:$startup_port \
  taskset -c "$server_cores" "$build/bench/tarvix_startup" "$binary" 5)

# --- Memory -----------------------------------------------------------------

server_port=$("$services" free-port 3502)
start_server "$server_cores" "$server_port"
sleep 1
result[idle_rss]=$(rss_kib "$server_pid")
say "resident size idle: ${result[idle_rss]} KiB; opening $idle_conns idle connections"
result[conns]=$(taskset -c "$client_cores" "$build/bench/tarvix_idleconns" "$server_port" \
  "$idle_conns" "$server_pid")
# A fresh server for the load, so that the connections' memory is not counted again.
stop_server
start_server "$server_cores" "$server_port"

login=$(http POST "$server_port" /login "{\"username\":\"$BENCH_USER\",\"password\":\"$BENCH_PASSWORD\"}" || true)
BENCH_TOKEN=$(sed -nE 's/.*"token":"([^"]+)".*/\1/p' <<<"$login")
[[ -n $BENCH_TOKEN ]] || say "POST /login gave no token: the protected scenarios will fail"

# --- Scenarios and their ceilings -------------------------------------------

# Each scenario runs right after its ceiling, so that both meet the same load
# from the rest of the machine, and the ratio is that of the pair. With
# ROUNDS above 1 the whole series runs again: the figures shown are the best
# runs, the ratios the median of the rounds' ratios.
nginx_port=$("$services" free-port 3503)
nginx_log_port=$("$services" free-port 3505)
mkdir -p "$state/nginx"
cat >"$state/nginx/nginx.conf" <<NGINX
worker_processes $server_threads;
pid $state/nginx/nginx.pid;
error_log $state/nginx/error.log;
$( ((EUID == 0)) && echo "user root;")
# One worker per core, each on its own core and with its own listening socket,
# so that the connections spread evenly: the strongest nginx on these cores.
worker_cpu_affinity auto;
events { worker_connections 4096; }
http {
  # Our server writes a line per request too; both go to /dev/null.
  access_log /dev/null;
  client_body_temp_path $state/nginx/body;
  proxy_temp_path $state/nginx/proxy;
  fastcgi_temp_path $state/nginx/fastcgi;
  uwsgi_temp_path $state/nginx/uwsgi;
  scgi_temp_path $state/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    location = /health {
      default_type "application/json; charset=utf-8";
      return 200 '{"status":"ok"}';
    }
  }
  # The same with its access log written to a file, a line per request, as
  # the healthlog scenario writes the server's request log.
  server {
    listen 127.0.0.1:$nginx_log_port reuseport;
    access_log $state/nginx/access.log;
    location = /health {
      default_type "application/json; charset=utf-8";
      return 200 '{"status":"ok"}';
    }
  }
}
NGINX
taskset -c "$server_cores" nginx -e "$state/nginx/error.log" -p "$state/nginx" \
  -c "$state/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 100); do
  http GET "$nginx_port" /health 2>/dev/null | grep -q '^HTTP/1.1 200' && break
  sleep 0.05
done

db_ceiling() {
  taskset -c "$server_cores" "$build/bench/tarvix_dbceiling" "$@" ||
    die "the database ceiling failed"
}
# list_round PER: the listing's SELECT through the mariadb client on as many
# connections as the server's, each running it PER times; listings per second.
list_sql="SELECT id, name, description, location, status_id, created_at, updated_at FROM devices;"
list_round() {
  local per=$1 i start end
  start=$(date +%s%N)
  for ((i = 0; i < ceiling_conns; i++)); do
    yes "$list_sql" | head -n "$per" | taskset -c "$server_cores" \
      mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$db_port" -uroot -N -B \
      tarvixiot_bench >/dev/null &
  done
  wait
  end=$(date +%s%N)
  awk -v n=$((per * ceiling_conns)) -v ns=$((end - start)) 'BEGIN { printf "%.1f", n / (ns / 1e9) }'
}
list_per=
# ceiling NAME: one run of the ceiling of scenario NAME, as JSON with "rps".
ceiling() {
  case $1 in
    get) db_ceiling select "$ceiling_conns" "$duration" "$state/ids.txt" | sed 's/"qps"/"rps"/' ;;
    update) db_ceiling update "$ceiling_conns" "$duration" "$state/ids.txt" | sed 's/"qps"/"rps"/' ;;
    create) db_ceiling insert "$ceiling_conns" "$duration" | sed 's/"qps"/"rps"/' ;;
    list)
      # A short first round sizes the others to last about DURATION.
      if [[ -z $list_per ]]; then
        list_per=$(awk -v r="$(list_round 2)" -v d="$duration" -v c="$ceiling_conns" \
          'BEGIN { p = int(r * d / c); print (p < 2 ? 2 : p) }')
      fi
      echo "{\"rps\":$(list_round "$list_per")}"
      ;;
    # The server's one broker connection with as many publications queued
    # together as wrk has requests in flight: the most that connection can
    # carry. The ping's topic and a timestamp's 20 bytes.
    mqttping)
      taskset -c "$server_cores" "$build/bench/tarvix_mqttceiling" "$mqtt_port" 1 "$connections" \
        "$duration" tarvixiot 20 || die "the broker ceiling failed"
      ;;
    healthlog)
      : >"$state/nginx/access.log"
      wrk_run health "$nginx_log_port" /health
      ;;
    *) wrk_run health "$nginx_port" /health ;;
  esac
}
# best A B: whichever of two JSON figures has the larger "rps" (B when A is empty).
best() {
  if [[ -z $1 ]] || awk -v a="$(field "$1" rps)" -v b="$(field "$2" rps)" 'BEGIN { exit !(b > a) }'; then
    echo "$2"
  else
    echo "$1"
  fi
}

declare -A paths=([health]=/health [healthlog]=/health [hello]=/hello [notfound]=/no/such/path [login]=/login
  [protected]=/protected [get]=/devices/:id [update]=/devices/:id [create]=/devices [list]=/devices
  [mqttping]=/mqttping)
declare -A ceilings=([healthlog]=nginx_log [get]=db_select [update]=db_update [create]=db_insert [list]=db_list
  [mqttping]=broker)
declare -A paired=() ratios=()
p99_ratios=
# ratio A B: A / B with three decimals (0 when B is 0).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
# median LIST: the median of blank-separated numbers.
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

rounds=${ROUNDS:-1}
for ((round = 1; round <= rounds; round++)); do
  for name in $scenarios; do
    say "round $round of $rounds: $name after its ceiling (${ceilings[$name]:-nginx})"
    case $name in
      get | update | list) seed 1000 ;;
    esac
    c=$(ceiling "$name")
    paired[$name]=$(best "${paired[$name]:-}" "$c")
    if [[ $name == list && $round == 1 ]]; then
      peak_rss "$server_pid" "$state/peak" &
      sampler=$!
    fi
    if [[ $name == healthlog ]]; then
      # The same server with its standard error going to a file.
      stop_server
      : >"$state/server.log"
      SERVER_LOG=$state/server.log start_server "$server_cores" "$server_port"
    fi
    r=$(wrk_run "$name" "$server_port" "${paths[$name]/:id/x}")
    if [[ $name == healthlog ]]; then
      stop_server
      # Every answer has its line: the log kept up and dropped nothing.
      logged=$(grep -c ' method=GET path=/health status=200 ' "$state/server.log" || true)
      result[healthlog_lines]="{\"answers\":$(field "$r" requests),\"logged\":$logged,\"dropped\":$(grep -c 'lines\? dropped' "$state/server.log" || true)}"
      rm -f "$state/server.log" "$state/nginx/access.log"
      start_server "$server_cores" "$server_port"
    fi
    result[$name]=$(best "${result[$name]:-}" "$r")
    ratios[$name]+=" $(ratio "$(field "$r" rps)" "$(field "$c" rps)")"
    [[ $name == health ]] && p99_ratios+=" $(ratio "$(field "$r" p99_ms)" "$(field "$c" p99_ms)")"
    if [[ $name == list && $round == 1 ]]; then
      kill "$sampler"
      wait "$sampler" 2>/dev/null || true
      peak_1k=$(<"$state/peak")
      # The same listing on ten times the rows: with the rows written out as
      # they are read, the peak does not grow with the table.
      seed 10000
      body_10k=$(http GET "$server_port" /devices | wc -c)
      peak_rss "$server_pid" "$state/peak" &
      sampler=$!
      result[list10k]=$(wrk_run list "$server_port" /devices)
      kill "$sampler"
      wait "$sampler" 2>/dev/null || true
      peak_10k=$(<"$state/peak")
      result[list_memory]="{\"peak_rss_1000_kib\":$peak_1k,\"peak_rss_10000_kib\":$peak_10k,\"answer_10000_kib\":$((body_10k / 1024))}"
    fi
  done
done
kill -QUIT "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true

# --- Scaling ----------------------------------------------------------------

scale_cores=$(first "$server_cores" 4)
scale_ratios=
if (($(count "$scale_cores") == 4)); then
  for ((round = 1; round <= rounds; round++)); do
    say "round $round of $rounds: GET /health on 1 and 4 server threads"
    stop_server
    start_server "$(first "$server_cores" 1)" "$server_port"
    one=$(wrk_run health "$server_port" /health)
    result[scale1]=$(best "${result[scale1]:-}" "$one")
    stop_server
    start_server "$scale_cores" "$server_port"
    four=$(wrk_run health "$server_port" /health)
    result[scale4]=$(best "${result[scale4]:-}" "$four")
    scale_ratios+=" $(ratio "$(field "$four" rps)" "$(field "$one" rps)")"
  done
else
  say "scaling skipped: fewer than 4 server cores"
fi
stop_server

# --- Report -----------------------------------------------------------------

mkdir -p "$bench/results"
stamp=$(date -u +%Y-%m-%dT%H:%M:%SZ)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
memory_mib=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
load_after=$(cut -d' ' -f1 /proc/loadavg)
failed=0
# check NAME VALUE OP LIMIT [SCENARIO]: one target as JSON; never met when
# SCENARIO gave wrong answers.
targets=()
declare -A scenario_ok=()
check() {
  local ok
  ok=$(awk -v v="$2" -v l="$4" -v op="$3" 'BEGIN {
    print ((op == ">=" && v >= l) || (op == "<=" && v <= l) || (op == "<" && v < l)) ? "true" : "false" }')
  [[ -n ${5:-} && ${scenario_ok[$5]} == false ]] && ok=false
  targets+=("{\"target\":\"$1\",\"value\":$2,\"op\":\"$3\",\"limit\":$4,\"met\":$ok}")
}

rows=()
table=$(printf '%-10s %11s %9s %9s %7s %7s  %-9s %11s %7s\n' scenario req/s p50_ms p99_ms non2xx wrong ceiling ceiling/s ratio)
for name in $scenarios; do
  r=${result[$name]}
  ceiling_name=${ceilings[$name]:-nginx}
  ceiling_rps=$(field "${paired[$name]}" rps)
  rps=$(field "$r" rps)
  ok=true
  if (($(field "$r" wrong) > 0 || $(field "$r" socket_errors) > 0 || $(field "$r" requests) == 0)); then
    ok=false
    failed=1
  fi
  scenario_ok[$name]=$ok
  rows+=("{\"name\":\"$name\",\"path\":\"${paths[$name]}\",${r:1:${#r}-2},\"ceiling\":\"$ceiling_name\",\"ceiling_figures\":${paired[$name]},\"ceiling_rps\":$ceiling_rps,\"ratio\":$(median "${ratios[$name]}"),\"round_ratios\":[$(tr ' ' ',' <<<"${ratios[$name]# }")],\"ok\":$ok}")
  table+=$'\n'$(printf '%-10s %11.0f %9.3f %9.3f %7d %7d  %-9s %11.0f %7s%s' "$name" "$rps" \
    "$(field "$r" p50_ms)" "$(field "$r" p99_ms)" "$(field "$r" non2xx)" "$(field "$r" wrong)" \
    "$ceiling_name" "$ceiling_rps" "$(median "${ratios[$name]}")" "$([[ $ok == true ]] || echo '  FAILED')")
done

if [[ -n ${result[health]:-} ]]; then
  check "GET /health req/s vs nginx" "$(median "${ratios[health]}")" ">=" 0.9 health
  check "GET /health p99 vs nginx" "$(median "$p99_ratios")" "<=" 1.5 health
fi
[[ -n ${result[healthlog]:-} ]] &&
  check "GET /health, request log to a file, req/s vs nginx, access log to a file" \
    "$(median "${ratios[healthlog]}")" ">=" 1.0 healthlog
declare -A device_routes=([get]="GET /devices/:id" [update]="PUT /devices/:id"
  [create]="POST /devices" [list]="GET /devices")
for name in get update create list; do
  [[ -n ${result[$name]:-} ]] &&
    check "${device_routes[$name]} vs database" "$(median "${ratios[$name]}")" ">=" 0.9 "$name"
done
[[ -n ${result[mqttping]:-} ]] &&
  check "POST /mqttping vs broker" "$(median "${ratios[mqttping]}")" ">=" 0.8 mqttping
if [[ -n ${result[list_memory]:-} ]]; then
  growth=$(($(field "${result[list_memory]}" peak_rss_10000_kib) - $(field "${result[list_memory]}" peak_rss_1000_kib)))
  check "GET /devices peak growth 1,000 to 10,000 rows (KiB) vs one answer" "$growth" "<" \
    "$(field "${result[list_memory]}" answer_10000_kib)" list
fi
[[ -n ${result[scale1]:-} ]] &&
  check "GET /health 4 threads vs 1" "$(median "$scale_ratios")" ">=" 3.5
check "idle resident size (KiB)" "${result[idle_rss]}" "<" 16384
per_conn=$(awk -v a="$(field "${result[conns]}" rss_after_kib)" -v b="$(field "${result[conns]}" rss_before_kib)" \
  -v n="$(field "${result[conns]}" conns)" 'BEGIN { printf "%.2f", (a - b) / n }')
check "KiB per idle keep-alive connection" "$per_conn" "<" 16
check "start-up to \\\"starting server on\\\" (ms, median)" "$(field "${result[startup]}" median_ms)" "<" 100

join() { local IFS=,; echo "$*"; }
extra=
for name in list10k list_memory scale1 scale4 healthlog_lines; do
  [[ -n ${result[$name]:-} ]] && extra+=",\"$name\":${result[$name]}"
done
[[ -n $scale_ratios ]] && extra+=",\"scale_ratio\":$(median "$scale_ratios")"
json="{\"format\":1,\"date\":\"$stamp\",
 \"machine\":{\"cpu\":\"$cpu\",\"cores\":$cores,\"memory_mib\":$memory_mib,\"kernel\":\"$(uname -r)\",\"load_average_before\":$load_before,\"load_average_after\":$load_after},
 \"settings\":{\"duration_s\":$duration,\"threads\":$threads,\"connections\":$connections,\"server_cores\":\"$server_cores\",\"peer_cores\":\"$peer_cores\",\"client_cores\":\"$client_cores\",\"db_connections\":$ceiling_conns,\"idle_connections\":$idle_conns,\"rounds\":$rounds},
 \"scenarios\":[$(join "${rows[@]}")],
 \"memory\":{\"idle_rss_kib\":${result[idle_rss]},\"idle_conns\":${result[conns]},\"kib_per_conn\":$per_conn}$extra,
 \"startup\":${result[startup]},
 \"targets\":[$(join "${targets[@]}")]}"
echo "$json" >"$bench/results/latest.json"
cp "$bench/results/latest.json" "$bench/results/${stamp//:/}.json"

echo
echo "$cpu, $cores cores, $memory_mib MiB; server on cores $server_cores, MariaDB and mosquitto on $peer_cores, wrk on $client_cores" \
  "($threads threads, $connections connections, ${duration}s each, $rounds rounds)"
echo "load average $load_before at the start, $load_after at the end"
[[ -n $note ]] && echo "note: $note"
echo "$table"
echo
printf 'idle resident size %d KiB; %d idle connections: %.2f KiB each; start-up %.1f ms (median of %d)\n' \
  "${result[idle_rss]}" "$idle_conns" "$per_conn" "$(field "${result[startup]}" median_ms)" \
  "$(field "${result[startup]}" runs)"
[[ -n ${result[scale1]:-} ]] && printf 'GET /health on 1 thread %.0f req/s, on 4 threads %.0f req/s (ratio %s)\n' \
  "$(field "${result[scale1]}" rps)" "$(field "${result[scale4]}" rps)" "$(median "$scale_ratios")"
[[ -n ${result[list_memory]:-} ]] && printf 'GET /devices peak resident size: %d KiB on 1,000 rows, %d KiB on 10,000 (one answer %d KiB)\n' \
  "$peak_1k" "$peak_10k" "$(field "${result[list_memory]}" answer_10000_kib)"
echo
echo "targets:"
for t in "${targets[@]}"; do
  sed -E 's/.*"target":"(.*)","value":([^,]*),"op":"([^"]*)","limit":([^,]*),"met":(true|false).*/\5  \1: \2 \3 \4/;
          s/^true/  met   /; s/^false/  MISSED/; s/\\"/"/g' <<<"$t"
done
echo
echo "results: $bench/results/latest.json"
exit "$failed"
