#!/usr/bin/env bash
# The paging benchmark: seeds a private MariaDB with ROWS devices (1,000,000),
# starts the release server and measures with curl
#   - a page of 100 at the start, in the middle and at the end of the id
#     range, unfiltered and with status_id and location filters (the median of
#     REPEAT requests each), which should cost the same;
#   - a walk of the whole table by pages of 1000, following the Link headers
#     on one keep-alive connection, and the unpaged listing, as microseconds
#     per row.
# Then, on a table of LARGE_ROWS devices (1000) with 64 KiB descriptions and
# a server of its own with the default max_page_bytes (4 MiB): CLIENTS (8)
# clients walk the table by pages of 1000 at once for DURATION seconds (20),
# while wrk
# asks GET /health; prints the server's peak resident size (VmHWM) against
# its target of CLIENTS page limits plus 64 MiB, and /health's latency
# percentiles, whose p99 should stay under 50 ms.
# Then, on ROWS devices of five name stems and creation times a second apart
# (the phase "sorted"): a page of 100 sorted by name and one filtered by a
# name prefix, at the start, middle and end of their order, against an
# unfiltered page of 100 in id order (target: within 1.5x), and pages with
# count=true for a few filters against the same page without it and the
# count statement on its own (target: no more than their sum).
# Prints one line per figure.
#
# Settings (environment): ROWS (1000000), REPEAT (50), BUILD_DIR (build),
# PHASES ("paging large sorted": any of them), LARGE_ROWS, CLIENTS, DURATION.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
services=$repo/scripts/services.sh
build=${BUILD_DIR:-$repo/build}
binary=$build/src/server/tarvix-iot-core
rows=${ROWS:-1000000}
repeat=${REPEAT:-50}
phases=" ${PHASES:-paging large sorted} "
large_rows=${LARGE_ROWS:-1000}
clients=${CLIENTS:-8}
duration=${DURATION:-20}

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target tarvix-iot-core >/dev/null

