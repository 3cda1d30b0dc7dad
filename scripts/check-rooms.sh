#!/usr/bin/env bash
# The application's sources sit in rooms (QuillmereUI/<room>/), ordered from the bottom up by
# QM_UI_ROOMS in QuillmereUI/CMakeLists.txt, and their tests sit in the same rooms (tests/ui/<room>/).
# A room includes only from itself and the rooms below it: this lists every include, in the sources
# or the tests, that reaches a higher room and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
read -r -a rooms < <(sed -nE 's/^[[:space:]]*set\(QM_UI_ROOMS[[:space:]]+([^)]*)\).*/\1/p' QuillmereUI/CMakeLists.txt)
if [ ${#rooms[@]} -eq 0 ]; then
  echo "check-rooms: no QM_UI_ROOMS in QuillmereUI/CMakeLists.txt" >&2
  exit 2
fi
declare -A rank
for i in "${!rooms[@]}"; do rank[${rooms[$i]}]=$i; done
found=0
for room in "${rooms[@]}"; do
  dirs=()
  for dir in "QuillmereUI/$room" "tests/ui/$room"; do [ -d "$dir" ] && dirs+=("$dir"); done
  [ ${#dirs[@]} -gt 0 ] || continue
  while IFS=: read -r file line text; do
    # "QuillmereUI/<room>/…" in the sources and tests, "ui/<room>/…" for a room's test support.
    target=$(sed -nE 's@^[[:space:]]*#[[:space:]]*include[[:space:]]+"(QuillmereUI|ui)/([^/"]+)/.*@\2@p' <<<"$text")
    [ -n "$target" ] && [ -n "${rank[$target]:-}" ] || continue
    if [ "${rank[$target]}" -gt "${rank[$room]}" ]; then
      echo "$file:$line: $room includes from $target, a higher room: ${text#"${text%%[![:space:]]*}"}"
      found=1
    fi
  done < <(grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"(QuillmereUI|ui)/' "${dirs[@]}" || true)
done
if [ $found -ne 0 ]; then
  echo "check-rooms: a room includes only from itself and the rooms below it (${rooms[*]})" >&2
  exit 1
fi
