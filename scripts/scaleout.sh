#!/usr/bin/env bash
# The scale-out check, in one command: on loopback only, a three-node MariaDB
# Galera cluster, three server instances each talking to its own node, HAProxy
# in front of them (readiness checks on GET /ready) and one mosquitto. A load
# of device creations, reads, updates and deletes runs through HAProxy while
# one database node is killed and one server instance is stopped, and both
# come back. At the end every device whose creation was answered 201 must be
# readable through every instance and through HAProxy, exactly once, with its
# last confirmed update, no deleted device may remain, and requests must have
# been served in every second of the run. Then a token logged out on one
# instance, and one of an account disabled on another, must be refused by
# every instance within 2 s. The figures are printed at the end.
#
#   scripts/scaleout.sh [--seconds N] [--workers N] [--keep]
#
#   --seconds N  length of the load, at least 30 (default 40)
#   --workers N  concurrent clients of the load (default 16)
#   --keep       keep the run's folder (logs, configuration) under
#                .state/scaleout after the run; by default it is removed
#
# Everything is stopped by its pid on every exit path. Missing Debian packages
# (galera-4, mariadb-server, haproxy, mosquitto, rsync, python3) are installed
# first.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
services=$repo/scripts/services.sh
load=$repo/scripts/scaleout_load.py

seconds=40
workers=16
keep=0
while (($#)); do
  case $1 in
    --seconds) seconds=${2:?}; shift 2 ;;
    --workers) workers=${2:?}; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--seconds N] [--workers N] [--keep]" >&2; exit 2 ;;
  esac
done
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= 30)) || { echo "scaleout: --seconds must be 30 or more" >&2; exit 2; }
[[ $workers =~ ^[0-9]+$ ]] && ((workers >= 1 && workers <= 256)) ||
  { echo "scaleout: --workers must be 1 to 256" >&2; exit 2; }

