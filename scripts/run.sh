#!/usr/bin/env bash
# Installs what Quillmere needs, builds it and starts the application (extra arguments go to it,
# for example --skip-onboarding).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ] && ! dpkg -s cmake qt6-base-dev >/dev/null 2>&1; then
  sudo bash scripts/install-deps.sh
elif [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi
build=${QM_BUILD_DIR:-build/release}
QM_BUILD_TARGETS="quillmere quillmere-fileprovider" \
  bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF
exec "$build/quillmere" "$@"
