#!/usr/bin/env bash
# A throwaway MariaDB server for tests, benchmarks and the demo.
#
#   mariadb-throwaway.sh start DIR     install (first time), start, load the Tavrix tables
#   mariadb-throwaway.sh stop DIR      shut down cleanly; kill the server if it hangs
#   mariadb-throwaway.sh restart DIR   stop and start again on the same socket and port,
#                                      keeping the data (for reconnection tests)
#   mariadb-throwaway.sh down DIR      stop the server but keep DIR/env (a server outage)
#   mariadb-throwaway.sh up DIR        start a server that `down` stopped, keeping the data
#   mariadb-throwaway.sh sql DIR       run SQL from stdin as the server's root user
#
# Everything lives in DIR: data files, socket, pid file, logs. The server listens
# on a private socket and a free loopback port only. After `start`, DIR holds:
#   env                  shell lines exporting MYSQL_UNIX_PORT, MYSQL_TCP_PORT and
#                        VIRN_TEST_MARIADB_DIR (`. DIR/env` before running a test binary)
#   tavrix_server.conf   a VIRN configuration file for the database `tavrix`
#
# Every `start` drops and recreates the database from scripts/tavrix-schema.sql,
# so each run begins with empty tables. Works as root (as CI does) and as an
# ordinary user.
set -euo pipefail

script_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
schema="$script_dir/tavrix-schema.sql"

db_user=virn
# Test-only credentials: the server is private to DIR and lives for one run.
db_pass='virn-Throwaway-7Q'
db_name=tavrix

die() { echo "mariadb-throwaway: $*" >&2; exit 1; }

