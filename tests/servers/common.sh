# Shared helpers of the server scripts. Source it; QM_TEST_STATE must be set.
set -euo pipefail
: "${QM_TEST_STATE:?QM_TEST_STATE must name the test state folder}"
mkdir -p "$QM_TEST_STATE"

# free_port: prints a TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# wait_port PORT [SECONDS]: waits until something listens on 127.0.0.1:PORT.
wait_port() {
  local port=$1 secs=${2:-30} i
  for ((i = 0; i < secs * 10; i++)); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $port after ${secs}s" >&2
  return 1
}

# stop_pid FILE: stops the process whose PID the file holds and waits for it.
stop_pid() {
  local f=$1 pid i
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

# A server process of a test's own over the fixture server's data ("instance-start DIR" of a server
# script), that the test may kill with SIGKILL ("instance-kill DIR") and start again on the same port.
# DIR holds its port, its pid and its files.

# instance_port DIR: the instance's port, picked once and kept across restarts.
instance_port() {
  [ -s "$1/port" ] || free_port >"$1/port"
  cat "$1/port"
}

# kill_tree PID: SIGKILL to the process and all its descendants at once (a server's children may have
# left its process group).
kill_tree() {
  local all=("$1") i=0 child
  while [ "$i" -lt "${#all[@]}" ]; do
    for child in $(ps -o pid= --ppid "${all[$i]}" 2>/dev/null); do all+=("$child"); done
    i=$((i + 1))
  done
  kill -9 "${all[@]}" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
}

# kill_instance DIR: kills the instance started in DIR, if it runs.
kill_instance() {
  [ -f "$1/main.pid" ] || return 0
  kill_tree "$(cat "$1/main.pid")"
  rm -f "$1/main.pid"
}
