#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test inside a private network namespace
# that has only loopback. PostgreSQL and MariaDB are started on 127.0.0.1 in a temporary
# folder for the storage tests and stopped at the end.
#
#   scripts/test.sh              # everything
#   scripts/test.sh -R storage   # extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build

# The tests run in their own network namespace: nothing they start can reach another host.
if [ -z "${ORDALIS_IN_NETNS:-}" ]; then
  exec unshare -n env ORDALIS_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' \
    "$ROOT/scripts/test-in-netns.sh" "$@"
fi
exec "$ROOT/scripts/test-in-netns.sh" "$@"