# shellcheck source=bench/devices.sh
source "$repo/bench/devices.sh"
private_database paging 3510
# The sql of devices.sh, on the database named first.
sql() {
  local db=$1
  shift
  mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$db_port" -uroot -N -B "$db" "$@"
}
# Starts the server on database $1 (stopping the one before) and logs in:
# sets server_pid, port and token.
start_server() {
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" && wait "$server_pid" || true
  fi
  port=$("$services" free-port 3511)
  (cd "$state/server" && printf '[mqtt]\nbroker = ""\n' >config.toml &&
    exec env SERVER_PORT="$port" DB_PORT="$db_port" DB_NAME="$1" DB_USER=root \
      JWT_SECRET=paging ADMIN_USERNAME=admin ADMIN_PASSWORD=pw "$binary" 2>>server.log) &
  server_pid=$!
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
  token=$(curl -fs -d '{"username":"admin","password":"pw"}' "http://127.0.0.1:$port/login" |
    sed -nE 's/.*"token":"([^"]+)".*/\1/p')
}
get() {
  curl -fs -o "${2:-/dev/null}" -D "$state/head" -w '%{time_total}\n' \
    -H "Authorization: Bearer $token" "http://127.0.0.1:$port$1"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# The median time of GET $1 over $repeat requests, in ms.
median_ms() {
  for _ in $(seq "$repeat"); do get "$1"; done | median | awk '{printf "%.2f", $1 * 1000}'
}
if [[ $phases == *" paging "* ]]; then
"$services" mariadb-schema "$state/mariadb" tarvixiot_paging
echo "paging: seeding $rows devices" >&2
sql tarvixiot_paging -e "INSERT INTO devices (id, name, description, location, status_id)
  SELECT UNHEX(REPLACE(UUID(), '-', '')), CONCAT('device ', seq), 'seeded for the benchmark',
         CONCAT('rack ', seq % 40), 1 + seq % 4
  FROM seq_1_to_$rows; ANALYZE TABLE devices;" >/dev/null
start_server tarvixiot_paging

# The ids at the start, the middle and near the end of the id order.
mapfile -t at < <(sql tarvixiot_paging -e "(SELECT BIN_TO_UUID(id) FROM devices ORDER BY id LIMIT 1)
  UNION ALL (SELECT BIN_TO_UUID(id) FROM devices ORDER BY id LIMIT 1 OFFSET $((rows / 2)))
  UNION ALL (SELECT BIN_TO_UUID(id) FROM devices ORDER BY id LIMIT 1 OFFSET $((rows - 1000)))")
names=(start middle end)
for filter in "" "&status_id=2" "&location=rack+7" "&status_id=4&location=rack+7"; do
  for i in 0 1 2; do
    ms=$(median_ms "/devices?limit=100&after=${at[$i]}$filter")
    echo "page of 100 at the ${names[$i]}${filter:+ with ${filter#&}}: $ms ms (median of $repeat)"
  done
done

# The whole table by pages of 1000, then at once, as one client on one
# keep-alive connection: what a client that follows the links waits per row,
# without a new connection and a new process for each page, and what each
# row costs the server and the database in CPU time (user and system, from
# /proc), which the client's own time between pages does not blur.
python3 - "$port" "$token" "$rows" "$server_pid" "$(cat "$state/mariadb/mariadbd.pid")" <<'PY'
import http.client, os, re, sys, time
port, token, rows = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
pids = {"server": int(sys.argv[4]), "database": int(sys.argv[5])}
tick = os.sysconf("SC_CLK_TCK")
def cpu():
    def seconds(pid):
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick
    return {name: seconds(pid) for name, pid in pids.items()}
def per_row(before, count):
    after = cpu()
    return ", ".join(f"{name} CPU {(after[name] - before[name]) * 1e6 / count:.2f} us"
                     for name in pids)
conn = http.client.HTTPConnection("127.0.0.1", port)
def get(target):
    conn.request("GET", target, headers={"Authorization": "Bearer " + token})
    answer = conn.getresponse()
    body = answer.read()
    assert answer.status == 200, (answer.status, body[:200])
    link = re.match(r'<([^>]+)>; rel="next"', answer.getheader("Link") or "")
    return body, link.group(1) if link else None
target, seen, used, start = "/devices?limit=1000", 0, cpu(), time.monotonic()
while target:
    body, target = get(target)
    seen += body.count(b'"id":')  # the last page may be empty (null)
walk = time.monotonic() - start
print(f"walk by pages of 1000: {seen} rows in {walk:.3f} s, {walk * 1e6 / seen:.2f} us per row; "
      f"per row {per_row(used, seen)}")
used, start = cpu(), time.monotonic()
body, _ = get("/devices")
whole = time.monotonic() - start
print(f"unpaged listing: {rows} rows in {whole:.3f} s, {whole * 1e6 / rows:.2f} us per row; "
      f"per row {per_row(used, rows)}")
PY
fi

if [[ $phases == *" large "* ]]; then
"$services" mariadb-schema "$state/mariadb" tarvixiot_large
echo "paging: seeding $large_rows devices of 64 KiB" >&2
sql tarvixiot_large -e "INSERT INTO devices (id, name, description, location, status_id)
  SELECT UNHEX(REPLACE(UUID(), '-', '')), CONCAT('device ', seq), REPEAT('x', 65535), 'rack', 1
  FROM seq_1_to_$large_rows" >/dev/null
start_server tarvixiot_large
wrk -t2 -c16 -d"${duration}s" --latency "http://127.0.0.1:$port/health" >"$state/wrk" &
wrk_pid=$!
python3 - "$port" "$token" "$clients" "$duration" <<'PY'
import http.client, re, sys, threading, time
port, token, clients, duration = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
end = time.monotonic() + duration
pages, largest = [0] * clients, [0] * clients
def walk(i):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    while time.monotonic() < end:
        target = "/devices?limit=1000"
        while target and time.monotonic() < end:
            conn.request("GET", target, headers={"Authorization": "Bearer " + token})
            answer = conn.getresponse()
            body = answer.read()
            assert answer.status == 200, (answer.status, body[:200])
            pages[i] += 1
            largest[i] = max(largest[i], len(body))
            link = re.match(r'<([^>]+)>; rel="next"', answer.getheader("Link") or "")
            target = link.group(1) if link else None
threads = [threading.Thread(target=walk, args=(i,)) for i in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
print(f"large pages: {clients} clients, {sum(pages)} pages in {duration:.0f} s, "
      f"largest answer {max(largest) / 2**20:.2f} MiB")
PY
wait "$wrk_pid"
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status")
echo "large pages: server peak resident $((hwm / 1024)) MiB (target $((clients * 4 + 64)) MiB)"
awk '/Latency Distribution/ {on = 1; next} on && /%/ {printf "health %s %s; ", $1, $2} /requests in/ {print ""; print "health: " $0}' "$state/wrk"
fi

if [[ $phases == *" sorted "* ]]; then
"$services" mariadb-schema "$state/mariadb" tarvixiot_sorted
echo "sorted: seeding $rows devices" >&2
sql tarvixiot_sorted -e "INSERT INTO devices (id, name, description, location, status_id, created_at)
  SELECT UNHEX(REPLACE(UUID(), '-', '')),
         CONCAT(ELT(1 + seq % 5, 'pump', 'Valve', 'sensor', 'METER', 'gate'), ' ', seq),
         'seeded for the benchmark', CONCAT('rack ', seq % 40), 1 + seq % 4,
         TIMESTAMPADD(SECOND, seq, '2026-01-01')
  FROM seq_1_to_$rows; ANALYZE TABLE devices;" >/dev/null
start_server tarvixiot_sorted
# The cursor ("after=<id>&after_name=<name>") of the rows at the start, the
# middle and near the end of the order of $1 (SQL), among the rows of $2.
cursors() {
  local n
  n=$(sql tarvixiot_sorted -e "SELECT COUNT(*) FROM devices WHERE $2")
  for offset in 0 $((n / 2)) $((n - 1000)); do
    sql tarvixiot_sorted -e "SELECT CONCAT('after=', BIN_TO_UUID(id), '&after_name=',
      REPLACE(name, ' ', '%20')) FROM devices WHERE $2 ORDER BY $1 LIMIT 1 OFFSET $offset"
  done
}
mapfile -t at < <(sql tarvixiot_sorted -e "(SELECT BIN_TO_UUID(id) FROM devices ORDER BY id LIMIT 1)
  UNION ALL (SELECT BIN_TO_UUID(id) FROM devices ORDER BY id LIMIT 1 OFFSET $((rows / 2)))
  UNION ALL (SELECT BIN_TO_UUID(id) FROM devices ORDER BY id LIMIT 1 OFFSET $((rows - 1000)))")
mapfile -t by_name < <(cursors "name, id" "TRUE")
mapfile -t by_prefix < <(cursors "name, id" "name LIKE 'valve%'")
names=(start middle end)
for i in 0 1 2; do
  echo "sorted: page of 100 at the ${names[$i]}: id order $(median_ms "/devices?limit=100&after=${at[$i]}") ms," \
    "sort=name $(median_ms "/devices?limit=100&sort=name&${by_name[$i]}") ms," \
    "name=valve&sort=name $(median_ms "/devices?limit=100&sort=name&name=valve&${by_prefix[$i]}") ms" \
    "(medians of $repeat)"
done
echo "sorted: first page of 100, sort=-created $(median_ms "/devices?limit=100&sort=-created") ms," \
  "name=valve in id order $(median_ms "/devices?limit=100&name=valve") ms"
# The count on its own, timed in the database, and what it adds to a page.
for filter in "" "status_id=2" "location=rack%207" "name=valve" "name=valve%2012" "name=valve&status_id=2"; do
  where=$(sed -e 's/status_id=2/status_id = 2/; s/location=rack%207/location = "rack 7"/;
    s/name=valve%2012/name LIKE "valve 12%"/; s/name=valve/name LIKE "valve%"/; s/&/ AND /' <<<"$filter")
  statement="SELECT COUNT(*) FROM devices${where:+ WHERE $where}"
  count_ms=$(sql tarvixiot_sorted -e "SET profiling = 1; $statement; $statement; $statement;
    SHOW PROFILES" | awk '$3 ~ /^SELECT/ {print $2}' | median | awk '{printf "%.2f", $1 * 1000}')
  matched=$(sql tarvixiot_sorted -e "$statement")
  page=$(median_ms "/devices?limit=100&${filter}")
  counted=$(median_ms "/devices?limit=100&count=true&${filter}")
  echo "count${filter:+ with $filter}: $matched rows; page of 100 $page ms, with count=true $counted ms;" \
    "the COUNT alone $count_ms ms"
done
fi
