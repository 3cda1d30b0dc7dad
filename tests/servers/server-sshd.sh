#!/usr/bin/env bash
# OpenSSH's sshd on a free loopback port with its own host key and configuration, for the SFTP
# tests. Password login for qmtest/qmtest-pass (PAM), the internal SFTP server, and a folder
# owned by qmtest that the tests work in. Writes $QM_TEST_STATE/sshd.env:
#   HOST, PORT, USER, PASSWORD, ROOT (the tests' folder, an absolute server path),
#   HOST_KEY_FP (the server key's fingerprint as ssh-keygen -l prints it),
#   OTHER_KEY_FP (the fingerprint of an unrelated key, to play a changed server key),
#   STATE (this server's folder; public keys appended to $STATE/authorized_keys may log in as USER).
# Usage: server-sshd.sh start|stop
source "$(dirname "$0")/common.sh"
S="$QM_TEST_STATE/sshd"
ENV="$QM_TEST_STATE/sshd.env"

start() {
  stop
  rm -rf "$S"
  mkdir -p "$S/data"
  id qmtest >/dev/null 2>&1 || { echo "user qmtest is missing (scripts/install-deps.sh creates it)" >&2; exit 1; }
  mkdir -p -m 0755 /run/sshd
  chown qmtest:qmtest "$S/data"
  if ! su -s /bin/sh qmtest -c "test -w '$S/data'"; then
    echo "qmtest cannot reach $S/data: every folder above it must be searchable by others" >&2
    exit 1
  fi
  ssh-keygen -q -t ed25519 -N '' -C qm-host -f "$S/ssh_host_ed25519_key"
  ssh-keygen -q -t ed25519 -N '' -C qm-other -f "$S/other_key"
  : >"$S/authorized_keys"
  chmod 0644 "$S/authorized_keys"
  local port
  port=$(free_port)
  cat >"$S/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $S/ssh_host_ed25519_key
PidFile $S/sshd.pid
AuthorizedKeysFile $S/authorized_keys
StrictModes no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
UsePAM yes
AllowUsers qmtest
MaxStartups 100:30:200
MaxSessions 100
LogLevel INFO
Subsystem sftp internal-sftp
EOF
  /usr/sbin/sshd -t -f "$S/sshd_config"
  /usr/sbin/sshd -D -e -f "$S/sshd_config" >"$S/sshd.log" 2>&1 &
  echo $! >"$S/sshd.main.pid"
  wait_port "$port" 20
  {
    echo "HOST=127.0.0.1"
    echo "PORT=$port"
    echo "USER=qmtest"
    echo "PASSWORD=qmtest-pass"
    echo "ROOT=$S/data"
    echo "HOST_KEY_FP=$(ssh-keygen -l -f "$S/ssh_host_ed25519_key.pub" | awk '{print $2}')"
    echo "OTHER_KEY_FP=$(ssh-keygen -l -f "$S/other_key.pub" | awk '{print $2}')"
    echo "STATE=$S"
  } >"$ENV"
}

stop() {
  stop_pid "$S/sshd.main.pid"
  rm -f "$ENV"
}

# An sshd of its own over the same folder and host key, on a port of its own.
instance_start() {
  local d=$1 port
  mkdir -p "$d"
  port=$(instance_port "$d")
  sed -e "s|^Port .*|Port $port|" -e "s|^PidFile .*|PidFile $d/sshd.pid|" "$S/sshd_config" >"$d/sshd_config"
  setsid /usr/sbin/sshd -D -e -f "$d/sshd_config" >>"$d/sshd.log" 2>&1 &
  echo $! >"$d/main.pid"
  wait_port "$port" 20
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  instance-start) instance_start "$2" ;;
  instance-kill) kill_instance "$2" ;;
  *) echo "usage: $0 start|stop|instance-start DIR|instance-kill DIR" >&2; exit 2 ;;
esac
