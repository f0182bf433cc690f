#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal build and a build with
# AddressSanitizer and UndefinedBehaviorSanitizer. Any failed test, and any
# sanitizer report from a test or from a server the tests started, fails
# the run. Ends with one line "N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${MORVANTA_JOBS:-2}
bash "$root/scripts/install-deps.sh" g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev || exit 1

mkdir -p "$root/build"
passed=0
failed=0
status=0

count_results() {  # reads ctest's summary line from a log
  local log=$1 total fails
  local summary
  summary=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    failed=$((failed + 1))
    return
  fi
  fails=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
}

run_suite() {  # name, extra cmake arguments...
  local name=$1
  shift
  local dir="$root/build/$name"
  echo "=== $name build"
  if ! cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"
    status=1
    failed=$((failed + 1))
    return
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    status=1
    failed=$((failed + 1))
    return
  fi
  echo "=== $name tests"
  local reports="$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0:strict_string_checks=1" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee "$dir.ctest.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  count_results "$dir.ctest.log"
  if compgen -G "$reports/*" >/dev/null; then
    echo "=== sanitizer reports in $name:"
    cat "$reports"/*
    status=1
    failed=$((failed + 1))
  fi
}

# The normal build leaves out the benchmarks' figures but builds them, so they cannot rot.
run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANTA_SANITIZE=OFF
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DMORVANTA_SANITIZE=ON -DMORVANTA_BENCHMARKS=OFF

echo "$passed passed, $failed failed"
exit $status
