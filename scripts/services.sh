#!/usr/bin/env bash
# Private MariaDB and mosquitto instances on loopback ports, for the run and
# test commands and for tests that stop and start a database of their own.
# Every instance lives in a folder of its own, is recorded by a pid file there
# and is stopped by that pid (SIGTERM, then a wait until the process is gone).
#
#   services.sh free-port [PREFERRED]
#       Prints PREFERRED when nothing listens on it, else a free high port.
#   services.sh listening PORT [HOST]
#       Succeeds when something accepts connections on HOST:PORT (HOST
#       127.0.0.1 by default).
#   services.sh mariadb-template DIR
#       Makes DIR a prepared MariaDB data folder (once; kept when present).
#   services.sh mariadb-start DIR PORT [TEMPLATE]
#       Starts mariadbd on 127.0.0.1:PORT with its data in DIR/data, copied
#       from TEMPLATE (default $TARVIX_TEST_DB_TEMPLATE) when DIR/data does not
#       exist yet, so a stopped instance starts again with its data. Returns
#       once the server answers. User root, empty password, over TCP. With
#       TARVIX_TEST_DB_LAZY_SYNC=1 commits are written at once but synced to
#       disk once a second.
#   services.sh mariadb-schema DIR NAME
#       Creates the database NAME on the instance in DIR and applies
#       db/schema.sql to it when that file exists.
#   services.sh mariadb-stop DIR
#   services.sh mosquitto-start DIR PORT [WS_PORT TLS_PORT AUTH_PORT]
#       Starts mosquitto with an anonymous TCP listener on 127.0.0.1:PORT and
#       an anonymous Unix-socket listener. With the three further ports it
#       adds a WebSocket listener (which binds every interface), a TLS
#       listener whose certificate for "localhost" and 127.0.0.1 is signed by
#       the test CA DIR/tls/ca.crt, and a listener that requires a user name
#       and password. Writes the matching TARVIX_TEST_MQTT_* assignments to
#       DIR/env, for sourcing.
#   services.sh mosquitto-stop DIR
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

die() {
  echo "services: $*" >&2
  exit 1
}

# listening PORT [HOST]: whether something accepts connections on HOST:PORT.
listening() {
  (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null
}

# A high port comes from below the system's ephemeral range, where an
# outgoing connection can take a port between this check and the bind.
free_port() {
  local port=${1:-} ephemeral
  if [[ -n $port ]] && ! listening "$port"; then
    echo "$port"
    return
  fi
  read -r ephemeral _ </proc/sys/net/ipv4/ip_local_port_range
  ((ephemeral > 21000)) || ephemeral=32768
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % (ephemeral - 20000)))
    listening "$port" || { echo "$port"; return; }
  done
  die "no free port found"
}

# alive PID [NAME]: whether PID is a running (not zombie) process, named NAME
# when given, so that a stale pid file never leads to signalling an unrelated
# process. Right after the start the name may still be that of the launcher.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  if [[ -n ${2:-} ]]; then
    [[ $stat == *"($2) "[!Z]* ]]
  else
    [[ $stat == *") "[!Z]* ]]
  fi
}

# stop_pid FILE NAME: SIGTERM to the process recorded in FILE, then wait for
# it to be gone; SIGKILL only when it has not gone after a minute.
stop_pid() {
  local file=$1 name=$2 pid
  [[ -f $file ]] || return 0
  pid=$(<"$file")
  if alive "$pid" "$name"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 600); do
      alive "$pid" "$name" || break
      sleep 0.1
    done
    if alive "$pid" "$name"; then
      echo "services: $name ($pid) did not stop; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$file"
}

# await_start NAME DIR PORT SECONDS VERB CHECK...: waits until the command
# CHECK succeeds for NAME, started with its pid in DIR/NAME.pid and its log
# in DIR/NAME.log; fails when NAME exits first, and stops it and fails when
# SECONDS pass.
await_start() {
  local name=$1 dir=$2 port=$3 seconds=$4 verb=$5 pid
  shift 5
  pid=$(<"$dir/$name.pid")
  for _ in $(seq $((seconds * 10))); do
    if ! alive "$pid"; then
      tail -n 20 "$dir/$name.log" >&2 || true
      rm -f "$dir/$name.pid"
      die "$name on port $port exited at start (log: $dir/$name.log)"
    fi
    "$@" && return 0
    sleep 0.1
  done
  stop_pid "$dir/$name.pid" "$name"
  die "$name on port $port did not $verb within $seconds s (log: $dir/$name.log)"
}