say() { echo "scaleout: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# ---------------------------------------------------------------- packages
bash "$repo/scripts/install.sh" scaleout
# Debian starts the packaged haproxy and mariadb services where systemd runs;
# this check uses private instances only and leaves those alone.
galera=/usr/lib/galera/libgalera_smm.so
[[ -f $galera ]] || die "the Galera provider $galera is missing"

cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$repo/build" --target tarvix-iot-core -j"$(nproc)" >"$repo/build/scaleout-build.log" 2>&1 ||
  { tail -n 40 "$repo/build/scaleout-build.log" >&2; die "the build failed"; }
binary=$repo/build/src/server/tarvix-iot-core

# ---------------------------------------------------------------- state
for old in "$repo"/.state/scaleout/run-*; do
  [[ -d $old && ! -f $old/keep ]] || continue
  kill -0 "${old##*/run-}" 2>/dev/null && continue
  for pidfile in "$old"/*/*.pid; do
    [[ -f $pidfile ]] || continue
    pid=$(<"$pidfile")
    # Only a process of that run: its command line or working directory is there.
    if [[ $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") == *"$old/"* ||
          $(readlink "/proc/$pid/cwd" 2>/dev/null) == "$old/"* ]]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$old"
done
state=$repo/.state/scaleout/run-$$
mkdir -p "$state"

# alive PID: a running process that is not a zombie.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ $stat == *") "[!Z]* ]]
}

# stop DIR NAME [SIGNAL]: the process recorded in DIR/NAME.pid, by its pid;
# SIGTERM (or SIGNAL) and a wait of up to 30 s, then SIGKILL.
stop() {
  local file=$1/$2.pid signal=${3:-TERM} pid
  [[ -f $file ]] || return 0
  pid=$(<"$file")
  if alive "$pid"; then
    kill -"$signal" "$pid" 2>/dev/null || true
    for _ in $(seq 300); do
      alive "$pid" || break
      sleep 0.1
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop "$state/load" load
  stop "$state/haproxy" haproxy
  for i in 1 2 3; do stop "$state/server$i" server; done
  for i in 1 2 3; do stop "$state/node$i" mariadbd; done
  "$services" mosquitto-stop "$state/mosquitto" >/dev/null 2>&1 || true
  [[ -z ${sockets:-} ]] || rm -rf "$sockets"
  if ((keep)); then
    touch "$state/keep"
    say "logs and configuration kept in $state"
  elif ((status != 0)); then
    say "logs kept in $state (remove it when done)"
    touch "$state/keep"
  else
    rm -rf "$state"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# port VAR: sets VAR to a loopback port that no socket uses and no earlier
# call gave. The ports come from below the system's ephemeral range, where an
# outgoing connection can take a port between this check and the bind.
declare -A taken=()
mqtt_port=''
lb_port=''
read -r ephemeral _ </proc/sys/net/ipv4/ip_local_port_range
((ephemeral > 12000)) || ephemeral=32768
port() {
  local p
  for _ in $(seq 500); do
    p=$((10000 + RANDOM % (ephemeral - 10000)))
    [[ -z ${taken[$p]:-} ]] || continue
    [[ -z $(ss -Htan "( sport = :$p )") ]] || continue
    taken[$p]=1
    printf -v "$1" '%s' "$p"
    return 0
  done
  die "no free port found"
}

# ---------------------------------------------------------------- Galera
template=$repo/.state/mariadb-template
"$services" mariadb-template "$template"
declare -a db_port gcomm_port ist_port sst_port
for i in 1 2 3; do
  port "db_port[i]"
  port "gcomm_port[i]"
  port "ist_port[i]"
  port "sst_port[i]"
done
cluster="gcomm://127.0.0.1:${gcomm_port[1]},127.0.0.1:${gcomm_port[2]},127.0.0.1:${gcomm_port[3]}"

# The rsync daemon of a state transfer drops to "nobody" when started by
# root, and could then not write the joiner's data: as root the nodes run as
# the mysql user that mariadb-server creates.
node_user=
if ((EUID == 0)); then
  node_user=mysql
  getent passwd "$node_user" >/dev/null || die "the user $node_user (from mariadb-server) is missing"
fi
# Unix socket paths have room for about 100 bytes: the nodes' are in /tmp.
sockets=$(mktemp -d /tmp/tarvix-scaleout.XXXXXX)
[[ -z $node_user ]] || chown "$node_user:" "$sockets"

# Row-based replication, interleaved auto-increment locks and InnoDB are what
# Galera needs; wsrep_sync_wait=1 makes a read wait until the node has applied
# every write the cluster committed before it, so a device created through one
# instance is at once readable through the others.
# Until a silent node is declared gone, the cluster holds every commit (and
# every read waiting for one): evs.suspect_timeout is that pause. Its default
# of 5 s suits real networks; 2 s holds on a busy machine's loopback, where
# shorter limits (or a shorter install timeout) let nodes suspect each other
# while a node rejoins.
evs="evs.keepalive_period=PT0.5S;evs.suspect_timeout=PT2S"

write_node_config() {
  local i=$1 dir=$state/node$1
  mkdir -p "$dir"
  cat >"$dir/my.cnf" <<EOF
[mysqld]
datadir=$dir/data
port=${db_port[i]}
bind-address=127.0.0.1
socket=$sockets/node$i.sock
pid-file=$dir/data/mariadbd.pidfile
log-error=$dir/mariadbd.log
skip-name-resolve
default-time-zone=+00:00
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
default-storage-engine=InnoDB
binlog-format=ROW
innodb-autoinc-lock-mode=2
innodb-flush-log-at-trx-commit=2
innodb-buffer-pool-size=128M
max-connections=500
wsrep-on=ON
wsrep-provider=$galera
wsrep-cluster-name=tarvix-scaleout
wsrep-cluster-address=$cluster
wsrep-node-name=node$i
wsrep-node-address=127.0.0.1:${gcomm_port[i]}
wsrep-provider-options=gmcast.listen_addr=tcp://127.0.0.1:${gcomm_port[i]};ist.recv_addr=127.0.0.1:${ist_port[i]};gcache.size=64M;$evs
wsrep-sst-method=rsync
wsrep-sst-receive-address=127.0.0.1:${sst_port[i]}
wsrep-sync-wait=1
EOF
}

sql() {
  local i=$1
  shift
  mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"${db_port[i]}" -uroot --connect-timeout=2 \
    -N -B "$@"
}

wsrep_state() {
  sql "$1" -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | awk '{ print $2 }'
}

# start_node I [--wsrep-new-cluster]: starts node I and waits until it is
# Synced with the cluster (a joiner first receives the data by SST or IST).
# A node that was killed first recovers its last position from its own data,
# so that it catches up by IST from a peer's cache instead of a full SST,
# which would block the donor's writes for its duration.
start_node() {
  local i=$1 dir=$state/node$1 pid position
  shift
  [[ -d $dir/data ]] || cp -a "$template" "$dir/data"
  [[ -z $node_user ]] || chown -R "$node_user:" "$dir"
  if grep -q '^seqno: *-1' "$dir/data/grastate.dat" 2>/dev/null; then
    mariadbd --defaults-file="$dir/my.cnf" ${node_user:+--user=$node_user} --wsrep-recover \
      --log-error="$dir/recover.log" </dev/null >/dev/null 2>&1 || true
    position=$(sed -n 's/.*WSREP: Recovered position: *//p' "$dir/recover.log" | tail -n1)
    [[ -n $position ]] && set -- "$@" --wsrep-start-position="$position"
  fi
  setsid mariadbd --defaults-file="$dir/my.cnf" ${node_user:+--user=$node_user} "$@" \
    </dev/null >>"$dir/mariadbd.log" 2>&1 &
  pid=$!
  disown "$pid"
  echo "$pid" >"$dir/mariadbd.pid"
  for _ in $(seq 1200); do
    alive "$pid" || { tail -n 30 "$dir/mariadbd.log" >&2; die "database node $i exited at start"; }
    [[ $(wsrep_state "$i") == Synced ]] && return 0
    sleep 0.1
  done
  tail -n 30 "$dir/mariadbd.log" >&2
  die "database node $i did not reach Synced within 120 s"
}

