#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts a private MariaDB
# and mosquitto on free loopback ports, runs the whole suite with CTest and
# stops the services again by their pids, whatever happens. Exits non-zero
# when anything fails. Arguments go to ctest (e.g. `scripts/test.sh -R Config`)
# and run the suite only. Each phase says on standard error what it is about
# to do, and the last line how long each took.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
services=$repo/scripts/services.sh
jobs=$(nproc)
# TARVIX_BUILD_DIR builds elsewhere than build/, so that builds of different
# configurations or changes can share one checkout.
build=${TARVIX_BUILD_DIR:-$repo/build}
started=$SECONDS

# A full run (no ctest arguments) also runs the suite under AddressSanitizer
# with UBSan and under ThreadSanitizer, against the same services, and every
# fuzzing harness for TARVIX_FUZZ_SECONDS (20) seconds. TARVIX_SANITIZE=0 and
# TARVIX_FUZZ_SECONDS=0 leave them out.
sanitize=0
fuzz_seconds=0
if (($# == 0)); then
  [[ ${TARVIX_SANITIZE:-1} == 0 ]] || sanitize=1
  fuzz_seconds=${TARVIX_FUZZ_SECONDS:-20}
  [[ $fuzz_seconds =~ ^[0-9]+$ ]] ||
    { echo "test: TARVIX_FUZZ_SECONDS must be a number of seconds: $fuzz_seconds" >&2; exit 2; }
  fuzz_seconds=$((10#$fuzz_seconds))
fi

# duration SECONDS: "4 min 7 s".
duration() {
  if (($1 >= 60)); then echo "$(($1 / 60)) min $(($1 % 60)) s"; else echo "$1 s"; fi
}
# A full run's length is kept for the next one's first line.
last_run=$repo/.state/test/last-run-sanitize$sanitize-fuzz$fuzz_seconds
plan="build, suite"
((sanitize)) && plan+=", sanitizers"
((fuzz_seconds > 0)) && plan+=", fuzzing"
if (($# > 0)); then
  echo "test: $plan (ctest $*)" >&2
elif [[ -f $last_run ]]; then
  echo "test: $plan; the last such run here took $(duration "$(<"$last_run")")" >&2
elif ((sanitize && fuzz_seconds > 0)); then
  echo "test: $plan; about 30 min on 2 cores" >&2
else
  echo "test: $plan" >&2
fi

# Everything up front, so that a password asked by sudo comes at the start.
groups=()
((fuzz_seconds > 0)) && groups+=(fuzz)
bash "$repo/scripts/install.sh" "${groups[@]}"

timings=()
# took PHASE SINCE: PHASE took from SINCE (in $SECONDS) until now.
took() {
  timings+=("$1 $(duration $((SECONDS - $2)))")
}
phase_start=$SECONDS
echo "test: building (Release) in $build ..." >&2
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
bash "$repo/scripts/build.sh" test "$build" -j"$jobs"
took build "$phase_start"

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

echo "test: starting MariaDB and mosquitto on free loopback ports ..." >&2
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
failed=()
phase_start=$SECONDS
count=$(ctest --test-dir "$build" -N "$@" 2>/dev/null | sed -n 's/^Total Tests: //p' || true)
echo "test: running the suite (${count:-?} tests, $jobs at a time) ..." >&2
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 180 "$@" ||
  { status=$?; failed+=(suite); }
took suite "$phase_start"

# ---- Sanitizers and fuzzing (scripts/sanitize.sh, scripts/fuzz.sh) ----
if ((sanitize)); then
  phase_start=$SECONDS
  bash "$repo/scripts/sanitize.sh" || { status=1; failed+=(sanitizers); }
  took sanitizers "$phase_start"
fi
if ((fuzz_seconds > 0)); then
  phase_start=$SECONDS
  bash "$repo/scripts/fuzz.sh" "$fuzz_seconds" || { status=1; failed+=(fuzzing); }
  took fuzzing "$phase_start"
fi

# Stopped here rather than at exit, so that the time below includes it.
stop_instance "$state"
trap - EXIT
total=$((SECONDS - started))
summary=$(printf '%s, ' "${timings[@]}")
summary=${summary%, }
if ((status == 0)); then
  echo "test: passed in $(duration "$total") ($summary)" >&2
  (($# > 0)) || echo "$total" >"$last_run"
else
  echo "test: FAILED: ${failed[*]} ($(duration "$total") in all: $summary)" >&2
fi
exit "$status"