# socket_path DIR NAME: DIR/NAME, or a path in a private temporary folder when
# that is too long for a Unix socket address.
socket_path() {
  local path="$1/$2"
  if ((${#path} > 100)); then
    path="$(mktemp -d /tmp/tarvix-sock.XXXXXX)/$2"
  fi
  echo "$path"
}

as_root_args() {
  ((EUID == 0)) && echo "--user=root" || true
}

mariadb_client() {
  local dir=$1
  shift
  mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$(<"$dir/port")" -uroot "$@"
}

mariadb_template() {
  local dir=$1 version tmp
  version=$(mariadbd --version)
  [[ -f $dir/VERSION && $(<"$dir/VERSION") == "$version" ]] && return 0
  # Built aside and moved into place, so that a concurrent caller never copies
  # a half-made folder.
  mkdir -p "$(dirname "$dir")"
  tmp=$(mktemp -d "$dir.XXXXXX")
  if ! mariadb-install-db --no-defaults --datadir="$tmp/data" $(as_root_args) \
      --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
      >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log" >&2
    rm -rf "$tmp"
    die "mariadb-install-db failed"
  fi
  echo "$version" >"$tmp/data/VERSION"
  rm -rf "$dir"
  mv -T "$tmp/data" "$dir" 2>/dev/null || true
  rm -rf "$tmp"
}

mariadb_start() {
  local dir=$1 port=$2 template=${3:-${TARVIX_TEST_DB_TEMPLATE:-}} sock
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  alive "$(cat "$dir/mariadbd.pid" 2>/dev/null || echo 0)" mariadbd &&
    die "a mariadbd is already running for $dir"
  if [[ ! -d $dir/data ]]; then
    [[ -n $template ]] || die "mariadb-start: no template folder given"
    [[ -d $template ]] || die "mariadb-start: template $template does not exist"
    cp -a "$template" "$dir/data"
  fi
  sock=$(socket_path "$dir" mariadbd.sock)
  echo "$port" >"$dir/port"
  # For tests: a shared machine's disk can hold up each commit's sync for
  # seconds, and a test's data need not outlive a crash of the machine.
  local sync_args=()
  [[ ${TARVIX_TEST_DB_LAZY_SYNC:-} == 1 ]] && sync_args=(--innodb-flush-log-at-trx-commit=2)
  # Its own session keeps a Ctrl-C meant for the server away from it. UTC and
  # utf8mb4 match what the server's connections expect.
  setsid mariadbd --no-defaults --datadir="$dir/data" $(as_root_args) \
    --bind-address=127.0.0.1 --port="$port" --socket="$sock" \
    --skip-name-resolve --skip-log-bin --default-time-zone=+00:00 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    "${sync_args[@]}" --log-error="$dir/mariadbd.log" </dev/null >/dev/null 2>&1 &
  echo "$!" >"$dir/mariadbd.pid"
  await_start mariadbd "$dir" "$port" 30 answer mariadb_answers "$sock"
}

# mariadb_answers SOCKET: the server of that socket answers. Asked through its
# own socket, not the port, so that another server already on the port is not
# taken for it; the socket comes after the port is bound.
mariadb_answers() {
  mariadb-admin --no-defaults --protocol=socket --socket="$1" -uroot \
    --connect-timeout=1 ping >/dev/null 2>&1
}

mariadb_schema() {
  local dir=$1 name=$2
  [[ $name =~ ^[A-Za-z0-9_]+$ ]] || die "mariadb-schema: unsafe database name: $name"
  mariadb_client "$dir" -e "CREATE DATABASE IF NOT EXISTS \`$name\`"
  if [[ -f $repo/db/schema.sql ]]; then
    mariadb_client "$dir" "$name" <"$repo/db/schema.sql"
  fi
}

make_certificates() {
  local tls=$1
  [[ -f $tls/server.crt ]] && return 0
  mkdir -p "$tls"
  (
    cd "$tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=tarvix test CA" \
      -keyout ca.key -out ca.crt
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile server.ext -out server.crt
  ) >"$tls/openssl.log" 2>&1 || { cat "$tls/openssl.log" >&2; die "making test certificates failed"; }
  chmod 600 "$tls"/*.key
}

mosquitto_start() {
  local dir=$1 port=$2 ws_port=${3:-} tls_port=${4:-} auth_port=${5:-} sock conf user password
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  alive "$(cat "$dir/mosquitto.pid" 2>/dev/null || echo 0)" mosquitto &&
    die "a mosquitto is already running for $dir"
  sock=$(socket_path "$dir" mosquitto.sock)
  rm -f "$sock"
  conf=$dir/mosquitto.conf
  {
    echo "per_listener_settings true"
    echo "persistence false"
    echo "log_dest file $dir/mosquitto.log"
    ((EUID == 0)) && echo "user root"
    printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port"
    printf 'listener 0 %s\nallow_anonymous true\n' "$sock"
  } >"$conf"
  {
    echo "TARVIX_TEST_MQTT_PORT=$port"
    echo "TARVIX_TEST_MQTT_SOCKET=$sock"
  } >"$dir/env"
  if [[ -n $auth_port ]]; then
    make_certificates "$dir/tls"
    user=tarvix-test
    password=$(openssl rand -hex 16)
    rm -f "$dir/passwd"
    (umask 077 && mosquitto_passwd -b -c "$dir/passwd" "$user" "$password")
    {
      printf 'listener %s 127.0.0.1\nprotocol websockets\nallow_anonymous true\n' "$ws_port"
      printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$tls_port"
      printf 'cafile %s\ncertfile %s\nkeyfile %s\n' "$dir/tls/ca.crt" "$dir/tls/server.crt" \
        "$dir/tls/server.key"
      printf 'listener %s 127.0.0.1\nallow_anonymous false\npassword_file %s\n' "$auth_port" \
        "$dir/passwd"
    } >>"$conf"
    {
      echo "TARVIX_TEST_MQTT_WS_PORT=$ws_port"
      echo "TARVIX_TEST_MQTT_TLS_PORT=$tls_port"
      echo "TARVIX_TEST_MQTT_CA=$dir/tls/ca.crt"
      echo "TARVIX_TEST_MQTT_AUTH_PORT=$auth_port"
      echo "TARVIX_TEST_MQTT_USER=$user"
      echo "TARVIX_TEST_MQTT_PASSWORD=$password"
    } >>"$dir/env"
  fi
  chmod 600 "$dir/env"
  : >"$dir/mosquitto.log"
  setsid mosquitto -c "$conf" </dev/null >>"$dir/mosquitto.log" 2>&1 &
  echo "$!" >"$dir/mosquitto.pid"
  await_start mosquitto "$dir" "$port" 10 listen \
    mosquitto_listens "$port" "$sock" ${auth_port:+"$ws_port" "$tls_port" "$auth_port"}
}

# mosquitto_listens PORT SOCKET [PORT...]: every listener is up.
mosquitto_listens() {
  [[ -S $2 ]] || return 1
  local port
  for port in "$1" "${@:3}"; do
    listening "$port" || return 1
  done
}

command=${1:-}
shift || true
case $command in
  free-port) free_port "$@" ;;
  listening) (($# == 1 || $# == 2)) || die "usage: listening PORT [HOST]"; listening "$@" ;;
  mariadb-template) (($# == 1)) || die "usage: mariadb-template DIR"; mariadb_template "$@" ;;
  mariadb-start) (($# >= 2)) || die "usage: mariadb-start DIR PORT [TEMPLATE]"; mariadb_start "$@" ;;
  mariadb-schema) (($# == 2)) || die "usage: mariadb-schema DIR NAME"; mariadb_schema "$@" ;;
  mariadb-stop) (($# == 1)) || die "usage: mariadb-stop DIR"; stop_pid "$1/mariadbd.pid" mariadbd ;;
  mosquitto-start)
    (($# == 2 || $# == 5)) || die "usage: mosquitto-start DIR PORT [WS_PORT TLS_PORT AUTH_PORT]"
    mosquitto_start "$@"
    ;;
  mosquitto-stop) (($# == 1)) || die "usage: mosquitto-stop DIR"; stop_pid "$1/mosquitto.pid" mosquitto ;;
  *) die "unknown command '$command' (see the header of $0)" ;;
esac
