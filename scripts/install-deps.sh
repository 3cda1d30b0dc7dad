#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test servers need, and prepares the
# machine-wide bits the servers expect. Safe to run again.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  libsqlite3-dev sqlite3 nlohmann-json3-dev libssl-dev openssl libsystemd-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 libsecret-tools
  libcurl4-openssl-dev curl libxml2-dev libxml2-utils
  libssh-dev openssh-server openssh-client sshpass
  samba libsmbclient-dev smbclient
  apache2 apache2-utils
  fuse3 libfuse3-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev xvfb xauth shared-mime-info
  libplist-dev libicu-dev
  iproute2 procps psmisc python3 uuid-runtime
  sshfs rclone hyperfine time rsync tar
)
CEPH_PACKAGES=(radosgw ceph-mon ceph-osd ceph-common)

stamp=/var/lib/quillmere-deps.stamp
want="$(printf '%s\n' "${PACKAGES[@]}" "${CEPH_PACKAGES[@]}" | sha256sum | cut -c1-16)"
if [ "${QUILLMERE_FORCE_DEPS:-0}" != 1 ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "install-deps: packages already installed"
else
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${PACKAGES[@]}"
  $SUDO apt-get install -y -q --no-install-recommends "${CEPH_PACKAGES[@]}"
  echo "$want" | $SUDO tee "$stamp" >/dev/null
fi

# Account the test servers log in as (Samba needs a Unix user behind its own password).
if ! id qmtest >/dev/null 2>&1; then
  $SUDO useradd -m -s /bin/bash qmtest
fi
echo 'qmtest:qmtest-pass' | $SUDO chpasswd
$SUDO mkdir -p -m 0755 /run/sshd
