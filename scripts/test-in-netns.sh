#!/usr/bin/env bash
# Runs inside the private network namespace made by test.sh: starts PostgreSQL and MariaDB
# on 127.0.0.1 in a temporary folder (both at once), runs ctest, stops the servers.
#
#   ORDALIS_BUILD_DIR   build folder to run ctest in (default: build)
#   --run CMD ARGS...   run CMD with the servers up instead of ctest (benchmarks, by hand):
#     unshare -n bash -c 'ip link set lo up; scripts/test-in-netns.sh --run build/bench_storage'
#
# The storage tests read ORDALIS_TEST_PG_HOST/PORT/USER/PASSWORD/DB and
# ORDALIS_TEST_MYSQL_HOST/PORT/USER/PASSWORD/DB; a server that cannot be started fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${ORDALIS_BUILD_DIR:-build}

PG_BIN=/usr/lib/postgresql/15/bin
PG_PORT=55432
MY_PORT=53306

# PostgreSQL refuses to run as root: as root the servers run as their system users,
# otherwise as the calling user.
if [ "$(id -u)" -eq 0 ]; then
  as_postgres() { su postgres -s /bin/sh -c "$1"; }
  MY_USER=mysql
else
  as_postgres() { sh -c "$1"; }
  MY_USER=$(id -un)
fi

WORK=$(mktemp -d /tmp/ordalis-test.XXXXXX)
chmod 755 "$WORK"
PG_STARTED=""
MY_PID=""
cleanup() {
  if [ -n "$PG_STARTED" ]; then
    as_postgres "$PG_BIN/pg_ctl -D '$WORK/pg/data' -m immediate stop" >/dev/null 2>&1 || true
  fi
  if [ -n "$MY_PID" ]; then
    kill "$MY_PID" >/dev/null 2>&1 || true
    wait "$MY_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# PostgreSQL 15: everything initdb and the server write (cluster, socket, log) lives in a
# folder their user owns.
start_postgres() {
  [ -x "$PG_BIN/initdb" ] || { echo "no $PG_BIN/initdb"; return 1; }
  mkdir -p "$WORK/pg"
  [ "$(id -u)" -ne 0 ] || chown postgres:postgres "$WORK/pg"
  as_postgres "$PG_BIN/initdb -D '$WORK/pg/data' -A trust -U postgres -E UTF8 \
      --locale=C.UTF-8 --no-sync" >"$WORK/pg-init.log" 2>&1 || return 1
  as_postgres "$PG_BIN/pg_ctl -D '$WORK/pg/data' -l '$WORK/pg/server.log' -w -t 60 \
      -o \"-c listen_addresses=127.0.0.1 -p $PG_PORT -k '$WORK/pg' -c fsync=off \
      -c synchronous_commit=off -c full_page_writes=off -c max_connections=300\" start" \
      >>"$WORK/pg-init.log" 2>&1 || return 1
  PG_STARTED=1
  psql -h 127.0.0.1 -p "$PG_PORT" -U postgres -qc "CREATE DATABASE ordalis_test" \
    >>"$WORK/pg-init.log" 2>&1 || return 1
}

start_mariadb() {
  [ -x /usr/sbin/mariadbd ] || { echo "no /usr/sbin/mariadbd"; return 1; }
  mkdir -p "$WORK/my/data"
  [ "$(id -u)" -ne 0 ] || chown -R mysql:mysql "$WORK/my"
  mariadb-install-db --no-defaults --user="$MY_USER" --datadir="$WORK/my/data" \
    --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
    >"$WORK/my-init.log" 2>&1 || return 1
  /usr/sbin/mariadbd --no-defaults --user="$MY_USER" --datadir="$WORK/my/data" \
    --bind-address=127.0.0.1 --port="$MY_PORT" --socket="$WORK/my/my.sock" \
    --pid-file="$WORK/my/my.pid" --skip-log-bin --skip-name-resolve \
    --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 --max-connections=300 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    >"$WORK/my/server.log" 2>&1 &
  MY_PID=$!
  for _ in $(seq 1 300); do
    mariadb --socket="$WORK/my/my.sock" -uroot -e "SELECT 1" >/dev/null 2>&1 && break
    kill -0 "$MY_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  mariadb --socket="$WORK/my/my.sock" -uroot -e "
    CREATE DATABASE IF NOT EXISTS ordalis_test CHARACTER SET utf8mb4;
    CREATE USER IF NOT EXISTS 'ordalis'@'127.0.0.1' IDENTIFIED BY 'ordalis-test';
    GRANT ALL ON *.* TO 'ordalis'@'127.0.0.1'; FLUSH PRIVILEGES;" >>"$WORK/my-init.log" 2>&1
}

# Both servers initialise side by side; each reports into its own status file.
( start_postgres && echo ok >"$WORK/pg.status" ) &
PG_JOB=$!
start_mariadb && echo ok >"$WORK/my.status" || true
wait "$PG_JOB" || true
[ -f "$WORK/pg/data/postmaster.pid" ] && PG_STARTED=1

if [ ! -f "$WORK/pg.status" ]; then
  echo "test: PostgreSQL could not be started"
  tail -20 "$WORK/pg-init.log" "$WORK/pg/server.log" 2>/dev/null
  exit 1
fi
if [ ! -f "$WORK/my.status" ]; then
  echo "test: MariaDB could not be started"
  tail -20 "$WORK/my-init.log" "$WORK/my/server.log" 2>/dev/null
  exit 1
fi

export ORDALIS_TEST_PG_HOST=127.0.0.1 ORDALIS_TEST_PG_PORT=$PG_PORT ORDALIS_TEST_PG_USER=postgres \
       ORDALIS_TEST_PG_PASSWORD= ORDALIS_TEST_PG_DB=ordalis_test
export ORDALIS_TEST_MYSQL_HOST=127.0.0.1 ORDALIS_TEST_MYSQL_PORT=$MY_PORT \
       ORDALIS_TEST_MYSQL_USER=ordalis ORDALIS_TEST_MYSQL_PASSWORD=ordalis-test \
       ORDALIS_TEST_MYSQL_DB=ordalis_test

if [ "${1:-}" = "--run" ]; then
  shift
  "$@"
  exit $?
fi
cd "$ROOT/$BUILD_DIR"
ctest --output-on-failure --timeout 600 "$@"
