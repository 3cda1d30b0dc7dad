#!/usr/bin/env bash
# The WebDAV adapter beside curl against one Apache mod_dav server on loopback: download and upload
# of a 256 MiB file, and a PROPFIND listing of a folder of 10,000 files. Prints a table of times and
# ratios (adapter / curl). Usage: bench/webdav/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
bash scripts/build.sh "$build" -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF -DCMAKE_BUILD_TYPE=Release
export QM_TEST_STATE
QM_TEST_STATE=$(mktemp -d)
chmod 0755 "$QM_TEST_STATE"   # Apache's workers must reach the served folder
trap 'bash tests/servers/server-webdav.sh stop; rm -rf "$QM_TEST_STATE"' EXIT
bash tests/servers/server-webdav.sh start
"$build/bench/webdav/bench_webdav" "$QM_TEST_STATE/webdav.env"
