#!/usr/bin/env bash
# The file views' benchmarks: the comparison sheet over large texts (offscreen, no server), then the
# browser over a 10,000-file folder and the restore of a 256 MiB version against a private loopback
# sshd and radosgw (tests/servers). Usage: bench/fileviews/run.sh
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
build=${QM_BENCH_BUILD_DIR:-build/bench}

if [ -z "${QM_IN_KEYRING_SESSION:-}" ]; then
  bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=OFF
  QT_QPA_PLATFORM=offscreen "$build/bench/fileviews/fileviews_bench"
  # A private HOME and session keyring for the mounts' secrets.
  exec tests/servers/with-keyring.sh bash "$self" "$@"
fi

export QM_TEST_STATE
QM_TEST_STATE=$(mktemp -d /tmp/qm-fileviews-bench.XXXXXX)
chmod 0755 "$QM_TEST_STATE"  # the sshd session runs as its own user, which must reach its folder
cleanup() {
  tests/servers/server-sshd.sh stop || true
  tests/servers/server-s3.sh stop || true
  rm -rf "$QM_TEST_STATE"
}
trap cleanup EXIT
tests/servers/server-sshd.sh start
tests/servers/server-s3.sh start
QT_QPA_PLATFORM=offscreen "$build/bench/fileviews/fileviews_server_bench"
