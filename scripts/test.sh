#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts a private MariaDB
# and mosquitto on free loopback ports, runs the whole suite with CTest and
# stops the services again by their pids, whatever happens. Exits non-zero
# when anything fails. Arguments go to ctest (e.g. `scripts/test.sh -R Config`).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
services=$repo/scripts/services.sh
jobs=$(nproc)
# TARVIX_BUILD_DIR builds elsewhere than build/, so that builds of different
# configurations or changes can share one checkout.
build=${TARVIX_BUILD_DIR:-$repo/build}

bash "$repo/scripts/install.sh"
echo "test: building in $build" >&2
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
# The compiler's output is shown only when the build fails.
cmake --build "$build" -j"$jobs" >"$build/build.log" 2>&1 ||
  { cat "$build/build.log" >&2; exit 1; }

# Each run has a folder of its own, so runs never share an instance; it is
# also the tests' TMPDIR, so that databases a test started and did not stop
# (it timed out, say) are found and stopped too. Folders left by a run that
# was killed are cleaned up here.
stop_instance() {
  local pid_file
  while IFS= read -r pid_file; do
    case $pid_file in
      */mosquitto.pid) "$services" mosquitto-stop "$(dirname "$pid_file")" || true ;;
      */mariadbd.pid) "$services" mariadb-stop "$(dirname "$pid_file")" || true ;;
    esac
  done < <(find "$1" -name '*.pid' 2>/dev/null)
  rm -rf "$1"
}
for old in "$repo"/.state/test/run-*; do
  [[ -d $old ]] || continue
  kill -0 "${old##*/run-}" 2>/dev/null || stop_instance "$old"
done
state=$repo/.state/test/run-$$
trap 'stop_instance "$state"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$state/tmp"

# free_ports N: N distinct ports that nothing listens on.
free_ports() {
  local -A seen=()
  local port
  while ((${#seen[@]} < $1)); do
    port=$("$services" free-port)
    [[ -n ${seen[$port]:-} ]] || { seen[$port]=1; echo "$port"; }
  done
}

export TARVIX_TEST_DB_LAZY_SYNC=1
template=$repo/.state/mariadb-template
"$services" mariadb-template "$template"
# A port found free may be taken before mariadbd binds it: try another one.
for attempt in 1 2 3; do
  db_port=$(free_ports 1)
  "$services" mariadb-start "$state/mariadb" "$db_port" "$template" && break
  ((attempt < 3)) || exit 1
  rm -rf "$state/mariadb"
done
"$services" mariadb-schema "$state/mariadb" tarvixiot_test

for attempt in 1 2 3; do
  mapfile -t mqtt_ports < <(free_ports 4)
  "$services" mosquitto-start "$state/mosquitto" "${mqtt_ports[@]}" && break
  ((attempt < 3)) || exit 1
done

export TMPDIR=$state/tmp
export TARVIX_SERVICES=$services
export TARVIX_TEST_DB_HOST=127.0.0.1
export TARVIX_TEST_DB_PORT=$db_port
export TARVIX_TEST_DB_USER=root
export TARVIX_TEST_DB_PASSWORD=
export TARVIX_TEST_DB_NAME=tarvixiot_test
export TARVIX_TEST_DB_TEMPLATE=$template
set -a
# shellcheck source=/dev/null
source "$state/mosquitto/env"
set +a

status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 180 "$@" || status=$?

# ---- Sanitizers and fuzzing (scripts/sanitize.sh, scripts/fuzz.sh) ----
# A full run (no ctest arguments) also runs the suite under AddressSanitizer
# with UBSan and under ThreadSanitizer, against the same services, and every
# fuzzing harness for TARVIX_FUZZ_SECONDS (20) seconds. TARVIX_SANITIZE=0 and
# TARVIX_FUZZ_SECONDS=0 leave them out.
if (($# == 0)); then
  if [[ ${TARVIX_SANITIZE:-1} != 0 ]]; then
    bash "$repo/scripts/sanitize.sh" || status=1
  fi
  if [[ ${TARVIX_FUZZ_SECONDS:-20} != 0 ]]; then
    bash "$repo/scripts/fuzz.sh" "${TARVIX_FUZZ_SECONDS:-20}" || status=1
  fi
fi
exit "$status"
