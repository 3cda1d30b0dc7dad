#!/usr/bin/env bash
# Side by side against one private loopback sshd: quillmere-fileprovider, sshfs and rclone mount
# (full VFS cache). Rows: read a 256 MiB file, write a 256 MiB file (cp, timed through close, and
# until the server holds all of it), ls -l of a folder of 10,000 files, tar -x of 2,000 small files.
# One row on S3 (a private loopback radosgw, tests/servers/server-s3.sh): tar -x of the same 2,000
# small files into a bucket, Quillmere beside rclone mount (full VFS cache). Rows dd256 and dd1g:
# dd bs=1M of 256 MiB and of 1 GiB into a new file, until dd returns and until the server holds it,
# with the serving process's peak memory for each (a streamed write holds a fixed window, whatever
# the size). Row "first": a 1 GiB file not seen before, opened and read through: the time until its
# first byte is there, and until all of it is (checked against the server's copy).
# Row "busy_ls": while 8 files of 1 GiB are read through the mount, ls -l of another folder of 100
# files: the time until it answers (transfers must not hold up the folder). Row "find": find over a
# tree of 200,000 names (200 folders of 1,000 files), with the serving process's resident memory after
# the first 10,000 names and at the end (what the kernel forgets must leave its tables).
# Every row runs on a fresh mount (cold client caches) after a sync, so no earlier row's or the test
# data's write-back to disk runs during it. Prints seconds per tool, the ratio Quillmere / best of
# the others, and each tool's peak resident memory (VmHWM of the serving process and its children);
# rows read_mem, write_mem, dd256_mem and dd1g_mem give that peak over each copy of 256 MiB in or out
# (and of 1 GiB in) on its own.
# Usage:
#   [QM_BENCH_TOOLS="quillmere sshfs rclone"] [QM_BENCH_ROWS="read write dd256 dd1g list untar untar_s3 first busy_ls find"] bench/fileprovider/run.sh
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
build=${QM_BENCH_BUILD_DIR:-build/release}

if [ -z "${QM_IN_KEYRING_SESSION:-}" ]; then
  bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF
  for tool in sshfs rclone fusermount3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
  done
  # A private HOME, group container and session keyring for the Quillmere side.
  exec tests/servers/with-keyring.sh bash "$self" "$@"
fi

export QM_TEST_STATE
QM_TEST_STATE=$(mktemp -d /tmp/qm-fp-bench-state.XXXXXX)
chmod 0755 "$QM_TEST_STATE"  # the server runs the session as qmtest, which must reach its folder
work=$(mktemp -d /tmp/qm-fp-bench-work.XXXXXX)
mnt="$work/mnt"
mkdir -p "$mnt"
server_pid=""
s3_started=""
cleanup() {
  if mountpoint -q "$mnt"; then fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  tests/servers/server-sshd.sh stop || true
  if [ -n "$s3_started" ]; then tests/servers/server-s3.sh stop || true; fi
  rm -rf "$work" "$QM_TEST_STATE"
}
trap cleanup EXIT
tests/servers/server-sshd.sh start
# shellcheck disable=SC1091
source "$QM_TEST_STATE/sshd.env"

MiB=256
FILES=10000
SMALL=2000
ROW_TIMEOUT=${QM_BENCH_ROW_TIMEOUT:-600}

want_row() { [[ " ${QM_BENCH_ROWS:-read write dd256 dd1g list untar untar_s3 first busy_ls find} " == *" $1 "* ]]; }

echo "preparing data in $ROOT ..." >&2
if want_row read || want_row write; then
  head -c $((MiB << 20)) /dev/urandom >"$ROOT/big.bin"
  head -c $((MiB << 20)) /dev/urandom >"$work/upload.bin"
fi
if want_row first; then head -c $((1 << 30)) /dev/urandom >"$ROOT/first.bin"; fi
for size in 256 1024; do
  row=dd$size; [ $size = 1024 ] && row=dd1g
  if want_row $row; then head -c $((size << 20)) /dev/urandom >"$work/$row.bin"; fi
done
mkdir -p "$ROOT/many"
if want_row busy_ls; then
  mkdir -p "$ROOT/busy" "$ROOT/side"
  for i in $(seq 1 8); do truncate -s 1G "$ROOT/busy/big$i.bin"; done
  (cd "$ROOT/side" && seq -f 'side-%03g.txt' 1 100 | xargs touch)
fi
if want_row find; then
  for d in $(seq -w 1 200); do
    mkdir -p "$ROOT/tree/d$d"
    (cd "$ROOT/tree/d$d" && seq -f 'f%04g' 1 1000 | xargs touch)
  done
