#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh BUILD_DIR [extra cmake options...]
# QM_BUILD_TARGETS (space-separated) builds only those targets; QM_JOBS sets the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}; shift
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Checkouts in other folders share one cache: paths below the checkout enter the keys relative to
  # it, the compiler's working folder is left out, and the build's own prefix maps (CMakeLists.txt)
  # keep the checkout's absolute path out of debug information and macros.
  export CCACHE_BASEDIR="$(pwd)"
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
fi
cmake -S . -B "$build" -G Ninja "${launcher[@]}" "$@" >/dev/null
targets=()
for t in ${QM_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "${QM_JOBS:-$(nproc)}" "${targets[@]}"
