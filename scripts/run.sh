#!/usr/bin/env bash
# Installs what Quillmere needs, builds it and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ] && ! dpkg -s cmake >/dev/null 2>&1; then
  sudo bash scripts/install-deps.sh
elif [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi
build=${QM_BUILD_DIR:-build/release}
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF
if [ -x "$build/quillmere" ]; then
  exec "$build/quillmere" "$@"
fi
echo "Built the core libraries and the extension into $build."
echo "The desktop application is not part of this build yet; registered mounts are served by"
echo "$build/quillmere-fileprovider when it exists."
