#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it from a working folder.
#
#   scripts/run.sh                 # working folder out/run in the repository
#   scripts/run.sh /srv/ordalis    # any other folder
#
# The service keeps its settings file Ordalis.conf in the working folder and its database
# and logs in the folder Nembra beside its executable, so the executable is copied into the
# working folder. It answers on http://<this machine>:8080 until it is ended (Ctrl+C).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WORK=${1:-$ROOT/out/run}

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build ordalis

mkdir -p "$WORK"
cp build/ordalis "$WORK/ordalis.new"
mv -f "$WORK/ordalis.new" "$WORK/ordalis"
cd "$WORK"
echo "run: working folder $WORK"
exec ./ordalis
