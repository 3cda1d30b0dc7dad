#!/usr/bin/env bash
# Checks that the C++ lines a change adds follow .clang-format; lines the change leaves alone are not
# looked at. The change is everything since a base commit, uncommitted edits and new files included:
#   QM_FORMAT_BASE if set, else the merge-base with origin/main if there is one, else HEAD~1.
# Without the history to find the base (no git checkout, a shallow clone, a single commit) it says so
# and passes. Prints the changes clang-format would make and exits 1 when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."

skip() {
  echo "check-format: $1; the format check is skipped"
  exit 0
}

if ! command -v clang-format >/dev/null 2>&1 || ! command -v clang-format-diff >/dev/null 2>&1; then
  echo "check-format: clang-format and clang-format-diff are needed (scripts/install-deps.sh installs them)" >&2
  exit 1
fi
# Only this project's own history counts, not that of a checkout it may have been copied into.
[ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ] || skip "not a git checkout"

if [ -n "${QM_FORMAT_BASE:-}" ]; then
  if ! base=$(git rev-parse --verify --quiet "${QM_FORMAT_BASE}^{commit}"); then
    echo "check-format: QM_FORMAT_BASE=$QM_FORMAT_BASE names no commit" >&2
    exit 1
  fi
  what="QM_FORMAT_BASE ($QM_FORMAT_BASE)"
else
  [ "$(git rev-parse --is-shallow-repository)" != true ] || skip "shallow clone, its history is cut"
  if git rev-parse --verify --quiet origin/main >/dev/null && base=$(git merge-base HEAD origin/main 2>/dev/null); then
    what="the merge-base with origin/main"
  elif base=$(git rev-parse --verify --quiet 'HEAD~1^{commit}'); then
    what="HEAD~1"
  else
    skip "no commit before HEAD to compare with"
  fi
fi

# Added lines only (-U0), of files still present; new files git does not track yet count whole.
diff=$(
  git diff -U0 --no-color --no-ext-diff --diff-filter=d "$base" -- '*.cpp' '*.hpp'
  git ls-files --others --exclude-standard -z -- '*.cpp' '*.hpp' | while IFS= read -r -d '' f; do
    git diff --no-index -U0 --no-color -- /dev/null "$f" || true
  done
)
fixes=""
if [ -n "$diff" ]; then
  fixes=$(clang-format-diff -p1 -style=file -binary "$(command -v clang-format)" <<<"$diff")
fi
short=$(git rev-parse --short "$base")
if [ -n "$fixes" ]; then
  printf '%s\n' "$fixes"
  echo "check-format: lines added since $what ($short) differ from .clang-format; the changes above fix them"
  echo "  (to apply: git diff -U0 $short -- '*.cpp' '*.hpp' | clang-format-diff -p1 -style=file -i)"
  exit 1
fi
echo "check-format: the lines added since $what ($short) follow .clang-format"
