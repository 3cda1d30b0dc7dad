#!/usr/bin/env bash
# Builds the mounts window benchmark (optimised, no sanitizers) and runs it offscreen over a scratch
# home. Usage: bench/ui/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QM_BENCH_BUILD_DIR:-build/bench}
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=OFF
home=$(mktemp -d /tmp/qm-ui-bench.XXXXXX)
trap 'rm -rf "$home"' EXIT
env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_RUNTIME_DIR="$home/run" QT_QPA_PLATFORM=offscreen "$build/bench/ui/ui_bench" "$@"
