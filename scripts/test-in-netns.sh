#!/usr/bin/env bash
# Runs inside the private network namespace made by test.sh: starts the database servers
# on 127.0.0.1, runs ctest, stops the servers.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

WORK=$(mktemp -d /tmp/ordalis-test.XXXXXX)
chmod 755 "$WORK"
PG_PID=""
MY_PID=""
cleanup() {
  [ -n "$PG_PID" ] && su postgres -s /bin/sh -c "/usr/lib/postgresql/15/bin/pg_ctl -D '$WORK/pg' -m immediate stop" >/dev/null 2>&1 || true
  [ -n "$MY_PID" ] && kill "$MY_PID" >/dev/null 2>&1 && wait "$MY_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_postgres() {
  local bin=/usr/lib/postgresql/15/bin
  [ -x "$bin/initdb" ] || return 1
  mkdir -p "$WORK/pg" "$WORK/pgsock"
  chown postgres:postgres "$WORK/pg" "$WORK/pgsock"
  su postgres -s /bin/sh -c "$bin/initdb -D '$WORK/pg' -A trust -U postgres -E UTF8 --locale=C.UTF-8" >"$WORK/pg-init.log" 2>&1 || return 1
  su postgres -s /bin/sh -c "$bin/pg_ctl -D '$WORK/pg' -l '$WORK/pg.log' -w -o \"-c listen_addresses=127.0.0.1 -p 55432 -k $WORK/pgsock -c fsync=off -c max_connections=300\" start" >/dev/null 2>&1 || return 1
  PG_PID=1
  psql -h 127.0.0.1 -p 55432 -U postgres -c "CREATE DATABASE ordalis_test" >/dev/null
  export ORDALIS_TEST_PG_HOST=127.0.0.1 ORDALIS_TEST_PG_PORT=55432 ORDALIS_TEST_PG_USER=postgres \
         ORDALIS_TEST_PG_PASSWORD= ORDALIS_TEST_PG_DB=ordalis_test
}

start_mariadb() {
  command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] || return 1
  mkdir -p "$WORK/my"
  chown mysql:mysql "$WORK/my" 2>/dev/null || true
  mariadb-install-db --user=mysql --datadir="$WORK/my" --auth-root-authentication-method=normal \
    --skip-test-db >"$WORK/my-init.log" 2>&1 || return 1
  /usr/sbin/mariadbd --no-defaults --user=mysql --datadir="$WORK/my" --bind-address=127.0.0.1 \
    --port=53306 --socket="$WORK/my.sock" --pid-file="$WORK/my.pid" --skip-log-bin \
    --innodb-flush-log-at-trx-commit=2 --max-connections=300 >"$WORK/my.log" 2>&1 &
  MY_PID=$!
  for _ in $(seq 1 100); do
    mariadb --socket="$WORK/my.sock" -uroot -e "SELECT 1" >/dev/null 2>&1 && break
    sleep 0.2
  done
  mariadb --socket="$WORK/my.sock" -uroot -e "
    CREATE DATABASE IF NOT EXISTS ordalis_test CHARACTER SET utf8mb4;
    CREATE USER IF NOT EXISTS 'ordalis'@'127.0.0.1' IDENTIFIED BY 'ordalis-test';
    GRANT ALL ON *.* TO 'ordalis'@'127.0.0.1'; FLUSH PRIVILEGES;" || return 1
  export ORDALIS_TEST_MYSQL_HOST=127.0.0.1 ORDALIS_TEST_MYSQL_PORT=53306 \
         ORDALIS_TEST_MYSQL_USER=ordalis ORDALIS_TEST_MYSQL_PASSWORD=ordalis-test \
         ORDALIS_TEST_MYSQL_DB=ordalis_test
}

start_postgres || { echo "test: PostgreSQL could not be started"; cat "$WORK"/pg*.log 2>/dev/null | tail -20; exit 1; }
start_mariadb || { echo "test: MariaDB could not be started"; tail -20 "$WORK"/my*.log 2>/dev/null; exit 1; }

cd "$ROOT/build"
ctest --output-on-failure --timeout 600 "$@"