fi
if want_row list; then (cd "$ROOT/many" && seq -f 'file-%05g.txt' 1 $FILES | xargs touch); fi
mkdir -p "$work/small"
for d in $(seq -w 1 20); do
  mkdir -p "$work/small/dir$d"
  for f in $(seq -w 1 $((SMALL / 20))); do head -c 4096 /dev/urandom >"$work/small/dir$d/f$f.dat"; done
done
tar -cf "$work/small.tar" -C "$work/small" .
small_bytes=$(find "$work/small" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
chown -R qmtest:qmtest "$ROOT"
[ -f "$ROOT/big.bin" ] && cat "$ROOT/big.bin" >/dev/null  # the server side starts warm for every tool alike
[ -f "$ROOT/first.bin" ] && cat "$ROOT/first.bin" >/dev/null

domain=$("$build/bench/fileprovider/qm_bench_fp_setup" "$HOST" "$PORT" "$USER" "$PASSWORD")
obscured=$(rclone obscure "$PASSWORD")

BUCKET=qm-bench
if want_row untar_s3; then
  echo "starting radosgw ..." >&2
  s3_started=1
  tests/servers/server-s3.sh start
  s3env() { sed -n "s/^$1=//p" "$QM_TEST_STATE/s3.env"; }
  S3_ENDPOINT=$(s3env ENDPOINT)
  S3_ACCESS=$(s3env ACCESS_KEY)
  S3_SECRET=$(s3env SECRET_KEY)
  # rclone reaches the bucket with the same key; its own settings come from flags only. Its S3
  # client refuses a custom CA bundle (and needs none on plain http).
  unset AWS_CA_BUNDLE
  s3_rclone=(--config /dev/null --s3-provider Ceph --s3-endpoint "$S3_ENDPOINT" --s3-access-key-id "$S3_ACCESS"
    --s3-secret-access-key "$S3_SECRET" --s3-region us-east-1)
  rclone mkdir ":s3:$BUCKET" "${s3_rclone[@]}"
  s3_domain=$("$build/bench/fileprovider/qm_bench_fp_setup" s3 "$S3_ENDPOINT" "$BUCKET" "$S3_ACCESS" "$S3_SECRET")
fi

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.2f", b - a}'; }

# Peak resident memory (kB) of a process and its direct children, and of the ssh that sshfs starts:
# sshfs starts it through a second fork in a session of its own, so it is no child of sshfs's (it is
# found by the private server's port, which nothing else here connects to with ssh).
hwm() {
  local total=0 p v helpers=""
  if [ "${tool:-}" = sshfs ]; then helpers=$(pgrep -f -- "^ssh .*-oPort=$PORT .*sftp" || true); fi
  for p in "$1" $(pgrep -P "$1" || true) $helpers; do
    v=$(awk '/^VmHWM:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# mount TOOL [s3]: serves the mount in the foreground in the background; sets server_pid and dir
# (the server's $ROOT as seen through the mount, or the bucket's root).
mount_tool() {
  sync
  case "$1${2:+,$2}" in
    quillmere,s3)
      "$build/quillmere-fileprovider" "$s3_domain" --mountpoint "$mnt" --foreground 2>>"$work/quillmere.log" &
      server_pid=$!
      dir="$mnt" ;;
    rclone,s3)
      rm -rf "$work/rclone-cache"
      rclone mount ":s3:$BUCKET" "$mnt" "${s3_rclone[@]}" --vfs-cache-mode full --cache-dir "$work/rclone-cache" \
        2>>"$work/rclone.log" &
      server_pid=$!
      dir="$mnt" ;;
    quillmere)
      "$build/quillmere-fileprovider" "$domain" --mountpoint "$mnt" --foreground 2>>"$work/quillmere.log" &
      server_pid=$!
      dir="$mnt$ROOT" ;;
    sshfs)
      printf '%s\n' "$PASSWORD" | sshfs -f -o password_stdin,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null \
        -p "$PORT" "$USER@$HOST:$ROOT" "$mnt" 2>>"$work/sshfs.log" &
      server_pid=$!
      dir="$mnt" ;;
    rclone)
      rm -rf "$work/rclone-cache"
      rclone mount ":sftp:$ROOT" "$mnt" --config /dev/null --vfs-cache-mode full --cache-dir "$work/rclone-cache" \
        --sftp-host "$HOST" --sftp-port "$PORT" --sftp-user "$USER" --sftp-pass "$obscured" 2>>"$work/rclone.log" &
      server_pid=$!
      dir="$mnt" ;;
  esac
  for _ in $(seq 1 300); do
    mountpoint -q "$mnt" && [ -d "$dir" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$1 did not mount (see $work/$1.log)" >&2
  cat "$work/$1.log" >&2 || true
  return 1
}

