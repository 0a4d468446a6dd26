#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local servers need (idempotent).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git curl procps psmisc iproute2
  libboost-dev libboost-system-dev libboost-context-dev libboost-stacktrace-dev
  libyaml-cpp-dev libmariadb-dev libhiredis-dev librabbitmq-dev
  zlib1g-dev libarchive-dev libssl-dev libcurl4-openssl-dev libsodium-dev
  libgoogle-perftools-dev google-perftools rapidjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  mariadb-server mariadb-client redis-server rabbitmq-server amqp-tools
  faketime libfaketime wrk nginx-light prometheus
  clang-14 libclang-rt-14-dev
  libsystemd-dev systemd dpkg-dev man-db groff
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Package scripts must not start system-wide servers: we run our own on loopback.
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  $SUDO rm -f /usr/sbin/policy-rc.d
fi
