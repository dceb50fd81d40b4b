#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the threaded tests, and a short
# run of each fuzz target, then the Windows build with its tests under Wine. Ends with one summary
# line and a non-zero exit on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh || { echo "bootstrap failed"; exit 1; }

passed=0
failed=0
failures=()
log_dir=build/test-logs
mkdir -p "$log_dir"
jobs=$(nproc 2>/dev/null || echo 2)

# Each stage's time, printed at the end with the total (docs/building.md says what they were).
test_start=$SECONDS
command -v ccache >/dev/null 2>&1 && ccache -z >/dev/null 2>&1
stage_times=()
stage_start=$SECONDS
stage_done() {
  stage_times+=("$(printf '%-26s %5d s' "$1" $((SECONDS - stage_start)))")
  stage_start=$SECONDS
}

# run_ctest KIND [ctest args]: adds the counts of one ctest run to the totals.
run_ctest() {
  local kind=$1
  shift
  local log=$log_dir/ctest-$kind.log
  # The slowest tests start first, so that none of them is left to run alone at the end: ctest
  # orders by the times of earlier runs, and a fresh build starts from the times in tests/.
  local costs=build/$kind/Testing/Temporary/CTestCostData.txt
  if [[ ! -f $costs ]]; then
    mkdir -p "$(dirname "$costs")"
    cp tests/ctest-costs.txt "$costs"
  fi
  (cd "build/$kind" && ctest --output-on-failure -j"$jobs" "$@") 2>&1 | tee "$log" | grep -E '(Failed|\*\*\*|tests passed|Test #)' | grep -v ' Passed ' || true
  local summary
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -z "$summary" ]]; then
    failures+=("$kind: ctest produced no summary (see $log)")
    failed=$((failed + 1))
    return
  fi
  local bad total
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  [[ $bad -eq 0 ]] || failures+=("$kind: $bad of $total tests failed (see $log)")
}

build_or_fail() {
  local kind=$1
  echo "== build: $kind"
  local status=0
  bash scripts/build.sh "$kind" >"$log_dir/build-$kind.log" 2>&1 || status=$?
  stage_done "build $kind"
  if [[ $status -ne 0 ]]; then
    tail -n 60 "$log_dir/build-$kind.log"
    failures+=("$kind: build failed (see $log_dir/build-$kind.log)")
    failed=$((failed + 1))
    return 1
  fi
}

if build_or_fail release; then echo "== tests: release"; run_ctest release; stage_done "tests release"; fi
if build_or_fail asan; then echo "== tests: asan+ubsan"; run_ctest asan; stage_done "tests asan+ubsan"; fi
# The ThreadSanitizer build holds only the threaded tests.
if build_or_fail tsan; then echo "== tests: tsan (threaded)"; run_ctest tsan; stage_done "tests tsan"; fi
if build_or_fail fuzz; then
  fuzz_seconds=${OMBREL_FUZZ_SECONDS:-20}
  for fuzzer in build/fuzz/tests/fuzz/*Fuzz; do
    [[ -x "$fuzzer" ]] || continue
    name=$(basename "$fuzzer")
    echo "== fuzz: $name (${fuzz_seconds}s)"
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=tests/fuzz/seeds/$name
    [[ -d $seeds ]] || seeds=""
    if "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
         -artifact_prefix="$log_dir/$name-" "$corpus" $seeds >"$log_dir/fuzz-$name.log" 2>&1; then
      passed=$((passed + 1))
    else
      tail -n 40 "$log_dir/fuzz-$name.log"
      failures+=("fuzz $name found a fault (see $log_dir/fuzz-$name.log)")
      failed=$((failed + 1))
    fi
  done
  stage_done "fuzz runs"
fi

# The Windows build, cross-built with MinGW-w64; its unit tests and smoke test run under Wine.
if build_or_fail windows; then
  echo "== tests: windows (Wine)"
  bash scripts/windows-tests.sh >"$log_dir/windows-tests.log" 2>&1
  grep -E '^(ok|FAILED): ' "$log_dir/windows-tests.log" | grep -v '^ok: ' || true
  ok=$(grep -c '^ok: ' "$log_dir/windows-tests.log" || true)
  bad=$(grep -c '^FAILED: ' "$log_dir/windows-tests.log" || true)
  passed=$((passed + ok))
  failed=$((failed + bad))
  [[ $bad -eq 0 ]] || failures+=("windows: $bad checks failed (see $log_dir/windows-tests.log)")
  if ! grep -q '^Windows tests: all passed' "$log_dir/windows-tests.log" && [[ $bad -eq 0 ]]; then
    failures+=("windows: the Wine run did not finish (see $log_dir/windows-tests.log)")
    failed=$((failed + 1))
  fi
  stage_done "tests windows (Wine)"
fi

echo
echo "Time by stage:"
for t in "${stage_times[@]}"; do echo "  $t"; done
printf '  %-26s %5d s\n' "total" $((SECONDS - test_start))
command -v ccache >/dev/null 2>&1 && echo "  compiler cache: $(ccache -s 2>/dev/null | grep -m1 -E '^ *Hits:' | sed -E 's/^ *//')"
for f in "${failures[@]}"; do echo "FAILED: $f"; done
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
