# shellcheck shell=bash
# bench/run's durable store scenarios, sourced by bench/run (it uses its helpers, cores and
# figures, and restart.sh's replicas behind HAProxy): what `events: {store: database}` costs and
# whether it keeps its word, counted event by event.
#
# Every load here is bench/webhook-load: each event with an id and a type of its own, so that a
# stored event is never a repeat by accident and its task line ("line webhook type not match
# (t1-SEQ)") names it; bench/webhook-tally reads the services' output against the load's log of
# the bodies answered 200. PostgreSQL is a cluster of its own for these scenarios: fsync,
# synchronous_commit and full_page_writes on, otherwise the package's settings, on cores of its
# own (10-14 when there are 15).
#
#   durable        cardbot with the store, cardbot with the memory store and the two storing
#                  peers (fastify with pg, fastify with graphile-worker), 1-event and 10-event
#                  bodies at 128 connections; then both cardbots open loop at the --rate for
#                  store_open_seconds, with the checkpoints PostgreSQL made in that window
#   kill           three replicas with the store behind HAProxy, one killed with kill -9 every
#                  10 s under a steady open-loop load and started again at once; then up to the
#                  lease plus 10 s for every acknowledged event's task line
#   redeliver      the same replicas, no kill: 10 % of the bodies sent again (same ids,
#                  isRedelivery true), half of them while the first copy is in flight
#   outage         one cardbot with the store, open loop 2,000 bodies/s, PostgreSQL stopped for
#                  5 s and started again; then every body answered 200 looked up in the store
#   memory-outage  three replicas with the memory store behind HAProxy (its checks on /ready),
#                  open loop 2,000 bodies/s, PostgreSQL stopped for 10 s

store_scenarios=(durable kill redeliver outage memory-outage)
store_load_tool=$root/build/release/bench/webhook-load
store_tally_tool=$root/build/release/bench/webhook-tally
store_pg_dir=""
store_tally_pid=""
store_load_pid=""
# The lease after which another replica runs a dead one's events, and the wait the kill
# scenario allows beyond it.
store_lease=20
store_wait=$((store_lease + 10))
store_kill_every=10
store_kills=$((duration >= 10 ? 10 : 2))
store_open_seconds=$((duration >= 10 ? 120 : 10))
store_short=$((duration >= 10 ? 30 : 8))
store_outage_rate=2000
store_outage_seconds=5
store_memory_outage_seconds=10
store_kill_rate=2000
store_kill_events=10
# Each load of a run gets a generator number of its own, so that its events never share a name
# with another scenario's (the store may still run those).
store_generator=0

# PostgreSQL's cores: 10-14 beside the servers' 0-1 and the load's 2-9; on a smaller machine the
# cores above the load's, or the load's own. The durable goals are judged from 12 cores up.
if ((cores >= 15)); then
  pin_store_pg=(taskset -c 10-14)
  store_pg_cores="cores 10-14"
elif ((cores - 1 > ${last_load:-cores})); then
  pin_store_pg=(taskset -c "$((last_load + 1))-$((cores - 1))")
  store_pg_cores="cores $((last_load + 1))-$((cores - 1))"
else
  pin_store_pg=("${pin_load[@]}")
  store_pg_cores="the load's cores"
fi
store_judged=$((cores >= 12 ? 1 : 0))

# Whether any durable store scenario is part of this run.
store_selected() {
  local s
  for s in "${store_scenarios[@]}"; do selected "$s" && return 0; done
  return 1
}

# Runs SQL $1 on the store's cluster; prints the rows unaligned.
store_sql() {
  PGPASSWORD=$CARDBOT_PG_PASS psql -h "$CARDBOT_PG_HOST" -p "$CARDBOT_PG_PORT" -U "$CARDBOT_PG_USER" \
    -d "$CARDBOT_PG_DB" -XAtq -v ON_ERROR_STOP=1 -c "$1"
}

store_pg_start() {
  "${pin_store_pg[@]}" scripts/pg-cluster start "$store_pg_dir" >>"$scratch/store-pg.log" 2>&1 ||
    { cat "$scratch/store-pg.log" >&2; die "the store's PostgreSQL did not start"; }
}
store_pg_stop() { scripts/pg-cluster stop "$store_pg_dir" >>"$scratch/store-pg.log" 2>&1; }

