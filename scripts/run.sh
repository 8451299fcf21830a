#!/usr/bin/env bash
# The run command: installs what is missing, builds the release binary and
# runs the server in the foreground in the working directory, which holds its
# config.toml and .env. With no database configured it starts a private
# MariaDB (and, with no broker configured, a private mosquitto) under
# .state/run and stops them once the server has exited, on 3306 and 1883
# when those are free and on free ports otherwise. On first use it writes a
# random token key and admin password to .env. Secrets are never printed. A
# second run command in the same folder refuses to start.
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

bash "$repo/scripts/install.sh" 9>&-
echo "run: building $binary" >&2
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release >/dev/null 9>&-
# The compiler's output is shown only when the build fails.
cmake --build "$repo/build" --target tarvix-iot-core -j"$(nproc)" >"$repo/build/build.log" 2>&1 9>&- ||
  { cat "$repo/build/build.log" >&2; exit 1; }

# configured VAR TABLE KEY: whether VAR is set in the environment or in .env,
# or KEY in the [TABLE] table of config.toml (also as TABLE.KEY). A reading of
# the files that is good enough to decide what to set up, not a parser.
configured() {
  local var=$1 table=$2 key=$3
  [[ -n ${!var:-} ]] && return 0
  if [[ -f .env ]] && grep -Eq "^[[:space:]]*(export[[:space:]]+)?$var[[:space:]]*[=:][[:space:]]*[^[:space:]#]" .env; then
    return 0
  fi
  [[ -f config.toml ]] || return 1
  awk -v table="$table" -v key="$key" '
    { line = tolower($0) }
    line ~ /^[ \t]*\[/ {
      current = line; gsub(/[][ \t"]/, "", current); sub(/#.*/, "", current); next
    }
    (current == table && line ~ "^[ \t]*\"?" key "\"?[ \t]*=") ||
    (current == "" && line ~ "^[ \t]*\"?" table "\"?[ \t]*\\.[ \t]*\"?" key "\"?[ \t]*=") ||
    (current == "" && line ~ "^[ \t]*\"?" table "\"?[ \t]*=.*[{ ,]\"?" key "\"?[ \t]*=") {
      found = 1; exit
    }
    END { exit !found }
  ' config.toml
}

# First use: an account and a token key, so that a new user can log in at
# once. Appended to .env (mode 600), never shown.
written=()
configured JWT_SECRET server jwt_secret || written+=("JWT_SECRET=$(openssl rand -hex 32)")
if ! configured ADMIN_PASSWORD server admin_password; then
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

state=$PWD/.state/run
private=()
# taken USUAL PORT: a note for the start line when PORT is not the usual one.
taken() {
  [[ $1 == "$2" ]] || echo ", as $1 is taken"
}
stop_services() {
  local name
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

# The server runs as a child so that the services outlive it. SIGINT and
# SIGTERM reach it as SIGTERM, which ends it at any stage of its start (a
# background child ignores SIGINT until it sets up its own handling), and the
# services stop once it has exited.
server=
signalled=0
forward() {
  signalled=1
  [[ -n $server ]] || exit 143
  kill -TERM "$server" 2>/dev/null || true
}
trap forward INT TERM
"$binary" 9>&- &
server=$!
while :; do
  signalled=0
  status=0
  wait "$server" || status=$?
  ((signalled)) || break
done
exit "$status"
