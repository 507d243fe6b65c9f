#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Ordalis needs.
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

PACKAGES=(
  cmake g++ ninja-build pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev nlohmann-json3-dev
  libsqlcipher-dev sqlcipher sqlite3
  libpq-dev postgresql
  libmariadb-dev mariadb-server
  libcairo2-dev libpango1.0-dev fonts-dejavu-core libpng-dev
  libqrencode-dev zbar-tools
  libzip-dev unzip zip
  libssl-dev openssl
  libcups2-dev libbluetooth-dev socat
  libprotobuf-dev protobuf-compiler
  libgoogle-perftools-dev
  iproute2 curl wrk
  chromium chromium-driver python3-selenium
  python3 python3-jsonschema prometheus systemd
  cups-daemon cups-client poppler-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The database servers, the print scheduler and Prometheus are started by the tests in
# their own folders; keep the system-wide instances that the packages may have started from
# holding ports.
for svc in postgresql mariadb mysql cups prometheus; do
  $SUDO service "$svc" stop >/dev/null 2>&1 || true
done