# The store's own cluster, durable: pg-cluster's throwaway settings undone (ALTER SYSTEM wins
# over postgresql.conf), the package's shared_buffers, every checkpoint logged; restarted so
# that all of it holds. max_connections stays at pg-cluster's 400: three replicas' pools and two
# peers of two workers each hold more than the package's 100.
start_store_postgres() {
  log "PostgreSQL for the store ($store_pg_cores, fsync and synchronous_commit on)"
  store_pg_dir=$scratch/store-pg
  mkdir -p "$store_pg_dir"
  store_pg_start
  # shellcheck source=/dev/null
  source "$store_pg_dir/env"
  local setting
  for setting in "fsync = on" "synchronous_commit = on" "full_page_writes = on" \
    "shared_buffers = '128MB'" "log_checkpoints = on" "log_min_messages = warning"; do
    store_sql "ALTER SYSTEM SET $setting" >/dev/null
  done
  store_pg_stop
  store_pg_start
  [[ $(store_sql "SHOW fsync")/$(store_sql "SHOW synchronous_commit") == on/on ]] ||
    die "the store's PostgreSQL does not run with fsync and synchronous_commit on"
}

# "commits wal_syncs wal_bytes" of the store's database so far: with the bodies of a run, how
# many bodies a commit carried, how many fsyncs of the WAL they took, and its bytes.
store_wal_counts() {
  store_sql "SELECT (SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()),
    wal_sync, wal_bytes FROM pg_stat_wal" | tr '|' ' '
}

# Per second over $3 seconds between store_wal_counts $1 and $2: "commits syncs wal_mib".
store_wal_rates() {
  awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN {split(a, x, " "); split(b, y, " ")
    printf "%.0f %.0f %.1f\n", (y[1] - x[1]) / t, (y[2] - x[2]) / t, (y[3] - x[3]) / t / 1048576}'
}

# Checkpoints PostgreSQL has made so far (timed and requested).
store_checkpoints() { store_sql "SELECT checkpoints_timed + checkpoints_req FROM pg_stat_bgwriter"; }

# Events stored and not yet handled (nor set aside as failed); 0 without the store's tables.
store_unfinished() {
  store_sql "SELECT count(*) FROM event_queue WHERE failed_at IS NULL" 2>/dev/null || echo 0
}

# Empties the store before a scenario, so that none inherits another's unfinished events.
store_reset() {
  store_sql "TRUNCATE event_keys, event_queue, event_owners" >/dev/null 2>&1 || true
}

# Events the store holds (0 when its tables are not there).
store_event_count() { store_sql "SELECT count(*) FROM event_keys" 2>/dev/null || echo 0; }

# ---- load and tally ----------------------------------------------------------------------------

# Runs webhook-load on the load cores with arguments $@ (the port, secret and the next generator
# number, which its caller counts: it runs in a subshell); prints its RESULT line.
store_load() {
  local port=$1
  shift
  "${pin_load[@]}" "$store_load_tool" --port "$port" --secret "$secret" \
    --generator "$store_generator" "$@" \
    >"$scratch/store-load.out" 2>"$scratch/store-load.err" ||
    die "webhook-load failed: $(cat "$scratch/store-load.err")"
  grep '^RESULT ' "$scratch/store-load.out" || die "webhook-load printed no result"
}

# Starts webhook-tally in the background on output files $2..., waiting up to $1 s after the
# load for the task lines, against the acknowledgements the
# load writes to $scratch/acks; store_tally_end ends it.
store_tally_start() {
  local wait=$1 files min_wait=${store_min_wait:-0}
  shift
  files=$(IFS=,; echo "$*")
  rm -f "$scratch/acks" "$scratch/load-ended"
  "${pin_load[@]}" "$store_tally_tool" --acks "$scratch/acks" --lines "$files" \
    --until "$scratch/load-ended" --max-wait "$wait" --min-wait "$min_wait" >"$scratch/tally.out" 2>&1 &
  store_tally_pid=$!
}

# Tells the tally that the load has ended and waits for it; sets store_tally to its RESULT line.
store_tally_end() {
  touch "$scratch/load-ended"
  wait "$store_tally_pid" || die "webhook-tally failed: $(cat "$scratch/tally.out")"
  store_tally_pid=""
  store_tally=$(grep '^RESULT ' "$scratch/tally.out") || die "webhook-tally printed no result"
}

