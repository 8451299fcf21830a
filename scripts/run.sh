#!/usr/bin/env bash
# The run command: installs what is missing, builds the release binary and
# runs the server in the foreground in the working directory, which holds its
# config.toml and .env. With no database configured it starts a private
# MariaDB (and, with no broker configured, a private mosquitto) under
# .state/run and stops them once the server has exited, on 3306 and 1883
# when those are free and on free ports otherwise. On first use it writes a
# random token key and admin password to .env and says the user name. Secrets
# are never printed. It prints the console's address once the server listens,
# and refuses to start when the server's port is taken, naming the setting
# that chooses another. A second run command in the same folder refuses to
# start.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=$repo/build/src/server/tarvix-iot-core

# One run command per folder: a second one would share the first one's
# private services and stop them when it ends. The lock lives as long as this
# script; descriptor 9 is closed for everything it starts, so that nothing
# left behind holds it.
mkdir -p .state
exec 9>>.state/run.lock
if ! flock -n 9; then
  echo "run: another scripts/run.sh is running in $PWD (pid $(cat .state/run.pid 2>/dev/null || echo unknown));" \
    "stop it first, or run this one in another folder" >&2
  exit 1
fi
echo $$ >.state/run.pid
services() { "$repo/scripts/services.sh" "$@" 9>&-; }

