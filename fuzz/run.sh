#!/usr/bin/env bash
# Runs the fuzzers of build-fuzz for a fixed time each and prints how many
# inputs each one executed. A crash, a sanitizer report or a broken invariant
# stops the run with a non-zero status and leaves the input in build-fuzz/.
#
#   fuzz/run.sh [SECONDS] [TARGET...]     TARGET: address, init_file, reply
#
# Each fuzzer starts from its committed seeds (fuzz/corpus/TARGET) and keeps
# what it finds in build-fuzz/corpus/TARGET, so later runs go on from there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${TAVRO_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-25}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/tavro_*_fuzz; do
    [ -x "$exe" ] || continue
    name=${exe##*/tavro_}
    targets+=("${name%_fuzz}")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzzers in $build/fuzz: build them with 'make fuzz'" >&2
  exit 1
fi

failed=0
for target in "${targets[@]}"; do
  exe=$build/fuzz/tavro_${target}_fuzz
  corpus=$build/corpus/$target
  mkdir -p "$corpus" "$build/crashes/$target"
  log=$build/fuzz-$target.log
  started=$(date +%s)
  set +e
  (cd "$build/crashes/$target" &&
   ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} "$exe" -max_total_time="$seconds" -print_final_stats=1 \
     -timeout=10 -rss_limit_mb=2048 ${TAVRO_FUZZ_ARGS:-} "$corpus" "$here/corpus/$target") >"$log" 2>&1
  status=$?
  set -e
  elapsed=$(( $(date +%s) - started ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ $status -eq 0 ]; then
    echo "fuzz $target: ${runs:-?} executions in ${elapsed} s (${speed:-?}/s), no crash"
  else
    echo "fuzz $target: FAILED (status $status), see $log and $build/crashes/$target" >&2
    tail -40 "$log" >&2
    failed=1
  fi
done
exit $failed
