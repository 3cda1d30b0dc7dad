#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time over its corpus.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]; with QM_FUZZ_BUILD_ONLY=1 it only builds them.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
build=${QM_FUZZ_BUILD_DIR:-build/fuzz}
# Only the fuzz targets and what they link are built.
targets=$(for dir in fuzz/*/; do [ -f "$dir/CMakeLists.txt" ] && echo "fuzz_$(basename "$dir")"; done)
QM_BUILD_TARGETS="$targets" CC=clang CXX=clang++ bash scripts/build.sh "$build" -DQM_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
[ -z "${QM_FUZZ_BUILD_ONLY:-}" ] || exit 0
export ASAN_OPTIONS="detect_leaks=1"
export LSAN_OPTIONS="suppressions=$(pwd)/tests/sanitizers/lsan.supp:print_suppressions=0"
failed=0
for dir in fuzz/*/; do
  name=$(basename "$dir")
  bin="$build/fuzz/$name/fuzz_$name"
  [ -x "$bin" ] || continue
  work=$(mktemp -d)
  cp -r "$dir/corpus/." "$work/" 2>/dev/null || true
  echo "fuzz: $name for ${secs}s"
  # A fixed seed keeps the run reproducible: CI explores the same inputs as a developer's run.
  if ! "$bin" -seed=1 -runs="${QM_FUZZ_RUNS:-100000}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=0 "$work" \
       > "$build/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 40 "$build/fuzz-$name.log"; failed=1
  fi
  rm -rf "$work"
done
exit $failed