unmount_tool() {
  fusermount3 -u "$mnt" 2>/dev/null || { sleep 1; fusermount3 -u "$mnt" 2>/dev/null; } || fusermount3 -uz "$mnt" || true
  for _ in $(seq 1 300); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$server_pid" 2>/dev/null || true
  local rc=0
  wait "$server_pid" 2>/dev/null || rc=$?
  if [ "$rc" != 0 ]; then
    echo "$tool exited with status $rc after the $1 row; its log ends:" >&2
    tail -5 "$work/$tool.log" >&2 || true
    EXITS[$tool]="${EXITS[$tool]:-}$1:$rc "
  fi
  server_pid=""
}

# wait_server PATH BYTES: until the server folder PATH holds BYTES bytes in regular files.
wait_server() {
  local deadline=$((SECONDS + ROW_TIMEOUT))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(find "$1" -type f -printf '%s\n' 2>/dev/null | awk '{s+=$1} END {print s+0}')" = "$2" ] && return 0
    sleep 0.05
  done
  return 1
}

# wait_bucket PREFIX COUNT BYTES: until the bucket holds COUNT objects of BYTES bytes under PREFIX.
wait_bucket() {
  local deadline=$((SECONDS + ROW_TIMEOUT))
  while [ $SECONDS -lt $deadline ]; do
    [[ "$(rclone size --json ":s3:$BUCKET/$1" "${s3_rclone[@]}" 2>/dev/null)" == *"\"count\":$2,\"bytes\":$3"* ]] && return 0
    sleep 0.2
  done
  return 1
}

# untar_row TOOL [s3] ROW: tar -x of the small files into a new folder, timed through tar's end
# (ROW) and until the server holds every file (ROW_srv).
untar_row() {
  local backend=$1 row=$2 t0 r
  mount_tool "$tool" $backend; t0=$(now)
  if timeout "$ROW_TIMEOUT" bash -c 'mkdir "$1" && tar --no-same-owner -xf "$2" -C "$1"' _ "$dir/untar-$tool" "$work/small.tar"; then
    r=$(elapsed "$t0")
  else
    r=FAIL
  fi
  record "$tool" "$row" "$r"
  if [ "$backend" = s3 ]; then
    wait_bucket "untar-$tool" "$SMALL" "$small_bytes"
  else
    wait_server "$ROOT/untar-$tool" "$small_bytes" && [ "$(find "$ROOT/untar-$tool" -type f | wc -l)" = "$SMALL" ]
  fi && r=$(elapsed "$t0") || r=FAIL
  record "$tool" "${row}_srv" "$r"; peak "$tool" "${row}_srv"; unmount_tool "$row"
}

# first_row: one open of the 1 GiB file, its first byte (first_byte), then the rest compared with the
# server's copy (first_read); both timed from just before the open, inside one small program.
first_row() {
  local out r1=FAIL r2=FAIL
  mount_tool "$tool"
  if out=$(timeout "$ROW_TIMEOUT" "$build/bench/fileprovider/qm_bench_first_read" "$dir/first.bin" "$ROOT/first.bin"); then
    read -r r1 r2 <<<"$out"
  elif [ -n "$out" ]; then
    read -r r1 r2 <<<"$out"
    r2="$r2(bad)"
  fi
  record "$tool" first_byte "$r1"; record "$tool" first_read "$r2"; peak "$tool" first_read; unmount_tool first
}

# dd_row ROW: dd bs=1M of the row's file into a new file, timed through dd's end (ROW) and until the
# server holds all of it (ROW_srv); the serving process's peak memory over the row (ROW_mem).
dd_row() {
  local row=$1 t0 r bytes
  bytes=$(stat -c %s "$work/$row.bin")
  mount_tool "$tool"; t0=$(now)
  if timeout "$ROW_TIMEOUT" dd if="$work/$row.bin" of="$dir/$row-$tool.bin" bs=1M status=none; then
    r=$(elapsed "$t0")
  else
    r=FAIL
  fi
  record "$tool" "$row" "$r"
  if wait_server "$ROOT/$row-$tool.bin" "$bytes"; then r=$(elapsed "$t0"); else r=FAIL; fi
  cmp -s "$work/$row.bin" "$ROOT/$row-$tool.bin" || r="$r(bad)"
  record "$tool" "${row}_srv" "$r"; peak "$tool" "${row}_srv"
  mem_row "$tool" "${row}_mem"
  rm -f "$ROOT/$row-$tool.bin"
  unmount_tool "$row"
}

