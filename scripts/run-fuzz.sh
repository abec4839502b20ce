#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for FUZZ_SECONDS seconds each (default 60), one at a time
# in a single process (one job, one worker: a crash ends the target and its exit code says so),
# starting from its seed corpus and its saved regression inputs. New inputs go to
# build/fuzz/corpus/<target> (kept between runs, never into the source tree); a crash leaves its
# input in build/fuzz/artifacts/<target>/ and fails the run once every target has had its turn.
# FUZZ_TARGETS restricts the run to some targets; FUZZ_RSS_MB is the memory limit (default 2048);
# FUZZ_RUNS, when set, also ends a target after that many executions (a long run: FUZZ_SECONDS=3600
# FUZZ_RUNS=10000000 stops at whichever comes first); FUZZ_TIMEOUT is the seconds one input may take
# before it counts as a hang (default 20).
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
rss=${FUZZ_RSS_MB:-2048}
timeout=${FUZZ_TIMEOUT:-20}
runs=()
[[ -n ${FUZZ_RUNS:-} ]] && runs=(-runs="$FUZZ_RUNS")
targets=${FUZZ_TARGETS:-load_png load_jpeg load_tiff load_gif load_bmp load_kxi params region model}
build=${FUZZ_BUILD:-build/fuzz}
passed=0
failed=0
for t in $targets; do
  program=$build/tests/fuzz/fuzz_$t
  if [[ ! -x $program ]]; then
    echo "fuzz: $program is missing (make fuzz builds it)" >&2
    failed=$((failed + 1))
    continue
  fi
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/logs"
  log=$build/logs/$t.log
  seeds=(tests/fuzz/corpus/$t)
  [[ -d tests/fuzz/regressions/$t ]] && seeds+=(tests/fuzz/regressions/$t)
  echo "== fuzz $t for ${seconds}s"
  # Exit codes above 0 are findings: crashes, leaks, timeouts, memory past the limit.
  "$program" -max_total_time="$seconds" "${runs[@]}" -rss_limit_mb="$rss" -malloc_limit_mb="$rss" -timeout="$timeout" \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
    "$build/corpus/$t" "${seeds[@]}" >"$log" 2>&1
  status=$?
  summary=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 | sed -E 's/^#[0-9]+[[:space:]]+DONE[[:space:]]+//')
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  # The last status line: its coverage and features (the DONE line has them only when the
  # target ran to its time or count).
  [[ -z "$summary" ]] && summary=$(grep -E '^#[0-9]+' "$log" | grep -oE 'cov: [0-9]+ ft: [0-9]+' | tail -1)
  echo "   execs ${execs:-?}  exec/s ${speed:-?}  ${summary:-no final stats}"
  if [[ $status -ne 0 ]]; then
    echo "fuzz: $t FAILED (exit $status); its log follows, the input is in $build/artifacts/$t/" >&2
    grep -E -A40 'ERROR: |runtime error|==[0-9]+==' "$log" | head -80 >&2
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
