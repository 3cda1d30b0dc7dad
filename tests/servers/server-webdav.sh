#!/usr/bin/env bash
# Apache 2.4 with mod_dav_fs and Basic authentication on a free loopback port, and the same folder
# over https on a second port with a self-signed certificate.
# Usage: server-webdav.sh start|stop. State lives in $QM_TEST_STATE/webdav/; the tests read
# $QM_TEST_STATE/webdav.env (host, port, user, password, base URL and the served folder).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"

W="$QM_TEST_STATE/webdav"
ENV_FILE="$QM_TEST_STATE/webdav.env"
USER_NAME=qmtest
USER_PASS=qmtest-pass

stop() {
  stop_pid "$W/apache.main.pid"
  rm -f "$ENV_FILE"
}

start() {
  stop
  rm -rf "$W"
  mkdir -p "$W"/{data,lock,run,logs}
  # The workers run as www-data; when we are not root they run as ourselves.
  local run_user=www-data run_group=www-data
  if [ "$(id -u)" -ne 0 ]; then
    run_user=$(id -un); run_group=$(id -gn)
  fi
  chown "$run_user:$run_group" "$W/data" "$W/lock"
  htpasswd -bc "$W/htpasswd" "$USER_NAME" "$USER_PASS" 2>/dev/null
  local port https_port M=/usr/lib/apache2/modules
  port=$(free_port)
  https_port=$(free_port)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$W/tls.key" -out "$W/tls.crt" -days 7 \
    -subj "/CN=127.0.0.1" >/dev/null 2>&1
  cat > "$W/httpd.conf" <<CONF
ServerRoot "$W"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
Listen 127.0.0.1:$https_port
PidFile $W/run/httpd.pid
DefaultRuntimeDir $W/run
ErrorLog $W/logs/error.log
LogFormat "%h %u \"%r\" %>s %b" common
CustomLog $W/logs/access.log common
User $run_user
Group $run_group
KeepAlive On
MaxKeepAliveRequests 0
LoadModule mpm_event_module $M/mod_mpm_event.so
LoadModule authz_core_module $M/mod_authz_core.so
LoadModule authn_core_module $M/mod_authn_core.so
LoadModule authn_file_module $M/mod_authn_file.so
LoadModule authz_user_module $M/mod_authz_user.so
LoadModule auth_basic_module $M/mod_auth_basic.so
LoadModule alias_module $M/mod_alias.so
LoadModule mime_module $M/mod_mime.so
LoadModule dav_module $M/mod_dav.so
LoadModule dav_fs_module $M/mod_dav_fs.so
LoadModule socache_shmcb_module $M/mod_socache_shmcb.so
LoadModule ssl_module $M/mod_ssl.so
SSLSessionCache shmcb:$W/run/ssl_scache(512000)
<VirtualHost 127.0.0.1:$https_port>
  SSLEngine on
  SSLCertificateFile $W/tls.crt
  SSLCertificateKeyFile $W/tls.key
</VirtualHost>
TypesConfig /etc/mime.types
DAVLockDB $W/lock/DavLock
<Directory />
  Require all denied
  AllowOverride None
</Directory>
Alias /dav $W/data
<Directory $W/data>
  DAV On
  Options None
  AuthType Basic
  AuthName "qmtest dav"
  AuthUserFile $W/htpasswd
  Require valid-user
</Directory>
CONF
  /usr/sbin/apache2 -t -f "$W/httpd.conf" >/dev/null 2>&1 || { /usr/sbin/apache2 -t -f "$W/httpd.conf"; exit 1; }
  /usr/sbin/apache2 -DFOREGROUND -f "$W/httpd.conf" > "$W/apache.out" 2>&1 &
  echo $! > "$W/apache.main.pid"
  if ! wait_port "$port" 30 || ! wait_port "$https_port" 30; then
    cat "$W/apache.out" "$W/logs/error.log" >&2 || true
    stop
    exit 1
  fi
  cat > "$ENV_FILE" <<ENV
host=127.0.0.1
port=$port
user=$USER_NAME
password=$USER_PASS
base_url=http://127.0.0.1:$port/dav
https_port=$https_port
https_base_url=https://127.0.0.1:$https_port/dav
data_dir=$W/data
ENV
}

# An Apache of its own over the same folder, on ports of its own (plain and TLS), with its own logs,
# run files and lock database.
instance_start() {
  local d=$1 port https_port run_user
  mkdir -p "$d"/{run,logs,lock}
  port=$(instance_port "$d")
  [ -s "$d/https_port" ] || free_port >"$d/https_port"
  https_port=$(cat "$d/https_port")
  run_user=$(awk '$1 == "User" {print $2}' "$W/httpd.conf")
  chown "$run_user" "$d/lock"
  local old_port old_https
  old_port=$(awk -F= '$1 == "port" {print $2}' "$ENV_FILE")
  old_https=$(awk -F= '$1 == "https_port" {print $2}' "$ENV_FILE")
  sed -e "s|127.0.0.1:$old_port\b|127.0.0.1:$port|g" -e "s|127.0.0.1:$old_https\b|127.0.0.1:$https_port|g" \
    -e "s|$W/run|$d/run|g" -e "s|$W/logs|$d/logs|g" -e "s|$W/lock|$d/lock|g" "$W/httpd.conf" >"$d/httpd.conf"
  setsid /usr/sbin/apache2 -DFOREGROUND -f "$d/httpd.conf" >>"$d/apache.out" 2>&1 &
  echo $! >"$d/main.pid"
  wait_port "$port" 30
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  instance-start) instance_start "$2" ;;
  instance-kill) kill_instance "$2" ;;
  *) echo "usage: $0 start|stop|instance-start DIR|instance-kill DIR" >&2; exit 2 ;;
esac
