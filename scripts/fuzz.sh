#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) with clang in build-fuzz and runs
# each for SECONDS (default 20), all at once, up to one per core. A crash, a
# hang (one input running over 10 s), a leak, a sanitizer report or a broken
# check fails the run; the input that caused it is kept in
# .state/fuzz/findings/ and its report is printed. Inputs that reach new code
# collect in .state/fuzz/corpus/<name>/, so later runs start from them; the
# seeds in fuzz/corpus/ are only read.
#
#   scripts/fuzz.sh                 # the short run of the test command
#   scripts/fuzz.sh 600             # the long run: ten minutes per harness
#   scripts/fuzz.sh 60 json router  # chosen harnesses only
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-20}
shift || true
[[ $seconds =~ ^[0-9]+$ ]] || { echo "fuzz: SECONDS must be a number: $seconds" >&2; exit 2; }

bash "$repo/scripts/install.sh" fuzz
build=$repo/build-fuzz
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTARVIX_FUZZ=ON -DTARVIX_TESTS=OFF >/dev/null

if (($# > 0)); then
  names=("$@")
else
  names=()
  for source in "$repo"/fuzz/*_fuzz.cc; do
    name=${source##*/}
    names+=("${name%_fuzz.cc}")
  done
fi
echo "fuzz: building ${#names[@]} harnesses with clang in $build ..." >&2
bash "$repo/scripts/build.sh" fuzz "$build" -j"$(nproc)" --target "${names[@]/%/_fuzz}"

state=$repo/.state/fuzz
findings=$state/findings
mkdir -p "$findings"
# Leak checking at exit, and a report rather than a silent exit on UB.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# run NAME: one harness; its exit status goes to .state/fuzz/NAME.status.
run() {
  local name=$1 corpus=$state/corpus/$1 status=0
  mkdir -p "$corpus"
  "$build/fuzz/${name}_fuzz" "$corpus" "$repo/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$name-" >"$state/$name.log" 2>&1 || status=$?
  echo "$status" >"$state/$name.status"
}

at_once=$(nproc)
((at_once <= ${#names[@]})) || at_once=${#names[@]}
rounds=$(((${#names[@]} + at_once - 1) / at_once))
echo "fuzz: running ${#names[@]} harnesses for $seconds s each, $at_once at a time" \
  "(about $((rounds * seconds)) s) ..." >&2
for name in "${names[@]}"; do
  [[ -d $repo/fuzz/corpus/$name ]] || { echo "fuzz: no seeds in fuzz/corpus/$name" >&2; exit 1; }
  rm -f "$state/$name.status"
  while (($(jobs -rp | wc -l) >= at_once)); do wait -n || true; done
  run "$name" &
done
wait

failed=0
for name in "${names[@]}"; do
  if [[ $(cat "$state/$name.status" 2>/dev/null) == 0 ]]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$state/$name.log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz: $name: ${seconds}s, $runs inputs, no findings"
  else
    failed=1
    echo "fuzz: $name: FAILED (log: $state/$name.log)" >&2
    grep -v '^#' "$state/$name.log" | tail -n 60 >&2
  fi
done
exit "$failed"
