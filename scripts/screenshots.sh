#!/usr/bin/env bash
# Renders every window, menu and dialog of the application offscreen to OUTDIR/<name>.png, over a
# temporary home with sample mounts. Usage: scripts/screenshots.sh OUTDIR
# QM_SCREENSHOTS_BIN names an already built quillmere-screenshots (CTest passes its own); otherwise
# the release tree is built first. Each scene has QM_SCENE_TIMEOUT seconds (default 120) to finish; a
# scene that does not is stopped and named, and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?output directory}
mkdir -p "$out"
out=$(cd "$out" && pwd)
bin=${QM_SCREENSHOTS_BIN:-}
if [ -z "$bin" ]; then
  build=${QM_BUILD_DIR:-build/release}
  bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF
  bin="$build/quillmere-screenshots"
fi
limit=${QM_SCENE_TIMEOUT:-120}
# One scene: rendered in a fresh home of its own (its own stores, defaults and keyring-free settings).
render() {
  local name=$1 home status=0 rc=0
  home=$(mktemp -d)
  env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_DATA_HOME="$home/.local/share" \
      XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run" QT_QPA_PLATFORM=offscreen \
      QUILLMERE_FILEPROVIDER_PATH=/bin/false timeout --kill-after=10 "$limit" \
      "$bin" --window "$name" --out "$out/$name.png" || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "screenshots: $name did not finish within $limit seconds" >&2
    status=1
  elif [ "$rc" -ne 0 ]; then
    echo "screenshots: $name failed" >&2
    status=1
  fi
  rm -rf "$home"
  if [ ! -s "$out/$name.png" ]; then
    echo "screenshots: $name.png is missing or empty" >&2
    status=1
  fi
  return $status
}
export -f render
export bin out limit
# Scenes are independent: render them side by side, one per core.
QT_QPA_PLATFORM=offscreen "$bin" --list | xargs -P "$(nproc)" -I{} bash -c 'render "$1"' _ {}
