#!/usr/bin/env bash
# Builds and runs every test: the normal build, the 32-bit (-m32) build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer build,
# and a short run of the API fuzzer (clang's libFuzzer with ASan + UBSan).
# Usage: scripts/test.sh [normal|m32|asan|tsan|fuzz]...   (default: all five)
# Environment: FUZZ_SECONDS (default 60) for the fuzz run; STRESS_SECONDS (default 3, and
# 10 in the ThreadSanitizer configuration) for each thread-stress program and mode.
# Prints one line per configuration and test group, the full output of every
# failing test, the reason of every skipped one, and a closing
# "N passed, N failed, N skipped" line; exits non-zero on any failure.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh" || exit 1
jobs=$(nproc 2>/dev/null || echo 2)
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(normal m32 asan tsan fuzz)
stress_seconds=${STRESS_SECONDS:-3}
tsan_stress_seconds=${STRESS_SECONDS:-10}
fuzz_seconds=${FUZZ_SECONDS:-60}

total_passed=0 total_failed=0 total_skipped=0

# One result line: configuration, group, counts.
report() {
  printf '%-7s %-10s %s\n' "$1" "$2" "$3"
}

# Configures and builds one configuration quietly; on failure prints the build's own
# output. Arguments: configuration, build directory, CMake arguments...
build() {
  local config=$1 dir=$2
  shift 2
  local log="$top/$dir/build.log"
  mkdir -p "$top/$dir"
  if ! { cmake -S "$top" -B "$top/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
         cmake --build "$top/$dir" -j "$jobs" ${build_target:+--target "$build_target"}; } \
       >"$log" 2>&1; then
    report "$config" build "failed"
    grep -E -B2 -A12 'error|Error|ERROR' "$log" | head -200
    total_failed=$((total_failed + 1))
    return 1
  fi
}