# busy_row: 8 reads of 1 GiB files under way, then ls -l of another folder, timed until it answers.
busy_row() {
  local t0 r i pids=()
  mount_tool "$tool"
  for i in $(seq 1 8); do cat "$dir/busy/big$i.bin" >/dev/null 2>&1 & pids+=($!); done
  sleep 2  # the reads are under way
  t0=$(now)
  if timeout "$ROW_TIMEOUT" ls -l "$dir/side" >"$work/busy.out"; then r=$(elapsed "$t0"); else r=FAIL; fi
  [ "$(grep -c 'side-' "$work/busy.out")" = 100 ] || r="$r(bad)"
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  record "$tool" busy_ls "$r"; peak "$tool" busy_ls; unmount_tool busy_ls
}

# find_row: find over the tree; resident memory (VmRSS) of the serving process after the first 10,000
# names and at the end.
find_row() {
  local t0 r out names first last
  mount_tool "$tool"; t0=$(now)
  out=$(timeout "$ROW_TIMEOUT" find "$dir/tree" | awk -v status="/proc/$server_pid/status" '
    function rss(   line, f, v) { v = 0; while ((getline line < status) > 0) if (line ~ /^VmRSS:/) { split(line, f); v = f[2] } close(status); return v }
    NR == 10000 { first = rss() }
    END { print NR, first, rss() }') || true
  r=$(elapsed "$t0")
  read -r names first last <<<"$out"
  [ "${names:-0}" = 200201 ] || r="$r(bad:${names:-0})"
  record "$tool" find "$r"
  T["$tool,find_rss10k"]=$(awk -v k="${first:-0}" 'BEGIN {printf "%.1f", k / 1024}')
  T["$tool,find_rss"]=$(awk -v k="${last:-0}" 'BEGIN {printf "%.1f", k / 1024}')
  peak "$tool" find; unmount_tool find
}

declare -A T PEAK EXITS
record() { T["$1,$2"]=$3; }
# mem_row TOOL ROW: the serving process's peak memory over the row so far, in MiB, as the row ROW.
mem_row() { T["$1,$2"]=$(awk -v k="$(hwm "$server_pid")" 'BEGIN {printf "%.1f", k / 1024}'); }
peak() {  # peak TOOL ROW
  local m; m=$(hwm "$server_pid")
  echo "$1 $2: ${T[$1,$2]} s, peak RSS $((m / 1024)) MiB" >&2
  [ "$m" -gt "${PEAK[$1]:-0}" ] && PEAK[$1]=$m
  return 0
}
run_tool() {
  local tool=$1 t0 r
  PEAK[$tool]=0

  if want_row read; then
  mount_tool "$tool"; t0=$(now)
  if timeout "$ROW_TIMEOUT" cat "$dir/big.bin" >"$work/read.out"; then r=$(elapsed "$t0"); else r=FAIL; fi
  cmp -s "$work/read.out" "$ROOT/big.bin" || r="$r(bad)"
  rm -f "$work/read.out"
  record "$tool" read "$r"; peak "$tool" read; mem_row "$tool" read_mem; unmount_tool read
  fi

  if want_row write; then
  mount_tool "$tool"; t0=$(now)
  if timeout "$ROW_TIMEOUT" cp "$work/upload.bin" "$dir/up-$tool.bin"; then r=$(elapsed "$t0"); else r=FAIL; fi
  record "$tool" write "$r"
  if wait_server "$ROOT/up-$tool.bin" $((MiB << 20)); then r=$(elapsed "$t0"); else r=FAIL; fi
  cmp -s "$work/upload.bin" "$ROOT/up-$tool.bin" || r="$r(bad)"
  record "$tool" write_srv "$r"; peak "$tool" write_srv; mem_row "$tool" write_mem; unmount_tool write
  fi

  for row in dd256 dd1g; do
    if want_row $row; then dd_row $row; fi
  done

  if want_row list; then
  mount_tool "$tool"; t0=$(now)
  if timeout "$ROW_TIMEOUT" ls -l "$dir/many" >"$work/ls.out"; then r=$(elapsed "$t0"); else r=FAIL; fi
  [ "$(grep -c 'file-' "$work/ls.out")" = "$FILES" ] || r="$r(bad)"
  record "$tool" list "$r"; peak "$tool" list; unmount_tool list
  fi

  if want_row first; then first_row; fi
  if want_row busy_ls; then busy_row; fi
  if want_row find; then find_row; fi
  if want_row untar; then untar_row "" untar; fi
  if want_row untar_s3 && [ "$tool" != sshfs ]; then untar_row s3 untar_s3; fi
}

read -r -a tools <<<"${QM_BENCH_TOOLS:-quillmere sshfs rclone}"
for tool in "${tools[@]}"; do
  echo "running $tool ..." >&2
  run_tool "$tool"
done

ratio() {  # Quillmere / best of the others (numbers only)
  awk -v q="$1" -v a="$2" -v b="$3" 'BEGIN {
    best = ""
    if (a ~ /^[0-9.]+$/) best = a
    if (b ~ /^[0-9.]+$/ && (best == "" || b + 0 < best + 0)) best = b
    if (q !~ /^[0-9.]+$/ || best == "" || best + 0 == 0) { print "-"; exit }
    printf "%.2f", q / best }'
}

