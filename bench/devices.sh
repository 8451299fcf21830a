# Sourced by the benchmark scripts: `private_database NAME PORT` makes the
# run's folder $state and starts a private MariaDB in it on a free port from
# PORT ($db_port), all stopped and removed at exit together with the server
# $server_pid and those in $pids; `sql` runs the mariadb client on database
# $db_name of that MariaDB, and `seed N` makes the device table hold exactly
# N devices, writing their ids to $state/ids.txt.
private_database() {
  state=$repo/.state/bench/$1-$$
  server_pid=
  pids=()
  trap stop_private_database EXIT
  mkdir -p "$state/server"
  local template=$repo/.state/mariadb-template
  "$services" mariadb-template "$template"
  db_port=$("$services" free-port "$2")
  "$services" mariadb-start "$state/mariadb" "$db_port" "$template"
}
stop_private_database() {
  local pid
  for pid in ${server_pid:-} "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  "$services" mariadb-stop "$state/mariadb" || true
  rm -rf "$state"
}
sql() {
  mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$db_port" -uroot -N -B "$db_name" "$@"
}
seed() {
  sql -e "TRUNCATE devices;
    INSERT INTO devices (id, name, description, location, status_id)
    SELECT UNHEX(REPLACE(UUID(), '-', '')), CONCAT('device ', seq), 'seeded for the benchmark',
           CONCAT('rack ', seq % 40), 1 + seq % 4
    FROM seq_1_to_$1;"
  sql -e "SELECT BIN_TO_UUID(id) FROM devices" >"$state/ids.txt"
}
