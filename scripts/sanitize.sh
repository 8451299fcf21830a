#!/usr/bin/env bash
# Builds the server and its tests with sanitizers (g++) and runs them with
# CTest: build-asan with AddressSanitizer and UndefinedBehaviorSanitizer (the
# whole suite), build-tsan with ThreadSanitizer (every test but the long
# load test, which is run under AddressSanitizer only). Any report fails the
# test it happens in: errors abort the process at once, and a leak or a race
# makes it exit non-zero at its end.
#
# The tests reach MariaDB and mosquitto through the TARVIX_TEST_* variables,
# so run it from the test command (`scripts/test.sh` calls it); started on
# its own, the tests that need a service skip.
#
#   scripts/sanitize.sh [asan] [tsan]   # both when none is named
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
kinds=("$@")
((${#kinds[@]} > 0)) || kinds=(asan tsan)

# The server under test inherits these only where a test passes them on;
# errors stop it anyway, since recovery is compiled out.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1

status=0
for kind in "${kinds[@]}"; do
  case $kind in
    asan)
      label="AddressSanitizer and UBSan"
      flags="-fsanitize=address,undefined -fno-sanitize-recover=all"
      select=()
      ;;
    tsan) label=ThreadSanitizer; flags="-fsanitize=thread"; select=(-LE long) ;;
    *) echo "sanitize: unknown kind '$kind' (asan or tsan)" >&2; exit 2 ;;
  esac
  build=$repo/build-$kind
  echo "sanitize: building with $label in $build ..." >&2
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-O1 -fno-omit-frame-pointer $flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  if ! bash "$repo/scripts/build.sh" sanitize "$build" -j"$jobs"; then
    status=1
    continue
  fi
  count=$(ctest --test-dir "$build" -N "${select[@]}" 2>/dev/null | sed -n 's/^Total Tests: //p' || true)
  echo "sanitize: running the suite (${count:-?} tests) under $label ..." >&2
  ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 "${select[@]}" ||
    status=1
done
exit "$status"