echo
echo "Loopback sshd (S3 rows: loopback radosgw), fresh mount per row; seconds (lower is better); ratio = quillmere / best other"
printf '%-34s %10s %10s %10s %8s %9s\n' row quillmere sshfs rclone ratio "/ sshfs"
rows=(read read_mem write write_srv write_mem dd256 dd256_srv dd256_mem dd1g dd1g_srv dd1g_mem list untar untar_srv untar_s3 untar_s3_srv first_byte first_read busy_ls find find_rss10k find_rss)
declare -A LABEL=(
  [read]="read ${MiB} MiB (cat)"
  [read_mem]="read ${MiB} MiB: peak RSS, MiB"
  [write_mem]="write ${MiB} MiB: peak RSS, MiB"
  [write]="write ${MiB} MiB (cp, until close)"
  [write_srv]="write ${MiB} MiB (until on server)"
  [dd256]="dd bs=1M 256 MiB (until dd returns)"
  [dd256_srv]="dd bs=1M 256 MiB (until on server)"
  [dd256_mem]="dd 256 MiB: peak RSS, MiB"
  [dd1g]="dd bs=1M 1 GiB (until dd returns)"
  [dd1g_srv]="dd bs=1M 1 GiB (until on server)"
  [dd1g_mem]="dd 1 GiB: peak RSS, MiB"
  [list]="ls -l of ${FILES} files"
  [untar]="tar -x ${SMALL} small files"
  [untar_srv]="tar -x ${SMALL} (until on server)"
  [untar_s3]="S3: tar -x ${SMALL} small files"
  [untar_s3_srv]="S3: tar -x ${SMALL} (until on server)"
  [first_byte]="1 GiB not seen before: 1st byte"
  [first_read]="1 GiB not seen before: all"
  [busy_ls]="ls -l beside 8 reads of 1 GiB"
  [find]="find over 200,000 names"
  [find_rss10k]="find: RSS after 10,000 names, MiB"
  [find_rss]="find: RSS at the end, MiB"
)
for row in "${rows[@]}"; do
  printf '%-34s %10s %10s %10s %8s %9s\n' "${LABEL[$row]}" "${T[quillmere,$row]:-}" "${T[sshfs,$row]:-}" "${T[rclone,$row]:-}" \
    "$(ratio "${T[quillmere,$row]:-}" "${T[sshfs,$row]:-}" "${T[rclone,$row]:-}")" \
    "$(ratio "${T[quillmere,$row]:-}" "${T[sshfs,$row]:-}" "")"
done
echo "quillmere's peak RSS writing 1 GiB / writing 256 MiB: $(ratio "${T[quillmere,dd1g_mem]:-}" "${T[quillmere,dd256_mem]:-}" "")"
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
printf '%-34s %10s %10s %10s %8s\n' "peak RSS, MiB (VmHWM)" "$(mib "${PEAK[quillmere]:-0}")" "$(mib "${PEAK[sshfs]:-0}")" \
  "$(mib "${PEAK[rclone]:-0}")" \
  "$(awk -v q="${PEAK[quillmere]:-0}" -v a="${PEAK[sshfs]:-0}" -v b="${PEAK[rclone]:-0}" 'BEGIN {m = a < b ? a : b; if (m > 0) printf "%.2f", q / m; else print "-"}')"
echo "(sshfs's peak includes its ssh child; rclone's VFS cache writes back after close)"
for tool in "${tools[@]}"; do
  [ -z "${EXITS[$tool]:-}" ] || echo "$tool exited abnormally on unmount (row:status): ${EXITS[$tool]}"
done
