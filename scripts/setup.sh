#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12, make and the compiler included,
# so a fresh machine needs only bash before it. Idempotent and quick when all is present: the
# package index is refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake make ccache pkg-config
  libssl-dev zlib1g-dev
  libboost-program-options-dev libboost-filesystem-dev libboost-system-dev libboost-dev
  rapidjson-dev libcrypto++-dev
  libminiupnpc-dev libnatpmp-dev
  libcurl4-openssl-dev libpugixml-dev
  libpam0g-dev libpam-runtime
  libgtest-dev libgmock-dev libbenchmark-dev
  jq openssl python3 python3-cryptography python3-crcmod python3-botocore python3-websockets
  socat systemd  # systemd only for systemd-socket-activate; it never runs as init here
  iproute2 nftables miniupnpd-nftables miniupnpc natpmpc
  passwd util-linux procps
  openssh-server openssh-client rsync iperf3
)

# The S3 tests run s3rver on Node.js: Debian's node and npm unless the machine has its own.
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

# --fuzz adds clang and its libFuzzer runtime, for the QV_FUZZ builds under fuzz/.
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Root, or sudo, only for the steps that change the system; a fresh machine may have no sudo.
SUDO=""
need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup: $1 needs root: run this as root, or install sudo" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  need_root "installing packages"
  export DEBIAN_FRONTEND=noninteractive
  # Packaged daemons (miniupnpd, sshd, iperf3) must not start on install: the tests and the
  # benchmarks run their own. A policy already there that allows starts is set aside meanwhile.
  policy_added=0
  policy_saved=""
  if [ -e /usr/sbin/policy-rc.d ]; then
    policy_rc=0
    /usr/sbin/policy-rc.d ssh start >/dev/null 2>&1 || policy_rc=$?
    if [ "$policy_rc" != 101 ]; then
      policy_saved="/usr/sbin/policy-rc.d.setup-saved.$$"
      $SUDO mv /usr/sbin/policy-rc.d "$policy_saved"
    fi
  fi
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    policy_added=1
  fi
  trap 'if [ "$policy_added" = 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
        if [ -n "$policy_saved" ]; then $SUDO mv "$policy_saved" /usr/sbin/policy-rc.d; fi' EXIT
  # iperf3 asks whether to run its server at boot.
  echo "iperf3 iperf3/start_daemon boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# quorvelle-service links libsystemd for sd_notify. The headers must match the installed
# libsystemd0 exactly: a newer libsystemd-dev upgrades libsystemd0 and with it systemd, whose
# package scripts run systemd-tmpfiles, which empties /tmp. So it is pinned, installed alone
# and refused when apt would upgrade or remove anything on the way.
if ! dpkg-query -W -f='${Status}' libsystemd-dev 2>/dev/null | grep -q "install ok installed"; then
  libsystemd_version="$(dpkg-query -W -f='${Version}' libsystemd0)"
  echo "setup: installing libsystemd-dev $libsystemd_version"
  need_root "installing libsystemd-dev"
  export DEBIAN_FRONTEND=noninteractive
  plan="$(apt-get -s install --no-install-recommends "libsystemd-dev=$libsystemd_version" 2>&1)" || {
    $SUDO apt-get update -qq
    plan="$(apt-get -s install --no-install-recommends "libsystemd-dev=$libsystemd_version" 2>&1)"
  }
  if ! grep -q '^0 upgraded, 1 newly installed, 0 to remove' <<<"$plan"; then
    echo "setup: libsystemd-dev $libsystemd_version would change other packages; not installed:" >&2
    echo "$plan" >&2
    exit 1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends --no-upgrade \
    "libsystemd-dev=$libsystemd_version"
fi

# The benchmarks start sshd and iperf3 themselves; the packaged services stay off at boot too.
if [ -x /usr/sbin/sshd ] && [ ! -e /etc/ssh/sshd_not_to_be_run ]; then
  need_root "keeping the packaged sshd off"
  $SUDO touch /etc/ssh/sshd_not_to_be_run
fi
if command -v systemctl >/dev/null 2>&1; then
  for unit in ssh.service ssh.socket iperf3.service; do
    if systemctl is-enabled --quiet "$unit" 2>/dev/null; then
      need_root "disabling $unit"
      $SUDO systemctl disable --no-reload --quiet "$unit" || true
    fi
  done
fi

# Password logons go through this PAM service.
if [ ! -f /etc/pam.d/quorvelle ] || ! cmp -s /etc/pam.d/quorvelle <(printf '@include common-auth\n@include common-account\n'); then
  need_root "writing /etc/pam.d/quorvelle"
  printf '@include common-auth\n@include common-account\n' | $SUDO tee /etc/pam.d/quorvelle >/dev/null
fi
# The S3 tests run s3rver, kept outside the sources; QV_TEST_TOOLS_PREFIX moves it.
TOOLS_PREFIX="${QV_TEST_TOOLS_PREFIX:-/opt/quorvelle-testtools}"
S3RVER_VERSION=3.7.1
if ! grep -qs "\"version\": \"$S3RVER_VERSION\"" "$TOOLS_PREFIX/node_modules/s3rver/package.json"; then
  echo "setup: installing s3rver $S3RVER_VERSION into $TOOLS_PREFIX"
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: the S3 tests need node and npm (Node.js 18 or later) on PATH" >&2
    exit 1
  fi
  if [ ! -w "$(dirname "$TOOLS_PREFIX")" ] && [ ! -w "$TOOLS_PREFIX" ]; then
    need_root "installing s3rver into $TOOLS_PREFIX"
  fi
  $SUDO mkdir -p "$TOOLS_PREFIX"
  $SUDO npm install --prefix "$TOOLS_PREFIX" --no-audit --no-fund --loglevel=error \
    "s3rver@$S3RVER_VERSION" >/dev/null
fi

# The WebSocket client tests drive the API server with node's ws beside s3rver.
WS_VERSION=8.18.0
if ! grep -qs "\"version\": \"$WS_VERSION\"" "$TOOLS_PREFIX/node_modules/ws/package.json"; then
  echo "setup: installing ws $WS_VERSION into $TOOLS_PREFIX"
  if [ ! -w "$(dirname "$TOOLS_PREFIX")" ] && [ ! -w "$TOOLS_PREFIX" ]; then
    need_root "installing ws into $TOOLS_PREFIX"
  fi
  $SUDO mkdir -p "$TOOLS_PREFIX"
  $SUDO npm install --prefix "$TOOLS_PREFIX" --no-audit --no-fund --loglevel=error \
    "ws@$WS_VERSION" >/dev/null
fi

echo "setup: all dependencies present"
