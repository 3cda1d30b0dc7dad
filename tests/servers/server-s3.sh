#!/usr/bin/env bash
# S3 test server: Ceph radosgw on a one-node cluster (one mon, one memstore OSD) on loopback.
# Objects live in memory only, so the cluster is thrown away on stop.
#   start: picks free ports for the mon and radosgw, keeps everything under $QM_TEST_STATE/s3/,
#          creates the user qmaccess/qmsecret and writes $QM_TEST_STATE/s3.env.
#   stop:  stops radosgw, then the OSD, then the mon (a mon stopped first leaves the OSD hanging).
# QM_S3_MEMSTORE_BYTES sets the OSD's memory store size (default 1 GiB).
source "$(dirname "$0")/common.sh"

D="$QM_TEST_STATE/s3"
ENV_FILE="$QM_TEST_STATE/s3.env"

stop_all() {
  stop_pid "$D/rgw.pid"
  stop_pid "$D/osd.pid"
  stop_pid "$D/mon.pid"
}

start() {
  [ -d "$D" ] && stop_all
  rm -rf "$D" "$ENV_FILE"
  mkdir -p "$D"/{run,log,mon,osd}
  local mon_port rgw_port fsid osd_uuid id i
  mon_port=$(free_port)
  rgw_port=$(free_port)
  while [ "$rgw_port" = "$mon_port" ]; do rgw_port=$(free_port); done
  fsid=$(cat /proc/sys/kernel/random/uuid)
  cat > "$D/ceph.conf" <<CONF
[global]
fsid = $fsid
mon initial members = a
mon host = v2:127.0.0.1:$mon_port/0
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind ipv6 = false
auth cluster required = none
auth service required = none
auth client required = none
auth allow insecure global id reclaim = true
run dir = $D/run
admin socket = $D/run/\$name.asok
pid file = $D/run/\$name.pid
log file = $D/log/\$name.log
keyring = $D/keyring
mon data = $D/mon/\$cluster-\$id
osd data = $D/osd/\$cluster-\$id
osd objectstore = memstore
memstore device bytes = ${QM_S3_MEMSTORE_BYTES:-1073741824}
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
# The monitor keeps a few MiB: a nearly full disk must not stop it (it shuts down at 5% free by default).
mon data avail crit = 0
mon data avail warn = 0
mon max pg per osd = 1000
[client.rgw.a]
ms mon client mode = crc
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw dns name = 127.0.0.1
# Free deleted and overwritten objects within seconds (memory is the only storage).
rgw gc obj min wait = 2
rgw gc processor period = 2
CONF
  local C=(-c "$D/ceph.conf")
  ceph-authtool --create-keyring "$D/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  monmaptool --create --addv a "[v2:127.0.0.1:$mon_port]" --fsid "$fsid" "$D/monmap" >/dev/null
  ceph-mon "${C[@]}" --mkfs -i a --monmap "$D/monmap" --keyring "$D/keyring"
  ceph-mon "${C[@]}" -i a -f > "$D/log/mon.out" 2>&1 &
  echo $! > "$D/mon.pid"
  timeout 30 ceph "${C[@]}" mon stat >/dev/null
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  id=$(timeout 30 ceph "${C[@]}" osd new "$osd_uuid")
  mkdir -p "$D/osd/ceph-$id"
  ceph-osd "${C[@]}" -i "$id" --mkfs --osd-uuid "$osd_uuid" >/dev/null 2>&1
  ceph-osd "${C[@]}" -i "$id" -f > "$D/log/osd.out" 2>&1 &
  echo $! > "$D/osd.pid"
  for ((i = 0; i < 120; i++)); do
    timeout 10 ceph "${C[@]}" osd stat 2>/dev/null | grep -q '1 up' && break
    sleep 0.5
  done
  radosgw "${C[@]}" -n client.rgw.a -f > "$D/log/rgw.out" 2>&1 &
  echo $! > "$D/rgw.pid"
  for ((i = 0; i < 240; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$rgw_port/" && break
    if ! kill -0 "$(cat "$D/rgw.pid")" 2>/dev/null; then
      echo "radosgw exited; see $D/log" >&2
      exit 1
    fi
    sleep 0.5
  done
  wait_port "$rgw_port" 5
  timeout 60 radosgw-admin "${C[@]}" user create --uid=qmtest --display-name=qmtest \
    --access-key=qmaccess --secret-key=qmsecret >/dev/null
  cat > "$ENV_FILE" <<ENV
HOST=127.0.0.1
PORT=$rgw_port
ENDPOINT=http://127.0.0.1:$rgw_port
ACCESS_KEY=qmaccess
SECRET_KEY=qmsecret
REGION=us-east-1
ENV
}

# A radosgw of its own over the same cluster, on a port of its own.
instance_start() {
  local d=$1 port i
  mkdir -p "$d"
  port=$(instance_port "$d")
  setsid radosgw -c "$D/ceph.conf" -n "client.rgw.i$port" -f --rgw-frontends "beast endpoint=127.0.0.1:$port" \
    --rgw-dns-name 127.0.0.1 --ms-mon-client-mode crc --admin-socket "$d/rgw.asok" --pid-file "$d/rgw.pid" \
    --log-file "$d/rgw.log" >>"$d/rgw.out" 2>&1 &
  echo $! >"$d/main.pid"
  for ((i = 0; i < 240; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    kill -0 "$(cat "$d/main.pid")" 2>/dev/null || { echo "radosgw exited; see $d" >&2; return 1; }
    sleep 0.25
  done
  return 1
}

case "${1:-}" in
  start) start ;;
  stop) stop_all; rm -f "$ENV_FILE" ;;
  instance-start) instance_start "$2" ;;
  instance-kill) kill_instance "$2" ;;
  *) echo "usage: $0 start|stop|instance-start DIR|instance-kill DIR" >&2; exit 2 ;;
esac
