#!/usr/bin/env bash
# A quiet `cmake --build` for the run, test, sanitizer and fuzzing commands:
# the compiler's output goes to DIR/build.log and is shown only when the build
# fails (from its first error on); while the build runs, a line a minute says
# how far it has got, so that a long build is never silent.
#
#   build.sh NAME DIR [cmake --build options...]   # NAME prefixes its lines
set -euo pipefail

name=$1 dir=$2
shift 2
log=$dir/build.log
mkdir -p "$dir"
: >"$log"

# The reporter is a child of this script's own; it ends with it.
parent=$$
(
  minutes=0
  while sleep 60 && kill -0 "$parent" 2>/dev/null; do
    minutes=$((minutes + 1))
    done_part=$(grep -o '^\[ *[0-9]*%\]' "$log" | tail -n 1 | tr -dc '0-9' || true)
    echo "$name: still building after $minutes min${done_part:+ ($done_part% done)}" >&2
  done
) &
reporter=$!
trap 'kill "$reporter" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

status=0
cmake --build "$dir" "$@" >"$log" 2>&1 || status=$?
if ((status != 0)); then
  # A parallel build goes on past the first error; that one is what matters.
  excerpt=$(awk 'found || /error:|undefined reference|\*\*\*/ { found = 1; print }' "$log" | head -n 200)
  [[ -n $excerpt ]] || excerpt=$(tail -n 50 "$log")
  echo "$excerpt" >&2
  echo "$name: build failed (full log: $log)" >&2
fi
exit "$status"