# Ends what a store scenario left running, for bench/run's clean-up.
stop_store_processes() {
  if [[ -n "$store_load_pid" ]]; then kill -TERM "$store_load_pid" 2>/dev/null || true; fi
  if [[ -n "$store_tally_pid" ]]; then kill -TERM "$store_tally_pid" 2>/dev/null || true; fi
}

# ---- durable: saturating and open loop ----------------------------------------------------------

store_servers=(cardbot-store cardbot fastify-pg fastify-graphile)

# One saturating run of server $1 with bodies of $2 events at 128 connections.
measure_store_saturating() {
  local name=$1 events=$2 result others wal_before wal_after
  start_server "$name"
  check_answers "$name" event1
  [[ "$name" == cardbot-store ]] && store_active=$(($(store_event_count) > 0))
  mark_cores
  store_generator=$((store_generator + 1))
  wal_before=$(store_wal_counts)
  result=$(store_load "${server_url##*:}" --connections 128 --events "$events" \
    --seconds $((duration + 1)) --warmup 1)
  wal_after=$(store_wal_counts)
  others=$(others_share)
  store_expect_all_200 "$name durable ${events}-event" "$result"
  figure[store/$name/$events]="$(field "$result" rps) $(field "$result" p50_us) \
$(field "$result" p99_us) $(server_hwm_kib) $others \
$(store_wal_rates "$wal_before" "$wal_after" $((duration + 1)))"
  stop_server
  log "$name durable ${events}-event c128: ${figure[store/$name/$events]}"
}

# Fails the run unless every request of RESULT line $2 was answered 200.
store_expect_all_200() {
  local sent ok
  sent=$(field "$2" sent)
  ok=$(field "$2" answered200)
  ((sent > 0 && ok == sent)) || die "$1: $ok of $sent requests answered 200 ($2)"
}

# The open loop at the --rate for store_open_seconds, cardbot with the store and without.
measure_store_open() {
  local name=$1 result before after
  start_server "$name"
  check_answers "$name" event1
  before=$(store_checkpoints)
  mark_cores
  store_generator=$((store_generator + 1))
  result=$(store_load "${server_url##*:}" --rate "$rate_total" --events 1 \
    --seconds $((store_open_seconds + 1)) --warmup 1)
  local others
  others=$(others_share)
  after=$(store_checkpoints)
  store_expect_all_200 "$name open loop" "$result"
  figure[store/$name/open]="$(field "$result" rps) $(field "$result" p50_us) \
$(field "$result" p99_us) $(field "$result" p999_us) $(field "$result" max_us) \
$(field "$result" late) $((after - before)) $others"
  stop_server
  log "$name open loop $rate_total/s: ${figure[store/$name/open]}"
}

measure_durable() {
  local events name
  for events in 1 10; do
    for name in "${store_servers[@]}"; do measure_store_saturating "$name" "$events"; done
  done
  for name in cardbot-store cardbot; do measure_store_open "$name"; done
}

# ---- replicas behind HAProxy: kill -9, redeliveries, a database outage -------------------------

# The replicas' output files.
store_replica_outputs() {
  local i outs=()
  for ((i = 1; i <= restart_replicas; i++)); do outs+=("$scratch/replica$i.out"); done
  echo "${outs[*]}"
}

# Three replicas with the store (or, with $1 = memory, without) behind HAProxy.
start_store_replicas() {
  replica_extra_config=""
  replica_args=()
  if [[ "${1:-store}" == store ]]; then
    replica_extra_config="events: {store: database}"
    replica_args=(-dbtool)
  fi
  start_balanced haproxy
}

stop_store_replicas() {
  stop_balanced
  replica_extra_config=""
  replica_args=()
}

# Kills replica $1 with kill -9 and starts it again at once on the same ports and output.
kill_replica() {
  local i=$1
  kill -KILL "${restart_pid[i]}" 2>/dev/null || true
  wait "${restart_pid[i]}" 2>/dev/null || true
  start_replica "$i"
}

# The open-loop load of the replica scenarios in the background, for $1 s at $2 bodies/s of $3
# events, further arguments passed on; store_background_end waits for it.
store_background_load() {
  local seconds=$1 rate=$2 events=$3
  shift 3
  store_generator=$((store_generator + 1))
  "${pin_load[@]}" "$store_load_tool" --port "$restart_front" --secret "$secret" \
    --generator "$store_generator" --rate "$rate" \
    --events "$events" --seconds "$seconds" --acks "$scratch/acks" "$@" \
    >"$scratch/store-load.out" 2>"$scratch/store-load.err" &
  store_load_pid=$!
}

