#!/usr/bin/env bash
# The one test command: installs what the tests need, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, starts the real servers through CTest fixtures and runs every test.
# Extra arguments go to ctest (for example -R Mount).
set -euo pipefail
cd "$(dirname "$0")/.."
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

build=${QM_BUILD_DIR:-build/asan}
bash scripts/build.sh "$build" -DQM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase_done build

here=$(pwd)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$here/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="suppressions=$here/tests/sanitizers/ubsan.supp:print_stacktrace=1:halt_on_error=1"
log=$(mktemp)
set +e
# Most test programs wait on the servers far more than they compute: at least four run at once.
jobs=$(nproc); [ "$jobs" -ge 4 ] || jobs=4
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@") 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
phase_done tests

# libFuzzer targets: a short bounded run of each over its kept corpus.
if [ $status -eq 0 ] && [ $# -eq 0 ] && [ -d fuzz ] && ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
  bash scripts/fuzz.sh "${QM_FUZZ_SECONDS:-20}" || status=$?
  phase_done fuzz
fi
# The programs as scripts/run.sh builds them (optimised, without sanitizers). They load libcurl and
# libsmbclient on first use through forwarding entry points, so only this link shows an entry point
# that lacks its forwarder. Only the two programs are built (scripts/run.sh builds the same tree).
if [ $status -eq 0 ] && [ $# -eq 0 ]; then
  QM_BUILD_TARGETS="quillmere quillmere-fileprovider" \
    bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF || status=$?
  phase_done release
fi
echo "Wall time per phase:"
printf '  %s\n' "${phases[@]}"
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
