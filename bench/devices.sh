# Sourced by the benchmark scripts: `sql` runs the mariadb client on database
# $db_name of the private MariaDB on $db_port, and `seed N` makes the device
# table hold exactly N devices, writing their ids to $state/ids.txt.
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