# Waits for the background load; sets store_result to its RESULT line.
store_background_end() {
  wait "$store_load_pid" || die "webhook-load failed: $(cat "$scratch/store-load.err")"
  store_load_pid=""
  store_result=$(grep '^RESULT ' "$scratch/store-load.out") || die "webhook-load printed no result"
}

measure_kill() {
  local seconds=$(((store_kills + 1) * store_kill_every)) k outs
  store_reset
  start_store_replicas
  read -ra outs <<<"$(store_replica_outputs)"
  # The events that the last killed replica ran but had not yet marked run again once its lease
  # lapses: follow the output until then, to count them.
  store_min_wait=$((store_wait - store_kill_every)) store_tally_start "$store_wait" "${outs[@]}"
  store_background_load "$seconds" "$store_kill_rate" "$store_kill_events"
  for ((k = 1; k <= store_kills; k++)); do
    sleep "$store_kill_every"
    kill_replica $(((k - 1) % restart_replicas + 1))
  done
  store_background_end
  store_tally_end
  local unfinished
  unfinished=$(store_unfinished)
  stop_store_replicas
  figure[store/kill]="$(store_fields "$store_result") $(store_tally_fields "$store_tally") $unfinished"
  log "store kill: ${figure[store/kill]}"
}

# Prints the fields $2... of RESULT line $1, in that order.
fields_of() {
  local line=$1 name out=()
  shift
  for name in "$@"; do out+=("$(field "$line" "$name")"); done
  echo "${out[*]}"
}
# "sent answered200 status503 other_status cut timed_out refused" of load line $1.
store_fields() { fields_of "$1" sent answered200 status503 other_status cut timed_out refused; }
# "acked_events with_line missing twice late late_max_ms waited_ms" of tally line $1.
store_tally_fields() { fields_of "$1" acked_events with_line missing twice late late_max_ms waited_ms; }

measure_redeliver() {
  local outs unfinished
  store_reset
  start_store_replicas
  read -ra outs <<<"$(store_replica_outputs)"
  store_tally_start "$store_wait" "${outs[@]}"
  store_background_load "$store_short" "$store_outage_rate" 1 --redeliver 0.1
  store_background_end
  store_tally_end
  unfinished=$(store_unfinished)
  stop_store_replicas
  figure[store/redeliver]="$(store_fields "$store_result") $(field "$store_result" repeats) \
$(store_tally_fields "$store_tally") $unfinished"
  log "store redeliver: ${figure[store/redeliver]}"
}

# PostgreSQL stopped $1 s into the load and started again $2 s later; sets store_down_ms (the
# stop had ended), store_starting_ms (the start begins) and store_up_ms (it has ended), Unix
# milliseconds.
store_outage() {
  sleep "$1"
  store_pg_stop
  store_down_ms=$(date +%s%3N)
  sleep "$2"
  store_starting_ms=$(date +%s%3N)
  store_pg_start
  store_up_ms=$(date +%s%3N)
}

# From the load's request log: "ok_during failed_other slow_503 max_503_ms last_bad_after_up_ms"
# (bodies answered 200 while the database was down, requests neither 200 nor 503, 503s later
# than 1.1 s after their last byte, the slowest 503, and how long after the database's return
# the last request that was not answered 200 was sent).
outage_figures() {
  awk -v down="$store_down_ms" -v starting="$store_starting_ms" -v up="$store_up_ms" '
    $2 == 200 && $1 >= down && $1 < starting {ok++}
    $2 != 200 && $2 != 503 {other++}
    $2 == 503 {if ($3 > 1100000) slow++; if ($3 > max) max = $3}
    $2 != 200 && $1 >= up && $1 - up > last {last = $1 - up}
    END {printf "%d %d %d %d %d\n", ok, other, slow, max / 1000, last}' "$scratch/requests"
}

# Acknowledged events that the store does not hold, looked up by their ids after the run.
acked_not_stored() {
  "$store_tally_tool" --print ids --acks "$scratch/acks" >"$scratch/acked-ids"
  chmod 644 "$scratch/acked-ids"
  PGPASSWORD=$CARDBOT_PG_PASS psql -h "$CARDBOT_PG_HOST" -p "$CARDBOT_PG_PORT" -U "$CARDBOT_PG_USER" \
    -d "$CARDBOT_PG_DB" -XAtq -v ON_ERROR_STOP=1 <<EOF
CREATE TEMP TABLE acked (event_id text);
\\copy acked FROM '$scratch/acked-ids'
SELECT count(*) FROM acked a WHERE NOT EXISTS (SELECT 1 FROM event_keys k WHERE k.event_id = a.event_id);
EOF
}

