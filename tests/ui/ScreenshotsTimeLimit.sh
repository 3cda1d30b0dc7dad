#!/usr/bin/env bash
# scripts/screenshots.sh with a stand-in program: a scene that never ends is stopped at the time limit
# and named, the other scenes still render, and the script fails. Usage: ScreenshotsTimeLimit.sh SOURCE_DIR
set -uo pipefail
source_dir=${1:?source directory}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/shots" <<'STANDIN'
#!/usr/bin/env bash
case "$*" in
  *--list*) printf 'quick\nstuck\n' ;;
  *"--window quick"*) printf 'png' > "${@: -1}" ;;
  *"--window stuck"*) exec sleep 600 ;;
esac
STANDIN
chmod +x "$work/shots"
QM_SCREENSHOTS_BIN="$work/shots" QM_SCENE_TIMEOUT=2 bash "$source_dir/scripts/screenshots.sh" "$work/out" 2> "$work/err"
rc=$?
fail() { echo "FAIL: $*"; cat "$work/err"; exit 1; }
[ "$rc" -ne 0 ] || fail "the script succeeded although a scene did not finish"
grep -q "screenshots: stuck did not finish within 2 seconds" "$work/err" || fail "the stuck scene is not named"
grep -q "quick" "$work/err" && fail "the quick scene was reported"
[ -s "$work/out/quick.png" ] || fail "the quick scene did not render"
echo "ok"