# Runs ctest in a build directory and summarises it from ctest's own result lines and
# its log of every test's output.
run_ctest() {
  local config=$1 dir=$2 out="$top/$2/ctest.out" lastlog="$top/$2/Testing/Temporary/LastTest.log"
  rm -f "$lastlog"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp \
    ctest --test-dir "$top/$dir" -j "$jobs" --timeout 300 >"$out" 2>&1
  # Result lines: "  12/207 Test  #12: host.Version.Print .....***Not Run (Disabled)   0.00 sec".
  local results
  results=$(sed -n -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: (.*[^ ]) \.+ *(\*\*\*)?([A-Z].*[^ ]) +[0-9.]+ sec$/\1\t\3/p' "$out")
  if [ -z "$results" ]; then
    report "$config" ctest "failed: no test ran"
    cat "$out"
    total_failed=$((total_failed + 1))
    return
  fi
  # Per group (the name before the first dot): passed, failed and skipped counts.
  while IFS=$'\t' read -r group passed failed skipped; do
    local line="$passed passed"
    [ "$failed" -gt 0 ] && line+=", $failed failed"
    [ "$skipped" -gt 0 ] && line+=", $skipped skipped"
    report "$config" "$group.*" "$line"
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    total_skipped=$((total_skipped + skipped))
  done < <(awk -F'\t' '
    { split($1, part, "."); g = part[1]
      if (!(g in seen)) { seen[g] = 1; order[n++] = g; p[g] = f[g] = s[g] = 0 }
      if ($2 == "Passed") p[g]++
      else if ($2 ~ /^(Skipped|Not Run \(Disabled\))$/) s[g]++
      else f[g]++ }
    END { for (i = 0; i < n; i++) printf "%s\t%d\t%d\t%d\n", order[i], p[order[i]], f[order[i]], s[order[i]] }
  ' <<<"$results" | sort)

  # Skipped tests with their reason: gtest prints "file:line: Skipped" and the message.
  local name status
  while IFS=$'\t' read -r name status; do
    local why
    if [ "$status" = "Not Run (Disabled)" ]; then
      why="disabled (run by hand)"
    else
      why=$(awk -v name="$name" '
        /^[0-9]+\/[0-9]+ Testing: / { t = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", t); inside = (t == name) }
        inside && grab { print; exit }
        inside && /: Skipped$/ { grab = 1 }
      ' "$lastlog")
      [ -n "$why" ] || why="no reason given"
    fi
    echo "  skipped $config $name: $why"
  done < <(grep -E $'\t(Skipped|Not Run \\(Disabled\\))$' <<<"$results")

  # Failures in full: the test's whole output from ctest's log, and its result.
  while IFS=$'\t' read -r name status; do
    echo "---- FAILED $config $name ($status)"
    awk -v name="$name" '
      /^[0-9]+\/[0-9]+ Testing: / { t = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", t); inside = (t == name); out = 0 }
      inside && /^<end of output>$/ { out = 0 }
      inside && out { print }
      inside && /^Output:$/ { out = 1; getline }
    ' "$lastlog"
    echo "---- end of $config $name"
  done < <(grep -v -E $'\t(Passed|Skipped|Not Run \\(Disabled\\))$' <<<"$results")
}

# A short run of the API fuzzer from the seed corpus, kept away from the known faults of
# tests/fuzz/open_finds.txt; new inputs go to a scratch folder, so the repository's
# corpus stays as it is.
run_fuzz() {
  local dir=build-fuzz
  if ! command -v clang++ >/dev/null 2>&1; then
    report fuzz api_fuzz "skipped"
    echo "  skipped fuzz api_fuzz: clang++ not found"
    total_skipped=$((total_skipped + 1))
    return
  fi
  build_target=api_fuzz build fuzz "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DPENDREL_FUZZ=ON -DPENDREL_BENCH=OFF -DPENDREL_TOOLS=OFF || return
  local scratch="$top/$dir/corpus-run" log="$top/$dir/fuzz.log"
  rm -rf "$scratch" && mkdir -p "$scratch"
  rm -f "$top/$dir"/{crash,leak,timeout,oom,slow-unit}-*
  local avoid
  avoid=$(sed -e 's/#.*//' "$top/tests/fuzz/open_finds.txt" | awk 'NF { print $1 }' | paste -sd, -)
  if (cd "$top/$dir" && PENDREL_FUZZ_AVOID="$avoid" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ASAN_OPTIONS=detect_leaks=1 \
        ./bin/api_fuzz -max_total_time="$fuzz_seconds" -timeout=20 -rss_limit_mb=2048 \
          -print_final_stats=1 "$scratch" "$top/tests/fuzz/corpus") >"$log" 2>&1; then
    local runs
    runs=$(sed -n -E 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log" | tail -1)
    report fuzz api_fuzz "1 passed (${fuzz_seconds} s, ${runs:-?} runs, no report${avoid:+; avoiding $avoid})"
    total_passed=$((total_passed + 1))
  else
    report fuzz api_fuzz "1 failed"
    local found
    found=$(cd "$top/$dir" && ls -d crash-* leak-* timeout-* oom-* 2>/dev/null | sed "s|^|$dir/|" | paste -sd' ' -)
    echo "---- FAILED fuzz api_fuzz (reproducer: ${found:-none written})"
    grep -v -E '^#[0-9]+\s+(NEW|REDUCE|pulse|INITED|RELOAD)' "$log" | tail -150
    echo "---- end of fuzz api_fuzz"
    total_failed=$((total_failed + 1))
  fi
}

for config in "${configs[@]}"; do
  build_target=
  export STRESS_SECONDS=$stress_seconds
  case "$config" in
    normal) dir=build;      flags=() ;;
    m32)    dir=build-m32;  flags=(-DPENDREL_M32=ON) ;;
    asan)   dir=build-asan; flags=(-DPENDREL_SANITIZE=ON -DPENDREL_BENCH=OFF) ;;
    tsan)   dir=build-tsan; flags=(-DPENDREL_TSAN=ON -DPENDREL_BENCH=OFF)
            export STRESS_SECONDS=$tsan_stress_seconds ;;
    fuzz)   run_fuzz; continue ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
  build "$config" "$dir" "${flags[@]}" && run_ctest "$config" "$dir"
done

line="$total_passed passed, $total_failed failed"
[ "$total_skipped" -gt 0 ] && line+=", $total_skipped skipped"
echo "$line"
[ "$total_failed" -eq 0 ]
