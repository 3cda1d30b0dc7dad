#!/usr/bin/env bash
# The one test command: installs what the tests need, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, starts the real servers through CTest fixtures and runs every test.
# Extra arguments go to ctest (for example -R Mount).
set -euo pipefail
cd "$(dirname "$0")/.."
# The application's rooms include only downwards: checked first, as it takes no time.
bash scripts/check-rooms.sh
if [ "$(id -u)" -ne 0 ]; then
  # The test servers (smbd, sshd, Apache, radosgw) and FUSE mounts need root.
  exec sudo -E bash "$0" "$@"
fi
# Wall time of each phase, printed at the end.
phases=()
phase_start=$SECONDS
phase_done() {
  local took=$((SECONDS - phase_start))
  phases+=("$(printf '%-8s %4dm%02ds' "$1" $((took / 60)) $((took % 60)))")
  phase_start=$SECONDS
}

bash scripts/install-deps.sh
phase_done install

# The format of the lines the change adds: reported here and again at the end, where it fails the
# run; the build and the tests go on either way.
format_log=$(mktemp)
format_status=0
bash scripts/check-format.sh 2>&1 | tee "$format_log" || format_status=${PIPESTATUS[0]}

build=${QM_BUILD_DIR:-build/asan}
bash scripts/build.sh "$build" -DQM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase_done build

here=$(pwd)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$here/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="suppressions=$here/tests/sanitizers/ubsan.supp:print_stacktrace=1:halt_on_error=1"
log=$(mktemp)
# The release programs and the fuzz targets compile while the tests run: the tests mostly wait on the
# servers, and these compiles, at the lowest priority, take only what the tests leave.
side_log=$(mktemp)
side_status=$(mktemp)
side_pid=
side_start=$SECONDS
if [ $# -eq 0 ]; then
  (
    rc=0
    # The programs as scripts/run.sh builds them (optimised, without sanitizers). They load libcurl and
    # libsmbclient on first use through forwarding entry points, so only this link shows an entry point
    # that lacks its forwarder. Only the two programs are built (scripts/run.sh builds the same tree).
    QM_BUILD_TARGETS="quillmere quillmere-fileprovider" nice -n 19 \
      bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF || rc=$?
    if [ -d fuzz ] && ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
      QM_FUZZ_BUILD_ONLY=1 nice -n 19 bash scripts/fuzz.sh || rc=$?
    fi
    echo "$rc" >"$side_status"
  ) >"$side_log" 2>&1 &
  side_pid=$!
fi
set +e
# Most test programs wait on the servers far more than they compute: at least four run at once.
jobs=$(nproc); [ "$jobs" -ge 4 ] || jobs=4
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@") 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
phase_done tests

if [ -n "$side_pid" ]; then
  wait "$side_pid" || true
  side_took=$((SECONDS - side_start))
  phase_done "builds"
  if [ "$(cat "$side_status")" != 0 ]; then
    echo "The release or fuzz build failed:"
    tail -n 60 "$side_log"
    [ $status -ne 0 ] || status=1
  fi
fi
rm -f "$side_log" "$side_status"
# libFuzzer targets: a short bounded run of each over its kept corpus.
if [ $status -eq 0 ] && [ $# -eq 0 ] && [ -d fuzz ] && ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
  bash scripts/fuzz.sh "${QM_FUZZ_SECONDS:-20}" || status=$?
  phase_done fuzz
fi
if [ "$format_status" -ne 0 ]; then
  echo "The format check failed:"
  cat "$format_log"
  [ $status -ne 0 ] || status=1
fi
rm -f "$format_log"
echo "Wall time per phase:"
printf '  %s\n' "${phases[@]}"
if [ -n "$side_pid" ]; then
  printf '  (the release and fuzz builds took %dm%02ds beside the tests; "builds" is what was left after them)\n' \
    $((side_took / 60)) $((side_took % 60))
fi
printf '  %-8s %4dm%02ds\n' total $((SECONDS / 60)) $((SECONDS % 60))
# One closing line for whoever reads the end of the output: the test programs' count.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
rm -f "$log"
if [ -n "$summary" ]; then
  failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
  echo "ctest: $((total - failed)) passed, $failed failed"
fi
exit $status