say "starting a three-node Galera cluster"
for i in 1 2 3; do write_node_config "$i"; done
start_node 1 --wsrep-new-cluster
sql 1 -e "CREATE DATABASE tarvixiot"
sql 1 tarvixiot <"$repo/db/schema.sql"
start_node 2
start_node 3
size=$(sql 1 -e "SHOW STATUS LIKE 'wsrep_cluster_size'" | awk '{ print $2 }')
((size == 3)) || die "the cluster has $size nodes, not 3"

# ---------------------------------------------------------------- mosquitto
port mqtt_port
"$services" mosquitto-start "$state/mosquitto" "$mqtt_port" >/dev/null

# ---------------------------------------------------------------- servers
jwt_secret=$(openssl rand -hex 32)
admin_password=$(openssl rand -hex 16)
declare -a http_port
for i in 1 2 3; do port "http_port[i]"; done

# Each instance has its own working directory, database node and MQTT client
# id; the token key and the account are the same everywhere, so a token from
# one instance is good on all of them.
start_server() {
  local i=$1 dir=$state/server$1 pid
  mkdir -p "$dir"
  if [[ ! -f $dir/config.toml ]]; then
    cat >"$dir/config.toml" <<EOF
[server]
port = ${http_port[i]}

[database]
host = "127.0.0.1"
port = ${db_port[i]}
user = "root"
name = "tarvixiot"

[mqtt]
broker = "tcp://127.0.0.1:$mqtt_port"
client_id = "tarvix-iot-core-$i"
EOF
    (umask 077 && printf 'JWT_SECRET=%s\nADMIN_USERNAME=admin\nADMIN_PASSWORD=%s\n' \
      "$jwt_secret" "$admin_password" >"$dir/.env")
  fi
  (cd "$dir" && exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "$binary") </dev/null >>"$dir/server.log" 2>&1 &
  pid=$!
  disown "$pid"
  echo "$pid" >"$dir/server.pid"
  for _ in $(seq 300); do
    alive "$pid" || { tail -n 20 "$dir/server.log" >&2; die "server instance $i exited at start"; }
    curl -fsS -o /dev/null "http://127.0.0.1:${http_port[i]}/health" 2>/dev/null && return 0
    sleep 0.1
  done
  die "server instance $i did not answer GET /health within 30 s"
}

