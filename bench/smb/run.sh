#!/usr/bin/env bash
# Builds the SMB benchmark in an optimised tree, starts a private smbd on loopback, runs the
# benchmark against it and stops the server. Needs root (smbd) and smbclient.
# Usage: bench/smb/run.sh [BUILD_DIR]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF
export QM_TEST_STATE
QM_TEST_STATE=$(mktemp -d /tmp/qm-bench-smb.XXXXXX)
chmod 755 "$QM_TEST_STATE"
trap 'tests/servers/server-smb.sh stop; rm -rf "$QM_TEST_STATE"' EXIT
tests/servers/server-smb.sh start
"$build/bench/smb/bench_smb" "$QM_TEST_STATE"
