#!/usr/bin/env bash
# Samba's smbd on loopback for the SMB adapter tests: a private configuration (no system file is
# read), a free port, the user qmtest with the password qmtest-pass in its own password database,
# no on-demand RPC helpers. "start" is idempotent; "stop" stops smbd and removes the state.
# Writes $QM_TEST_STATE/smb.env with SMB_HOST, SMB_PORT, SMB_SHARE, SMB_USER, SMB_PASSWORD,
# SMB_SHARE_DIR (the share's folder on disk) and SMB_EXTRA_SHARES (more shares of the same user, comma-separated).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"

S=$QM_TEST_STATE/smb
ENV_FILE=$QM_TEST_STATE/smb.env
PID_FILE=$S/smbd.main.pid
USER_NAME=qmtest
USER_PASS=qmtest-pass
EXTRA_SHARES="pool1 pool2 pool3 pool4 pool5 pool6 pool7 pool8 pool9"

running() {
  [ -f "$PID_FILE" ] && kill -0 "$(cat "$PID_FILE")" 2>/dev/null && [ -f "$ENV_FILE" ]
}

stop_server() {
  stop_pid "$PID_FILE"
  # Helpers that may have been started on demand outlive the main process; stop them by PID too.
  local f
  for f in "$S"/pid/*.pid; do
    [ -e "$f" ] || continue
    stop_pid "$f"
  done
  rm -f "$ENV_FILE"
}

start_server() {
  if running; then
    echo "smbd already running (pid $(cat "$PID_FILE"))"
    return 0
  fi
  stop_server
  if ! id "$USER_NAME" >/dev/null 2>&1; then
    useradd -m -s /bin/bash "$USER_NAME"
    echo "$USER_NAME:$USER_PASS" | chpasswd
  fi
  rm -rf "$S"
  mkdir -p "$S"/{private,lock,state,cache,pid,log,ncalrpc,share}
  chmod 700 "$S/private"
  chmod 755 "$S"
  local port share_blocks="" name
  port=$(free_port)
  for name in $EXTRA_SHARES; do
    mkdir -p "$S/extra/$name"
    share_blocks+="[$name]
  path = $S/extra/$name
  read only = no
  valid users = $USER_NAME
"
  done
  chown -R "$USER_NAME": "$S/share" "$S/extra"
  cat >"$S/smb.conf" <<EOF
[global]
  server role = standalone server
  workgroup = WORKGROUP
  netbios name = QMTESTSMB
  smb ports = $port
  interfaces = lo
  bind interfaces only = yes
  disable netbios = yes
  server min protocol = SMB2_10
  private dir = $S/private
  lock directory = $S/lock
  state directory = $S/state
  cache directory = $S/cache
  pid directory = $S/pid
  ncalrpc dir = $S/ncalrpc
  log file = $S/log/log.%m
  passdb backend = tdbsam:$S/private/passdb.tdb
  map to guest = never
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  usershare path =
  rpc start on demand helpers = no
  map archive = no
  create mask = 0644
  directory mask = 0755
[share]
  path = $S/share
  read only = no
  valid users = $USER_NAME
$share_blocks
EOF
  testparm -s "$S/smb.conf" >/dev/null 2>&1
  printf '%s\n%s\n' "$USER_PASS" "$USER_PASS" | smbpasswd -c "$S/smb.conf" -s -a "$USER_NAME" >/dev/null
  # Its own session: on shutdown smbd signals its whole process group.
  setsid smbd --foreground --no-process-group --debug-stdout -d 1 -s "$S/smb.conf" >"$S/smbd.out" 2>&1 &
  echo $! >"$PID_FILE"
  if ! wait_port "$port" 30; then
    cat "$S/smbd.out" >&2
    stop_server
    return 1
  fi
  cat >"$ENV_FILE" <<EOF
SMB_HOST=127.0.0.1
SMB_PORT=$port
SMB_SHARE=share
SMB_USER=$USER_NAME
SMB_PASSWORD=$USER_PASS
SMB_SHARE_DIR=$S/share
SMB_EXTRA_SHARES=${EXTRA_SHARES// /,}
EOF
  echo "smbd listening on 127.0.0.1:$port"
}

# An smbd of its own over the same shares and users, on a port of its own, with its own state.
instance_start() {
  local d=$1 port
  mkdir -p "$d"/{lock,state,cache,pid,log,ncalrpc}
  port=$(instance_port "$d")
  sed -e "s|smb ports = .*|smb ports = $port|" -e "s|$S/lock|$d/lock|" -e "s|$S/state|$d/state|" \
    -e "s|$S/cache|$d/cache|" -e "s|$S/pid|$d/pid|" -e "s|$S/ncalrpc|$d/ncalrpc|" -e "s|$S/log/|$d/log/|" \
    "$S/smb.conf" >"$d/smb.conf"
  setsid smbd --foreground --no-process-group --debug-stdout -d 1 -s "$d/smb.conf" >>"$d/smbd.out" 2>&1 &
  echo $! >"$d/main.pid"
  wait_port "$port" 30
}

case "${1:-}" in
  start) start_server ;;
  stop) stop_server ;;
  instance-start) instance_start "$2" ;;
  instance-kill) kill_instance "$2" ;;
  *) echo "usage: $0 start|stop|instance-start DIR|instance-kill DIR" >&2; exit 2 ;;
esac
