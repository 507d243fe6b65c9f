#!/usr/bin/env bash
# Installs what is missing, builds the service, the tool and the local OFD, and runs the
# service from a working folder with the local OFD beside it.
#
#   scripts/run.sh                    # working folder out/run in the repository
#   scripts/run.sh /srv/ordalis       # any other folder
#   scripts/run.sh --no-ofd-sim       # without the local OFD, for a real OFD
#
# The service keeps its settings file Ordalis.conf in the working folder and its database
# and logs in the folder Nembra beside its executable, so the executable is copied into the
# working folder. It answers on http://<this machine>:8080; the local OFD listens on
# 127.0.0.1:7777, where the built-in test OFD entry points. Ctrl+C stops both.
#
# ORDALIS_BUILD_DIR names the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${ORDALIS_BUILD_DIR:-build}

WITH_SIM=1
WORK=""
for arg in "$@"; do
  case "$arg" in
    --no-ofd-sim) WITH_SIM="" ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run: unknown option $arg" >&2; exit 2 ;;
    *) WORK=$arg ;;
  esac
done
WORK=${WORK:-$ROOT/out/run}

bash scripts/setup.sh
[ -f "$BUILD/CMakeCache.txt" ] ||
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target ordalis ordalis-tool ordalis-ofd-sim

mkdir -p "$WORK"
cp "$BUILD/ordalis" "$WORK/ordalis.new"
mv -f "$WORK/ordalis.new" "$WORK/ordalis"

SIM_PID=""
ORDALIS_PID=""
stop_all() {
  trap - INT TERM EXIT
  [ -n "$ORDALIS_PID" ] && kill -TERM "$ORDALIS_PID" 2>/dev/null || true
  [ -n "$SIM_PID" ] && kill -TERM "$SIM_PID" 2>/dev/null || true
  [ -n "$ORDALIS_PID" ] && wait "$ORDALIS_PID" 2>/dev/null || true
  [ -n "$SIM_PID" ] && wait "$SIM_PID" 2>/dev/null || true
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap stop_all EXIT

if [ -n "$WITH_SIM" ]; then
  "$BUILD/ordalis-ofd-sim" --host 127.0.0.1 --port 7777 &
  SIM_PID=$!
  echo "run: local OFD on 127.0.0.1:7777 (pid $SIM_PID)"
fi

cd "$WORK"
echo "run: working folder $WORK"
# The service reads a line from standard input after it has stopped; it gets none here.
./ordalis </dev/null &
ORDALIS_PID=$!
# Whichever of the two ends first ends the run and stops the other.
wait -n