[ $# -eq 2 ] || die "usage: $0 start|stop|restart|down|up|sql DIR"
command="$1"
mkdir -p "$2"
dir="$(cd "$2" && pwd)"

data="$dir/data"
pid_file="$dir/mariadbd.pid"
log_file="$dir/mariadbd.log"
env_file="$dir/env"
conf_file="$dir/tavrix_server.conf"
port_file="$dir/port"
socket_file="$dir/socket"

# A Unix socket path must fit in sun_path (108 bytes); deep build trees get a
# short private directory under /tmp instead.
choose_socket() {
  if [ -s "$socket_file" ]; then
    cat "$socket_file"
    return
  fi
  local socket="$dir/mysql.sock"
  if [ "${#socket}" -gt 100 ]; then
    socket="$(mktemp -d /tmp/virn-mariadb.XXXXXX)/mysql.sock"
  fi
  echo "$socket" >"$socket_file"
  echo "$socket"
}

port_in_use() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

choose_port() {
  if [ -s "$port_file" ]; then
    cat "$port_file"
    return
  fi
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! port_in_use "$port"; then
      echo "$port" >"$port_file"
      echo "$port"
      return
    fi
  done
  die "no free loopback port found"
}

server_pid() {
  [ -s "$pid_file" ] || return 1
  local pid
  pid="$(cat "$pid_file")"
  kill -0 "$pid" 2>/dev/null || return 1
  # A stale pid file may name a process that reused the id.
  if [ -r "/proc/$pid/cmdline" ] && ! tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q mariadbd; then
    return 1
  fi
  echo "$pid"
}

as_root_sql() {
  mariadb --no-defaults --protocol=socket --socket="$(cat "$socket_file")" -uroot "$@"
}

user_option=()
if [ "$(id -u)" -eq 0 ]; then
  # mariadbd refuses to run as root unless told to.
  user_option=(--user=root)
fi

install_server() {
  [ -d "$data/mysql" ] && return
  rm -rf "$data"
  mkdir -p "$data"
  # A root account with an empty password that only the private socket reaches.
  mariadb-install-db --no-defaults "${user_option[@]}" --datadir="$data" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 \
    || { tail -n 30 "$dir/install.log" >&2; die "mariadb-install-db failed (log: $dir/install.log)"; }
}

start_server() {
  if server_pid >/dev/null; then
    return
  fi
  local socket port
  socket="$(choose_socket)"
  port="$(choose_port)"
  port_in_use "$port" && die "port $port is taken by another process"
  rm -f "$socket" "$pid_file"
  # Detached and with no inherited descriptors, so whoever started it (CTest)
  # does not wait for the server to end.
  setsid mariadbd --no-defaults "${user_option[@]}" \
    --datadir="$data" --socket="$socket" --port="$port" --bind-address=127.0.0.1 \
    --pid-file="$pid_file" --log-error="$log_file" --tmpdir="$dir" \
    --skip-name-resolve --skip-log-bin --performance-schema=OFF \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
    --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    </dev/null >>"$dir/mariadbd.out" 2>&1 &
  local launched=$!
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults --protocol=socket --socket="$socket" -uroot \
      --connect-timeout=1 ping >/dev/null 2>&1; then
      [ -s "$pid_file" ] || echo "$launched" >"$pid_file"
      return
    fi
    if ! kill -0 "$launched" 2>/dev/null; then
      tail -n 30 "$log_file" >&2 || true
      die "mariadbd exited during start-up (log: $log_file)"
    fi
    sleep 0.1
  done
  kill -9 "$launched" 2>/dev/null || true
  die "mariadbd did not answer within 30 s (log: $log_file)"
}

load_schema() {
  {
    echo "DROP DATABASE IF EXISTS \`$db_name\`;"
    echo "CREATE DATABASE \`$db_name\` CHARACTER SET utf8mb4;"
    echo "CREATE USER IF NOT EXISTS '$db_user'@'localhost' IDENTIFIED BY '$db_pass';"
    echo "CREATE USER IF NOT EXISTS '$db_user'@'127.0.0.1' IDENTIFIED BY '$db_pass';"
    echo "GRANT ALL ON \`$db_name\`.* TO '$db_user'@'localhost';"
    echo "GRANT ALL ON \`$db_name\`.* TO '$db_user'@'127.0.0.1';"
    echo "USE \`$db_name\`;"
    cat "$schema"
  } | as_root_sql
}

write_env() {
  local socket port
  socket="$(cat "$socket_file")"
  port="$(cat "$port_file")"
  cat >"$env_file" <<EOF
export MYSQL_UNIX_PORT='$socket'
export MYSQL_TCP_PORT='$port'
export VIRN_TEST_MARIADB_DIR='$dir'
EOF
  cat >"$conf_file" <<EOF
# Throwaway test database (scripts/mariadb-throwaway.sh); reach it with
# MYSQL_UNIX_PORT and MYSQL_TCP_PORT from $env_file.
dbuser $db_user
dbpass $db_pass
dbhost localhost
dbname $db_name
EOF
}

stop_server() {
  local pid
  pid="$(server_pid)" || { rm -f "$pid_file"; return 0; }
  mariadb-admin --no-defaults --protocol=socket --socket="$(cat "$socket_file")" -uroot \
    --connect-timeout=2 shutdown >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$pid_file"; return 0; }
    sleep 0.1
  done
  echo "mariadb-throwaway: mariadbd $pid did not stop in 30 s; killing it" >&2
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$pid_file"
}

case "$command" in
  start)
    install_server
    if ! server_pid >/dev/null; then
      # A fresh run picks a fresh socket and port; only restart and up keep them.
      rm -f "$port_file" "$socket_file"
    fi
    start_server
    load_schema
    write_env
    ;;
  stop)
    stop_server
    if [ -s "$socket_file" ]; then
      case "$(cat "$socket_file")" in
        /tmp/virn-mariadb.*) rm -rf "$(dirname "$(cat "$socket_file")")" ;;
      esac
    fi
    rm -f "$env_file" "$socket_file" "$port_file"
    ;;
  restart)
    stop_server
    start_server
    ;;
  down)
    stop_server
    ;;
  up)
    start_server
    ;;
  sql)
    server_pid >/dev/null || die "no server running in $dir"
    as_root_sql "$db_name"
    ;;
  *)
    die "unknown command '$command' (start, stop, restart, down, up, sql)"
    ;;
esac
