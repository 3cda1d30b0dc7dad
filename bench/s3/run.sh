#!/usr/bin/env bash
# Builds the S3 benchmark, starts a private radosgw (tests/servers/server-s3.sh) with room for the
# transfers, runs the benchmark against it side by side with curl --aws-sigv4, and stops it.
# Usage: bench/s3/run.sh [REPETITIONS, default 5]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QM_BENCH_BUILD_DIR:-build/bench}
bash scripts/build.sh "$build" -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF -DCMAKE_BUILD_TYPE=Release
export QM_TEST_STATE
QM_TEST_STATE=$(mktemp -d /tmp/qm-bench-s3.XXXXXX)
export QM_S3_MEMSTORE_BYTES=$((4 << 30))
cleanup() { bash tests/servers/server-s3.sh stop || true; rm -rf "$QM_TEST_STATE"; }
trap cleanup EXIT
bash tests/servers/server-s3.sh start
"$build/bench/s3/bench_s3" "$QM_TEST_STATE/s3.env" "${1:-5}"