measure_outage() {
  local seconds=$((store_outage_seconds + 15)) missing
  store_reset
  start_server cardbot-store
  check_answers cardbot-store event1
  rm -f "$scratch/acks" "$scratch/requests"
  store_generator=$((store_generator + 1))
  "${pin_load[@]}" "$store_load_tool" --port "${server_url##*:}" --secret "$secret" \
    --generator "$store_generator" --rate "$store_outage_rate" --events 1 --seconds "$seconds" --acks "$scratch/acks" \
    --requests "$scratch/requests" >"$scratch/store-load.out" 2>"$scratch/store-load.err" &
  store_load_pid=$!
  store_outage 5 "$store_outage_seconds"
  store_background_end
  stop_server
  missing=$(acked_not_stored 2>/dev/null | tail -1) || true
  [[ -n "$missing" ]] || missing=no_table
  figure[store/outage]="$(store_fields "$store_result") $(outage_figures) $missing"
  log "store outage: ${figure[store/outage]}"
}

measure_memory_outage() {
  local seconds=$((store_memory_outage_seconds + 15))
  start_store_replicas memory
  rm -f "$scratch/acks"
  store_background_load "$seconds" "$store_outage_rate" 1
  store_outage 5 "$store_memory_outage_seconds"
  store_background_end
  stop_store_replicas
  figure[store/memory-outage]="$(store_fields "$store_result")"
  log "store memory-outage: ${figure[store/memory-outage]}"
}

# The store's tools (built whatever executable is measured) and its PostgreSQL.
prepare_store() {
  if ((build)) || [[ ! -x "$store_load_tool" || ! -x "$store_tally_tool" ]]; then
    log "release build of webhook-load and webhook-tally"
    { cmake --preset release && cmake --build --preset release -j 6 --target webhook-load webhook-tally; } \
      >"$scratch/build.log" 2>&1 || { tail -n 40 "$scratch/build.log" >&2; die "the store's tools did not build"; }
  fi
  start_store_postgres
}

measure_store() {
  store_selected || return 0
  local target
  command -v haproxy >/dev/null || die "haproxy is missing (scripts/install-deps --bench)"
  prepare_store
  store_active=0
  make_follow_body
  for target in "${store_scenarios[@]}"; do
    selected "$target" || continue
    case "$target" in
      durable) measure_durable ;;
      kill) measure_kill ;;
      redeliver) measure_redeliver ;;
      outage) measure_outage ;;
      memory-outage) measure_memory_outage ;;
    esac
  done
}

# ---- report --------------------------------------------------------------------------------------

store_title() {
  case "$1" in
    cardbot-store) echo "cardbot, events: {store: database}" ;;
    cardbot) echo "cardbot, memory store" ;;
    fastify-pg) echo "fastify + pg (INSERT per request)" ;;
    fastify-graphile) echo "fastify + graphile-worker (addJob / add_jobs)" ;;
  esac
}

report_store_durable() {
  echo "Durable store (webhook-load, 128 connections, every event an id and a type of its own;" \
    "PostgreSQL 15 on $store_pg_cores, fsync and synchronous_commit on):"
  echo
  echo "| Events per body | Server | Bodies/s | Events/s | p50 ms | p99 ms | Peak RSS MiB | Bodies/s over the memory store's | Commits/s | WAL fsyncs/s | WAL MiB/s | Others on server / load cores |"
  echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  local events name f m
  for events in 1 10; do
    read -ra m <<<"${figure[store/cardbot/$events]}"
    for name in "${store_servers[@]}"; do
      read -ra f <<<"${figure[store/$name/$events]}"
      printf '| %s | %s | %.0f | %.0f | %s | %s | %s | %s | %s | %s | %s | %s %% |\n' "$events" \
        "$(store_title "$name")" "${f[0]}" "$(awk -v r="${f[0]}" -v n="$events" 'BEGIN {print r * n}')" \
        "$(ms "${f[1]}")" "$(ms "${f[2]}")" "$(mib "${f[3]}")" "$(ratio "${f[0]}" "${m[0]}")" \
        "${f[5]}" "${f[6]}" "${f[7]}" "${f[4]/\// \/ }"
    done
  done
  echo
  echo "Open loop, 1-event bodies at $rate_total/s for ${store_open_seconds} s (latency from each" \
    "request's last byte; late: sends that found no free connection for over 1 ms):"
  echo
  echo "| Server | Bodies/s | p50 ms | p99 ms | p99.9 ms | max ms | Late sends | PostgreSQL checkpoints in the window | Others on server / load cores |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for name in cardbot-store cardbot; do
    read -ra f <<<"${figure[store/$name/open]}"
    printf '| %s | %.0f | %s | %s | %s | %s | %s | %s | %s %% |\n' "$(store_title "$name")" "${f[0]}" \
      "$(ms "${f[1]}")" "$(ms "${f[2]}")" "$(ms "${f[3]}")" "$(ms "${f[4]}")" "${f[5]}" "${f[6]}" \
      "${f[7]/\// \/ }"
  done
  ((store_active)) ||
    printf '\nThis cardbot stored nothing with `store: database` (its store table stayed empty after a signed body): the durable figures above are its memory path.\n'
}

