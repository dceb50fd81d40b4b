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

# run_ctest KIND [ctest args]: adds the counts of one ctest run to the totals.
run_ctest() {
  local kind=$1
  shift
  local log=$log_dir/ctest-$kind.log
  (cd "build/$kind" && ctest --output-on-failure -j2 "$@") 2>&1 | tee "$log" | grep -E '(Failed|\*\*\*|tests passed|Test #)' | grep -v ' Passed ' || true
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
  if ! bash scripts/build.sh "$kind" >"$log_dir/build-$kind.log" 2>&1; then
    tail -n 60 "$log_dir/build-$kind.log"
    failures+=("$kind: build failed (see $log_dir/build-$kind.log)")
    failed=$((failed + 1))
    return 1
  fi
}

if build_or_fail release; then echo "== tests: release"; run_ctest release; fi
if build_or_fail asan; then echo "== tests: asan+ubsan"; run_ctest asan; fi
# The ThreadSanitizer build holds only the threaded tests.
if build_or_fail tsan; then echo "== tests: tsan (threaded)"; run_ctest tsan; fi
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
fi

echo
for f in "${failures[@]}"; do echo "FAILED: $f"; done
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