say "starting three server instances"
for i in 1 2 3; do start_server "$i"; done

# ---------------------------------------------------------------- HAProxy
port lb_port
mkdir -p "$state/haproxy"
# Active checks every 500 ms on GET /ready take an instance out after two
# failures: a stopped one, and one whose database node is gone (it answers
# 503). Layer-7 observation takes one out sooner when it answers five 5xx in a
# row between checks. Only requests that never reached an instance are retried
# elsewhere: a device request is not safe to replay.
cat >"$state/haproxy/haproxy.cfg" <<EOF
global
    maxconn 4096

defaults
    mode http
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    timeout check 1s
    retries 3
    option redispatch
    retry-on conn-failure

frontend api
    bind 127.0.0.1:$lb_port
    default_backend instances

backend instances
    balance roundrobin
    option httpchk GET /ready
    http-check expect status 200
    default-server check inter 500ms fastinter 250ms fall 2 rise 2 observe layer7 error-limit 5 on-error mark-down
    server instance1 127.0.0.1:${http_port[1]}
    server instance2 127.0.0.1:${http_port[2]}
    server instance3 127.0.0.1:${http_port[3]}
EOF
haproxy -c -q -f "$state/haproxy/haproxy.cfg" || die "haproxy refuses its configuration"
haproxy -db -f "$state/haproxy/haproxy.cfg" </dev/null >"$state/haproxy/haproxy.log" 2>&1 &
echo $! >"$state/haproxy/haproxy.pid"
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$lb_port/health" 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null "http://127.0.0.1:$lb_port/health" || die "HAProxy does not answer"

# ---------------------------------------------------------------- load
mkdir -p "$state/load"
events=$state/load/events
: >"$events"
event() { echo "$(date +%s.%N) $*" >>"$events"; say "$*"; }

say "load: $workers clients for $seconds s through HAProxy on 127.0.0.1:$lb_port"
ADMIN_PASSWORD=$admin_password /usr/bin/python3 "$load" run --url "http://127.0.0.1:$lb_port" \
  --workers "$workers" --seconds "$seconds" --out "$state/load/record.json" \
  >"$state/load/load.log" 2>&1 &
echo $! >"$state/load/load.pid"
load_pid=$!

# The losses, spread over the run: a database node dies (SIGKILL, as a lost
# machine), a server instance is stopped (SIGTERM, as in a rolling restart),
# and both come back before the end.
until [[ -s $state/load/started ]]; do
  alive "$load_pid" || { cat "$state/load/load.log" >&2; die "the load ended before it started"; }
  sleep 0.1
done
started=$(<"$state/load/started")
# at T: waits until T seconds into the load (or its end).
at() {
  while alive "$load_pid" && awk -v s="$started" -v t="$1" -v now="$(date +%s.%N)" \
      'BEGIN { exit !(now < s + t) }'; do
    sleep 0.1
  done
}
at $((seconds / 5))
event "kill database node 2"
stop "$state/node2" mariadbd KILL
at $((seconds * 7 / 20))
event "stop server instance 3"
stop "$state/server3" server
at $((seconds / 2))
event "restart database node 2"
start_node 2
event "database node 2 is synced"
at $((seconds * 13 / 20))
event "restart server instance 3"
start_server 3
event "server instance 3 serves"

status=0
wait "$load_pid" || status=$?
rm -f "$state/load/load.pid"
cat "$state/load/load.log" >&2
((status == 0)) || die "the load failed (status $status)"

# ---------------------------------------------------------------- check
for i in 1 2 3; do
  [[ $(wsrep_state "$i") == Synced ]] || die "database node $i is not Synced after the run"
done
# Every instance subscribes to the topic and logs what arrives there: the
# first one, subscribed all along, must have logged each of the four starts.
declare -a heard
for i in 1 2 3; do
  heard[i]=$(grep -c "mqtt recv on tarvix/iot: tarvixiot-core started on" "$state/server$i/server.log" || true)
