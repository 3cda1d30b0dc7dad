#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, so keychain code
# talks to a real Secret Service without touching the user's own keyring.
set -euo pipefail
if [ -z "${QM_IN_KEYRING_SESSION:-}" ]; then
  scratch=$(mktemp -d /tmp/qm-keyring.XXXXXX)
  mkdir -p "$scratch/home" "$scratch/run"; chmod 700 "$scratch/run"
  trap 'rm -rf "$scratch"' EXIT
  status=0
  HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/home/.local/share" \
    QM_IN_KEYRING_SESSION=1 dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi
printf '%s' 'qm-keyring-unlock' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
gkd=$!
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.05
done
status=0
"$@" || status=$?
kill $gkd 2>/dev/null || true
wait $gkd 2>/dev/null || true
exit $status
