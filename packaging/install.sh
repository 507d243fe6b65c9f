#!/usr/bin/env bash
# Installs the built service as the systemd unit "ordalis" and starts it (run as root):
#   the system user ordalis, /opt/ordalis/ordalis (the program, owned by root),
#   /opt/ordalis/Nembra (its data folder, owned by ordalis), /var/lib/ordalis (its working
#   folder, made by systemd), /etc/systemd/system/ordalis.service.
# Run again after a new build to update the program; settings and data stay.
#
#   packaging/install.sh [path/to/ordalis]      # default: build/ordalis
set -euo pipefail
cd "$(dirname "$0")/.."
BINARY=${1:-${ORDALIS_BUILD_DIR:-build}/ordalis}
[ "$(id -u)" -eq 0 ] || { echo "install: run as root" >&2; exit 1; }
[ -x "$BINARY" ] || { echo "install: no program at $BINARY; build it first" >&2; exit 1; }

getent group ordalis >/dev/null || groupadd --system ordalis
getent passwd ordalis >/dev/null ||
  useradd --system --gid ordalis --home-dir /var/lib/ordalis --no-create-home \
    --shell /usr/sbin/nologin ordalis

install -d -m 0755 /opt/ordalis
install -d -o ordalis -g ordalis -m 0750 /opt/ordalis/Nembra
install -m 0644 README.md /opt/ordalis/README.md
install -m 0755 "$BINARY" /opt/ordalis/ordalis.new
mv -f /opt/ordalis/ordalis.new /opt/ordalis/ordalis
install -m 0644 packaging/ordalis.service /etc/systemd/system/ordalis.service

systemctl daemon-reload
systemctl enable ordalis >/dev/null
systemctl restart ordalis
echo "install: ordalis runs; systemctl status ordalis"