# setting VAR TABLE KEY: prints the value that the server reads for VAR: from
# the environment, else from .env (which does not apply to a variable set in
# the environment, even to the empty text), else KEY in the [TABLE] table of
# config.toml (also as TABLE.KEY or in an inline table); fails when none sets
# it. A reading of the files that is good enough to decide what to set up and
# what to say, not a parser.
setting() {
  local var=$1 table=$2 key=$3 value
  if [[ -n ${!var+set} ]]; then
    [[ -n ${!var} ]] && { echo "${!var}"; return 0; }
  elif [[ -f .env ]]; then
    value=$(sed -nE "s/^[[:space:]]*(export[[:space:]]+)?${var}[[:space:]]*[=:][[:space:]]*//p" .env | tail -n 1)
    case $value in
      \'*) value=${value#\'}; value=${value%%\'*} ;;
      \"*) value=${value#\"}; value=${value%%\"*} ;;
      *) value=${value%%[[:space:]]#*}; value=${value%"${value##*[![:space:]]}"} ;;
    esac
    [[ -n $value ]] && { echo "$value"; return 0; }
  fi
  [[ -f config.toml ]] || return 1
  awk -v table="$table" -v key="$key" -v q="'" '
    { line = tolower($0) }
    line ~ /^[ \t]*\[/ {
      current = line; gsub(/[][ \t"]/, "", current); sub(/#.*/, "", current); next
    }
    (current == table && match(line, "^[ \t]*\"?" key "\"?[ \t]*=[ \t]*")) ||
    (current == "" && match(line, "^[ \t]*\"?" table "\"?[ \t]*\\.[ \t]*\"?" key "\"?[ \t]*=[ \t]*")) ||
    (current == "" && match(line, "^[ \t]*\"?" table "\"?[ \t]*=.*[{ ,]\"?" key "\"?[ \t]*=[ \t]*")) {
      value = substr($0, RSTART + RLENGTH)
      first = substr(value, 1, 1)
      if (first == "\"" || first == q) {
        value = substr(value, 2); value = substr(value, 1, index(value, first) - 1)
      } else {
        sub(/[ \t,}#].*/, "", value)
      }
      print value; found = 1; exit
    }
    END { exit !found }
  ' config.toml
}
configured() { setting "$@" >/dev/null; }

# Where the server will listen, as it picks it: the port setting wins over the
# address, whose own port counts only when the port setting is 0. The port is
# left empty when the settings do not give one clearly (the server then says
# why). probe_hosts are where to look for something already listening there
# (on every interface: either loopback address blocks the server's bind),
# console is the console's address in a browser on this machine.
port=$(setting SERVER_PORT server port) || port=8080
host=
port_setting=port
if [[ $port =~ ^[0-9]+$ ]] && ((10#$port == 0)); then
  address=$(setting SERVER_ADDRESS server address) || address=
  port_setting=address
  port=
  if [[ $address == *:* ]]; then
    port=${address##*:}
    host=${address%:*}
    host=${host#[}
    host=${host%]}
  fi
fi
[[ $port =~ ^[0-9]+$ ]] && ((10#$port <= 65535)) || port=
console=
if [[ -n $port ]]; then
  port=$((10#$port))
  case $host in
    "" | 0.0.0.0 | :: | 0:0:0:0:0:0:0:0) probe_hosts=(127.0.0.1 ::1) console_host=localhost ;;
    *:*) probe_hosts=("$host") console_host="[$host]" ;;
    *) probe_hosts=("$host") console_host=$host ;;
  esac
  console=http://$console_host:$port/console/
fi

# listener: the first of probe_hosts where something listens on the port.
listener() {
  local probe
  for probe in "${probe_hosts[@]}"; do
    services listening "$port" "$probe" && { echo "$probe"; return 0; }
  done
  return 1
}

# port_taken: whether something listens on the server's port, and if so
# says which setting chooses another.
port_taken() {
  local found other=$((port < 65535 ? port + 1 : 8081))
  [[ -n $port ]] && found=$(listener) || return 1
  [[ $found == *:* ]] && found="[$found]"
  echo "run: port $port is taken: something already listens on $found:$port" >&2
  if [[ $port_setting == address ]]; then
    echo "run: choose another with SERVER_ADDRESS=$console_host:$other scripts/run.sh," \
      "or address in the [server] table of config.toml" >&2
  else
    echo "run: choose another with SERVER_PORT=$other scripts/run.sh," \
      "or port in the [server] table of config.toml" >&2
  fi
}
if port_taken; then exit 1; fi

bash "$repo/scripts/install.sh" 9>&-
echo "run: building $binary ..." >&2
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release >/dev/null 9>&-
bash "$repo/scripts/build.sh" run "$repo/build" --target tarvix-iot-core -j"$(nproc)" 9>&-

# First use: an account and a token key, so that a new user can log in at
# once. Appended to .env (mode 600); the values are never shown, only the
# user name and where the password is.
written=()
configured JWT_SECRET server jwt_secret || written+=("JWT_SECRET=$(openssl rand -hex 32)")
account=0
if ! configured ADMIN_PASSWORD server admin_password; then
  account=1
  configured ADMIN_USERNAME server admin_username || written+=("ADMIN_USERNAME=admin")
  written+=("ADMIN_PASSWORD=$(openssl rand -base64 18 | tr '+/' '-_')")
fi
if ((${#written[@]} > 0)); then
  (
    umask 077
    [[ -s .env && $(tail -c1 .env) != "" ]] && echo >>.env
    printf '%s\n' "${written[@]}" >>.env
  )
  chmod 600 .env
  echo "run: wrote ${written[*]%%=*} to $PWD/.env" >&2
fi
unset written
if ((account)); then
  echo "run: sign in ${console:+at $console }as $(setting ADMIN_USERNAME server admin_username)" \
    "with the ADMIN_PASSWORD in $PWD/.env" >&2
fi

state=$PWD/.state/run
private=()
# taken USUAL PORT: a note for the start line when PORT is not the usual one.
taken() {
  [[ $1 == "$2" ]] || echo ", as $1 is taken"
}
announcer=
stop_services() {
  local name
  [[ -z $announcer ]] || kill "$announcer" 2>/dev/null || true
  for name in "${private[@]}"; do
    services "$name-stop" "$state/$name" || true
  done
}
trap stop_services EXIT

if ! configured DB_HOST database host; then
  mkdir -p "$state"
  template=$repo/.state/mariadb-template
  services mariadb-template "$template"
  # Left over from a run that was killed: this folder's lock is ours now.
  services mariadb-stop "$state/mariadb"
  db_port=$(services free-port 3306)
  private+=(mariadb)
  services mariadb-start "$state/mariadb" "$db_port" "$template"
  services mariadb-schema "$state/mariadb" tarvixiot
  export DB_HOST=127.0.0.1 DB_PORT=$db_port DB_USER=root DB_PASSWORD= DB_NAME=tarvixiot
  echo "run: private MariaDB on 127.0.0.1:$db_port$(taken 3306 "$db_port") (data in $state/mariadb)" >&2
  if ! configured MQTT_BROKER mqtt broker; then
    services mosquitto-stop "$state/mosquitto"
    mqtt_port=$(services free-port 1883)
    private+=(mosquitto)
    services mosquitto-start "$state/mosquitto" "$mqtt_port"
    export MQTT_BROKER=tcp://127.0.0.1:$mqtt_port
    echo "run: private mosquitto on 127.0.0.1:$mqtt_port$(taken 1883 "$mqtt_port")" >&2
  fi
fi

# server_listens: whether the server holds a listening socket on the port
# (rather than whatever else may have taken it since the check).
server_listens() {
  local listening fd socket
  # A machine without IPv6 has no tcp6.
  listening=$(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    awk -v port="$(printf ':%04X' "$port")" \
      '$4 == "0A" && substr($2, length($2) - 4) == port { print "socket:[" $10 "]" }') || true
  [[ -n $listening ]] || return 1
  for fd in "/proc/$server/fd/"*; do
    socket=$(readlink "$fd" 2>/dev/null) || continue
    [[ $'\n'$listening$'\n' == *$'\n'"$socket"$'\n'* ]] && return 0
  done
  return 1
}

# announce: the console's address, once the server listens.
announce() {
  while kill -0 "$server" 2>/dev/null; do
    if server_listens; then
      echo "run: console at $console" >&2
      return
    fi
    sleep 0.2
  done
}

# The server runs as a child so that the services outlive it. SIGINT and
# SIGTERM reach it as SIGTERM, which ends it at any stage of its start (a
# background child ignores SIGINT until it sets up its own handling), and the
# services stop once it has exited.
server=
signalled=0
stopping=0
forward() {
  signalled=1
  stopping=1
  [[ -n $server ]] || exit 143
  kill -TERM "$server" 2>/dev/null || true
}
trap forward INT TERM
"$binary" 9>&- &
server=$!
if [[ -n $console ]]; then
  announce 9>&- &
  announcer=$!
fi
while :; do
  signalled=0
  status=0
  wait "$server" || status=$?
  ((signalled)) || break
done
# The server failed: a port taken since the check above is the likely cause.
((status == 0 || stopping)) || port_taken || true
exit "$status"