done
say "mqtt: the instances logged ${heard[1]}, ${heard[2]} and ${heard[3]} start announcements"

urls=()
for i in 1 2 3; do urls+=("http://127.0.0.1:${http_port[i]}"); done
ADMIN_PASSWORD=$admin_password /usr/bin/python3 "$load" check --record "$state/load/record.json" \
  --events "$events" --lb "http://127.0.0.1:$lb_port" "${urls[@]}"
((heard[1] >= 4)) || die "instance 1 logged ${heard[1]} start announcements, not the 4 made"

# ---------------------------------------------------------------- accounts
# A token taken back through one instance is refused by the others within
# 2 s: a logout made on instance 1, and an account disabled on instance 2.
say "accounts: taking tokens back across the instances"
api() {  # api I METHOD PATH TOKEN [BODY]: prints the status, then the body
  local i=$1 method=$2 path=$3 token=$4 body=${5:-}
  curl -sS -o "$state/answer" -w '%{http_code}\n' -X "$method" ${token:+-H "Authorization: Bearer $token"} \
    ${body:+-d "$body"} "http://127.0.0.1:${http_port[i]}$path"
  cat "$state/answer"
}
token_of() { sed -n 's/.*"token":"\([^"]*\)".*/\1/p'; }
login() {  # login I NAME PASSWORD: prints the token
  api "$1" POST /login '' "{\"username\":\"$2\",\"password\":\"$3\"}" | tail -n +2 | token_of
}
# refused_within TOKEN: the seconds until every instance refuses TOKEN on
# GET /protected (checked every 50 ms, at most 10 s).
refused_within() {
  local token=$1 begin now i left
  begin=$(date +%s.%N)
  for _ in $(seq 200); do
    left=0
    for i in 1 2 3; do
      [[ $(api "$i" GET /protected "$token" | sed -n 1p) == 401 ]] || left=1
    done
    now=$(date +%s.%N)
    ((left)) || { awk -v a="$begin" -v b="$now" 'BEGIN { printf "%.2f\n", b - a }'; return 0; }
    sleep 0.05
  done
  echo never
}
admin_token=$(login 1 admin "$admin_password")
[[ -n $admin_token ]] || die "accounts: the configured account's login failed"
viewer_password=$(openssl rand -hex 12)
status=$(api 1 POST /accounts "$admin_token" \
  "{\"name\":\"scaleout-viewer\",\"password\":\"$viewer_password\",\"role\":\"viewer\"}" | sed -n 1p)
[[ $status == 201 ]] || die "accounts: creating the viewer answered $status"
viewer_token=$(login 2 scaleout-viewer "$viewer_password")
[[ -n $viewer_token ]] || die "accounts: the viewer's login on instance 2 failed"
for i in 1 2 3; do
  status=$(api "$i" GET /protected "$viewer_token" | sed -n 1p)
  [[ $status == 200 ]] || die "accounts: instance $i answers $status to the viewer's fresh token"
done
status=$(api 3 POST /devices "$viewer_token" '{"name":"n","description":"d","location":"l","status_id":1}' |
  sed -n 1p)
[[ $status == 403 ]] || die "accounts: a viewer's POST /devices answered $status, not 403"
[[ $(api 1 POST /logout "$viewer_token" | sed -n 1p) == 200 ]] || die "accounts: the logout failed"
logout_took=$(refused_within "$viewer_token")
viewer_token=$(login 3 scaleout-viewer "$viewer_password")
[[ -n $viewer_token ]] || die "accounts: the viewer's second login failed"
status=$(api 2 PUT /accounts/scaleout-viewer "$admin_token" '{"disabled":true}' | sed -n 1p)
[[ $status == 200 ]] || die "accounts: disabling the viewer answered $status"
disable_took=$(refused_within "$viewer_token")
say "accounts: a logout on instance 1 held on all three after ${logout_took} s, a disabling on instance 2 after ${disable_took} s"
for took in "$logout_took" "$disable_took"; do
  [[ $took != never ]] && awk -v t="$took" 'BEGIN { exit !(t <= 2) }' ||
    die "accounts: a token taken back was still accepted after 2 s (${took})"
done