report_store_replicas() {
  local f
  echo "Replicas with the store behind HAProxy (open loop through HAProxy; every acknowledged" \
    "event's task line looked for in the replicas' output, up to ${store_wait} s after the load):"
  echo
  echo "| Run | Sent | Answered 200 | Failed: 503 / other status / cut / time-out / refused | Repeats sent | Events acknowledged | With their task line | Without | Run twice | Run over 2 s after their 200 | Slowest of those ms | Waited after the load ms | Left unfinished in the store |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  if selected kill; then
    read -ra f <<<"${figure[store/kill]}"
    printf '| kill -9 of one replica every %s s, %s kills, %s bodies/s of %s events | %s | %s | %s | - | %s |\n' \
      "$store_kill_every" "$store_kills" "$store_kill_rate" "$store_kill_events" "${f[0]}" "${f[1]}" \
      "$(store_failures "${f[@]}")" "$(store_cells "${f[@]:7:8}")"
  fi
  if selected redeliver; then
    read -ra f <<<"${figure[store/redeliver]}"
    printf '| 10 %% of the bodies sent again, %s bodies/s for %s s | %s | %s | %s | %s | %s |\n' \
      "$store_outage_rate" "$store_short" "${f[0]}" "${f[1]}" "$(store_failures "${f[@]}")" \
      "${f[7]}" "$(store_cells "${f[@]:8:8}")"
  fi
}

report_store_outages() {
  local f
  echo "PostgreSQL stopped under an open loop of $store_outage_rate bodies/s:"
  echo
  echo "| Run | Sent | Answered 200 | Failed: 503 / other status / cut / time-out / refused | 200 while down | 503 later than 1.1 s | Slowest 503 ms | Last failure after the return ms | Acknowledged events not stored |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  if selected outage; then
    read -ra f <<<"${figure[store/outage]}"
    printf '| one cardbot with the store, stopped %s s | %s | %s | %s | %s | %s |\n' \
      "$store_outage_seconds" "${f[0]}" "${f[1]}" "$(store_failures "${f[@]}")" "${f[7]}" \
      "$(store_cells "${f[@]:9:4}")"
  fi
  if selected memory-outage; then
    read -ra f <<<"${figure[store/memory-outage]}"
    printf '| three replicas with the memory store behind HAProxy, stopped %s s | %s | %s | %s | - | - | - | - | - |\n' \
      "$store_memory_outage_seconds" "${f[0]}" "${f[1]}" "$(store_failures "${f[@]}")"
  fi
}

# The failures of store_fields "$@", as one cell: 503 / other status / cut / time-out / refused.
store_failures() { echo "$3 / $4 / $5 / $6 / $7"; }
# Figures $@ as table cells.
store_cells() { local IFS='|'; echo "$*" | sed 's/|/ | /g'; }

report_store() {
  if selected durable; then echo; report_store_durable; fi
  if selected kill || selected redeliver; then echo; report_store_replicas; fi
  if selected outage || selected memory-outage; then echo; report_store_outages; fi
}

# A goal line of the durable store: judged from 12 cores up, printed only below.
store_goal() {
  if ((store_judged)); then
    goal "$@"
  else
    printf -- '- %s: %s (not judged on %s cores)\n' "$1" "$2" "$cores"
  fi
}
# A goal line printed, not judged: the open loop's window is shorter than the goal's.
store_goal_unjudged() { printf -- '- %s: %s (not judged: a window under 120 s)\n' "$1" "$2"; }

