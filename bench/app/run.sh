#!/usr/bin/env bash
# Launch to first window and idle memory of the application with 20 registered mounts, beside a
# bare Qt Widgets window, in one run (alternating launches, medians). Prints the ratios against the
# goals: at most 1.5 times the bare window's launch time and at most 30 MiB more memory.
# Usage: bench/app/run.sh [launches]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QM_BENCH_BUILD_DIR:-build/bench}
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=OFF
bin="$build/bench/app/app_launch_bench"
home=$(mktemp -d /tmp/qm-app-bench.XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
# Registered, not served: the launch is the application's own work, not twenty FUSE mounts.
export QUILLMERE_FILEPROVIDER_PATH=/bin/false
"$bin" --register 20 2>/dev/null
# A desktop session has a session bus; without one every D-Bus client would try to start its own.
session=()
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then session=(dbus-run-session --); fi
"${session[@]}" python3 - "$bin" "${1:-7}" <<'PY'
import statistics, subprocess, sys, time
binary, runs = sys.argv[1], int(sys.argv[2])
def launch(mode):
    start = time.monotonic()
    p = subprocess.Popen(["timeout", "60", binary, mode], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    shown = rss = None
    for line in p.stdout:
        if line.startswith("shown") and shown is None:
            shown = time.monotonic() - start
        elif line.startswith("rss"):
            rss = int(line.split()[1])
    p.wait()
    return shown, rss
res = {"--bare": [], "--app": []}
for _ in range(runs):
    for mode in ("--bare", "--app"):
        res[mode].append(launch(mode))
def med(mode, i):
    return statistics.median(r[i] for r in res[mode])
bt, at = med("--bare", 0), med("--app", 0)
bm, am = med("--bare", 1), med("--app", 1)
print(f"launch to first window: bare {bt*1000:.0f} ms, quillmere {at*1000:.0f} ms, ratio {at/bt:.2f} (goal <= 1.5)")
print(f"idle memory: bare {bm/1024:.1f} MiB, quillmere {am/1024:.1f} MiB, extra {(am-bm)/1024:.1f} MiB (goal <= 30)")
PY
