#!/usr/bin/env bash
# Builds the SFTP benchmark (optimised, no sanitizers), starts the test sshd on a free loopback
# port, runs the benchmark once and stops the server. Usage: bench/sftp/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QM_BENCH_BUILD_DIR:-build/bench}
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF
export QM_TEST_STATE
QM_TEST_STATE=$(mktemp -d /tmp/qm-sftp-bench-state.XXXXXX)
chmod 0755 "$QM_TEST_STATE"  # the server runs the session as qmtest, which must reach its folder
trap 'tests/servers/server-sshd.sh stop; rm -rf "$QM_TEST_STATE"' EXIT
tests/servers/server-sshd.sh start
"$build/bench/sftp/sftp_bench" "$@"
