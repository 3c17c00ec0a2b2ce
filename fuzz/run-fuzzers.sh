#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build for a bounded time each and
# fails when any of them reports a finding (crash, sanitizer report, broken
# invariant, hang, leak or memory blow-up).
#
#   fuzz/run-fuzzers.sh <build dir> <seconds per target> [target...]
#
# Inputs found along the way are kept in <build dir>/fuzz-corpus/<target>
# (outside the repository) so later runs start from them; a finding's input
# is written to <build dir>/fuzz-artifacts/<target>/. fuzz/dict/<target>.dict,
# when present, gives the target's words to libFuzzer.
set -euo pipefail

build=${1:?build dir}
seconds=${2:?seconds per target}
shift 2
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
timeout_s=${FUZZ_TIMEOUT:-10}
rss_mb=${FUZZ_RSS_MB:-2560}
here="$(cd "$(dirname "$0")" && pwd)"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for bin in "$build"/fuzz/*_fuzzer; do
    [ -x "$bin" ] && targets+=("$(basename "$bin")")
  done
fi
if [ "${#targets[@]}" -eq 0 ]; then
  echo "run-fuzzers: no fuzz programs under $build/fuzz" >&2
  exit 1
fi

failed=()
summary=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  work="$build/fuzz-corpus/$t"
  art="$build/fuzz-artifacts/$t"
  log="$build/fuzz-logs/$t.log"
  mkdir -p "$work" "$art" "$(dirname "$log")"
  seeds="$here/corpus/$t"
  dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  extra=()
  [ -f "$here/dict/$t.dict" ] && extra+=(-dict="$here/dict/$t.dict")
  echo "== $t: ${seconds}s"
  set +e
  "$bin" -max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb="$rss_mb" \
    -print_final_stats=1 -artifact_prefix="$art/" "${extra[@]}" "${dirs[@]}" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    failed+=("$t")
    summary+=("$(printf '%-18s FINDING (exit %s) runs=%s exec/s=%s' "$t" "$rc" "${runs:-?}" "${speed:-?}")")
    grep -E "invariant broken|ERROR:|SUMMARY:|runtime error|Test unit written|^  " "$log" | head -20 >&2 || true
    echo "   full log: $log; replay a finding with: $bin <input>" >&2
  else
    summary+=("$(printf '%-18s ok runs=%s exec/s=%s' "$t" "${runs:-?}" "${speed:-?}")")
  fi
done

echo
printf '%s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "run-fuzzers: findings in ${failed[*]} (inputs under $build/fuzz-artifacts/)" >&2
  exit 1
fi
