#!/usr/bin/env bash
# Training throughput of `virn -t` for each backend.
#
#   bench/train_bench.sh VIRN [MODULES] [DAYS]
#
# Starts a throwaway MariaDB server, loads MODULES modules (default 100) with
# DAYS days (default 30) of history every 300 s, then runs `VIRN -c CONF -t`
# once per backend, each time on an empty model directory, with the backend
# chosen the way an operator chooses it: virnserver_backend in the
# configuration file. Prints, per backend, the wall-clock time, the CPU time
# of virn and its children (a steadier figure on a shared machine), modules per
# second, the peak resident memory (of virn or of the largest process it
# started and reaped, such as a cross-validation worker of the Prophet fits),
# and how many modules ended with a best model.
#
# Environment: MIN_TRAIN (virnserver_min_train, default 28d: the server's 30d
# less two days, since the span must exceed it for any module to be fitted),
# BACKENDS (default "iforest prophet"), KEEP=1 to keep the work directory.
# Build VIRN optimised for figures worth quoting:
#   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release && cmake --build build-release -j2 --target virn
set -euo pipefail

[ $# -ge 1 ] && [ $# -le 3 ] || { echo "usage: $0 VIRN [MODULES] [DAYS]" >&2; exit 2; }
virn="$(realpath "$1")"
modules="${2:-100}"
days="${3:-30}"
min_train="${MIN_TRAIN:-28d}"
backends="${BACKENDS:-iforest prophet}"
[ -x "$virn" ] || { echo "train_bench: '$1' is not an executable" >&2; exit 2; }
for number in "$modules" "$days"; do
  [[ "$number" =~ ^[1-9][0-9]*$ ]] || { echo "train_bench: '$number' is not a positive whole number" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "train_bench: GNU time (/usr/bin/time) is needed" >&2; exit 1; }

scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")/../scripts" && pwd)"
work="$(mktemp -d /tmp/virn-train-bench.XXXXXX)"
db="$work/db"
cleanup() {
  bash "$scripts/mariadb-throwaway.sh" stop "$db" >/dev/null 2>&1 || true
  if [ "${KEEP:-0}" = 1 ]; then echo "work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

bash "$scripts/mariadb-throwaway.sh" start "$db" >/dev/null
# shellcheck disable=SC1091
. "$db/env"
bash "$scripts/seed-modules.sh" "$db" "$modules" >/dev/null

# DAYS x 288 samples per module, the newest five minutes ago: a daily wave,
# a weekly one and some noise.
now=$(date +%s)
steps=$((days * 288))
bash "$scripts/mariadb-throwaway.sh" sql "$db" <<SQL
SET SESSION max_recursive_iterations = $((steps + 1));
INSERT INTO tagente_datos (id_agente_modulo, datos, utimestamp)
  WITH RECURSIVE steps(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM steps WHERE i < $steps)
  SELECT m.id_agente_modulo,
         50 + MOD(m.id_agente_modulo, 7) + 10 * SIN(2 * PI() * MOD($now - 300 * s.i, 86400) / 86400)
           + 3 * SIN(2 * PI() * MOD($now - 300 * s.i, 604800) / 604800) + RAND(m.id_agente_modulo * 100000 + s.i),
         $now - 300 * s.i
  FROM steps s CROSS JOIN tagente_modulo m
  WHERE m.id_agente_modulo BETWEEN 1 AND $modules;
SQL
rows=$(echo "SELECT COUNT(*) FROM tagente_datos;" | bash "$scripts/mariadb-throwaway.sh" sql "$db" | tail -n 1)

printf 'modules %s, %s days of 300 s history each (%s rows), min_train %s, %s cores\n' \
  "$modules" "$days" "$rows" "$min_train" "$(nproc)"
printf '%-8s %10s %10s %10s %14s %8s\n' backend seconds "CPU s" modules/s "peak RSS MiB" fitted
for backend in $backends; do
  models="$work/models-$backend"
  mkdir -p "$models"
  conf="$work/$backend.conf"
  {
    cat "$db/tavrix_server.conf"
    echo "virnserver_path $models"
    echo "virnserver_backend $backend"
    echo "virnserver_min_train $min_train"
  } >"$conf"

  # GNU time takes the peak from wait4, which covers virn and every child it
  # reaped: the cross-validation workers of the Prophet fits included.
  stats="$work/$backend.time"
  /usr/bin/time -v -o "$stats" "$virn" -c "$conf" -t 2>"$work/$backend.log" \
    || { echo "train_bench: virn -t failed for $backend (log: $work/$backend.log)" >&2; KEEP=1; exit 1; }
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$stats")
  seconds=$(awk -v t="$wall" 'BEGIN { n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }')
  peak_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$stats")
  cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {print s}' "$stats")
  fitted=$( (grep -l '"best_model_id": "' "$models"/*/config 2>/dev/null || true) | wc -l)
  awk -v b="$backend" -v s="$seconds" -v c="$cpu" -v m="$modules" -v p="$peak_kib" -v f="$fitted" \
    'BEGIN { printf "%-8s %10.2f %10.2f %10.2f %14.1f %8d\n", b, s, c, m / s, p / 1024, f }'
done