report_store_goals() {
  local f m p r best peer
  if selected durable; then
    read -ra f <<<"${figure[store/cardbot-store/1]}"
    read -ra m <<<"${figure[store/cardbot/1]}"
    r=$(awk -v a="${f[0]}" -v b="${m[0]}" 'BEGIN {printf "%.2f", a / b}')
    store_goal "durable 1-event bodies at least 0.5x the memory store's" "${r}x" "$(holds "$r >= 0.5")"
    best=0
    for peer in fastify-pg fastify-graphile; do
      read -ra p <<<"${figure[store/$peer/1]}"
      best=$(awk -v a="${p[0]}" -v b="$best" 'BEGIN {print (a > b ? a : b)}')
    done
    r=$(awk -v a="${f[0]}" -v b="$best" 'BEGIN {printf "%.2f", a / b}')
    store_goal "durable 1-event bodies at least 3x the faster storing peer" "${r}x" "$(holds "$r >= 3")"
    read -ra f <<<"${figure[store/cardbot-store/10]}"
    read -ra m <<<"${figure[store/cardbot/10]}"
    r=$(awk -v a="${f[0]}" -v b="${m[0]}" 'BEGIN {printf "%.2f", a / b}')
    store_goal "durable 10-event bodies at least 0.4x the memory store's" "${r}x" "$(holds "$r >= 0.4")"
    read -ra f <<<"${figure[store/cardbot-store/open]}"
    read -ra m <<<"${figure[store/cardbot/open]}"
    # The goal holds over at least 120 s, with the checkpoints such a window brings.
    local judge=store_goal
    ((store_open_seconds >= 120)) || judge=store_goal_unjudged
    "$judge" "open loop $rate_total/s over ${store_open_seconds} s: p50 at most 1 ms over the memory store's" \
      "$(ms $((f[1] - m[1]))) ms" "$(holds "${f[1]} - ${m[1]} <= 1000")"
    "$judge" "open loop $rate_total/s over ${store_open_seconds} s: p99 at most 5 ms over the memory store's" \
      "$(ms $((f[2] - m[2]))) ms" "$(holds "${f[2]} - ${m[2]} <= 5000")"
  fi
  if selected kill; then
    read -ra f <<<"${figure[store/kill]}"
    store_goal "kill, $store_kills kills: 0 acknowledged events without a task line" \
      "${f[9]} of ${f[7]}" "$(holds "${f[9]} == 0 && ${f[7]} > 0")"
    store_goal "kill: every killed replica's events run within 40 s" \
      "slowest $(ms "${f[12]}") s after its 200" "$(holds "${f[12]} <= 40000 && ${f[9]} == 0")"
  fi
  if selected redeliver; then
    read -ra f <<<"${figure[store/redeliver]}"
    store_goal "redeliver: 0 repeats run again" "${f[11]} events run twice, ${f[7]} repeats sent" \
      "$(holds "${f[11]} == 0")"
    store_goal "redeliver: every acknowledged event run" "${f[10]} of ${f[8]} without their task line" \
      "$(holds "${f[10]} == 0 && ${f[8]} > 0")"
  fi
  if selected outage; then
    read -ra f <<<"${figure[store/outage]}"
    store_goal "outage: 0 bodies answered 200 whose events are not stored" "${f[12]} events" \
      "$(holds "\"${f[12]}\" == \"0\"")"
    store_goal "outage: the rest answered 503 within 1.1 s of their last byte" \
      "$((f[3] + f[4] + f[5] + f[6])) other failures, ${f[9]} 503s later (slowest ${f[10]} ms)" \
      "$(holds "${f[3]} + ${f[4]} + ${f[5]} + ${f[6]} + ${f[9]} == 0")"
    store_goal "outage: 200 again within 2 s of PostgreSQL's return" "${f[11]} ms" \
      "$(holds "${f[11]} <= 2000")"
  fi
  if selected memory-outage; then
    read -ra f <<<"${figure[store/memory-outage]}"
    store_goal "memory store behind HAProxy, PostgreSQL stopped ${store_memory_outage_seconds} s: 0 webhooks failed" \
      "$((f[0] - f[1])) of ${f[0]}" "$(holds "${f[0]} == ${f[1]}")"
  fi
}
