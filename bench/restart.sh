# shellcheck shell=bash
# bench/run's restart scenario, sourced by bench/run (it uses its helpers, cores and figures):
# what a restart costs, counted request by request and event by event.
#
# Behind a real HAProxy (three replicas on one PostgreSQL, checks on /ready through `check
# port`, the README's recipe): each replica in turn sent SIGTERM and started again while a
# steady webhook load runs, saturating (32 connections always in flight) and open loop (the
# --rate, 64 connections); then the same with kill -9, and behind nginx with passive checks.
# Without a balancer: one process restarted five times by a parent that keeps its listening
# socket and hands it to each new process as a service manager does (an executable that binds
# its own port gets the port released first, and the figures say so), and three times with the
# default settings. Every body holds ten `follow` events, each of which
# makes the per-event task write one diagnostic to standard output, so the task lines of all
# replicas count the events that were handled.

restart_events=10
restart_task_text='line webhook type not match (follow)'
# The recipe's settings: a check every 500 ms, two failures mark a server down, two successes
# up again; shutdown.delay above inter x fall (1 s), and a grace for requests being read.
restart_check_inter=500
restart_check_fall=2
restart_delay=2
restart_grace=5
restart_replicas=3
# nginx's recipe: a replica that failed once is left out for this many seconds.
restart_nginx_fail_timeout=2
restart_kept_restarts=5
restart_tool=$root/build/release/bench/restart-load
restart_balancer_pgid=""
restart_load_pid=""
declare -a restart_pid restart_port restart_monitor
# What other scenarios (store.sh) add to every replica: a line of configuration, arguments.
replica_extra_config=""
replica_args=()
restart_runs=(term-saturating term-open kill-saturating nginx-term-saturating kept-saturating
  kept-open default-sixteen)

# One follow event, numbered $1.
follow_event_json() {
  local n=$1
  printf '{"type":"follow","timestamp":%d,"source":{"type":"user","userId":"U%032x"},' \
    "$((1692251666727 + n))" "$((0x5f3a9c2e41b7 * (n + 3)))"
  printf '"replyToken":"%032x","mode":"active","webhookEventId":"01H810YECXQQZ37VAXPF6H9F%02d",' \
    "$((0x2b7d5a91c3 * (n + 11)))" "$n"
  printf '"deliveryContext":{"isRedelivery":false}}'
}

make_follow_body() {
  local n
  {
    printf '{"destination":"U4af4980629e1c4fa25c7fef2b8d3a6e1","events":['
    for ((n = 1; n <= restart_events; n++)); do
      ((n > 1)) && printf ','
      follow_event_json "$n"
    done
    printf ']}'
  } >"$scratch/follow.json"
  signature[follow]=$(sign "$scratch/follow.json")
}

# Writes replica $1's configuration: its own service and monitoring ports, the recipe's shutdown
# section (an executable that has no such section ignores the keys), and replica_extra_config.
write_replica_config() {
  local i=$1
  cat >"$scratch/replica$i.yml" <<EOF
port: ${restart_port[i]}
database: {host: "$CARDBOT_PG_HOST:$CARDBOT_PG_PORT", user: "$CARDBOT_PG_USER", pass: "$CARDBOT_PG_PASS", db: "$CARDBOT_PG_DB"}
line: {secret: "$secret"}
monitor: {port: ${restart_monitor[i]}}
shutdown: {delay: $restart_delay, grace: $restart_grace}
EOF
  [[ -z "${replica_extra_config:-}" ]] || echo "$replica_extra_config" >>"$scratch/replica$i.yml"
}

# Starts replica $1, its output appended to the files of the replicas before it on that slot.
start_replica() {
  local i=$1
  setsid "${pin_server[@]}" "$cardbot_bin" -config "$scratch/replica$i.yml" "${replica_args[@]}" \
    >>"$scratch/replica$i.out" 2>>"$scratch/replica$i.err" </dev/null &
  restart_pid[i]=$!
}

# Waits up to 10 s for GET / on port $1 to answer 200.
wait_root() {
  for _ in $(seq 100); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$1/") == 200 ]] &&
      return
    sleep 0.1
  done
  die "restart: nothing answers on port $1 (${2:-})"
}

# Sends signal $2 to process $1 (a child of this shell) and waits up to 30 s for its end; sets
# stopped_status to its exit status (not printed: a subshell cannot wait for this shell's child).
stop_process() {
  local pid=$1 signal=$2
  stopped_status=0
  kill "-$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || stopped_status=$?
}

# HAProxy in front of the replicas, as the README's recipe has it.
write_haproxy_config() {
  local i
  cat >"$scratch/haproxy.cfg" <<EOF
global
    maxconn 4096
    nbthread 4
defaults
    mode http
    timeout connect 1s
    timeout client 30s
    timeout server 10s
    retries 3
    option redispatch 1
    retry-on conn-failure empty-response
frontend webhooks
    bind 127.0.0.1:$restart_front
    default_backend cardbot
frontend stats
    bind 127.0.0.1:$restart_stats
    stats enable
    stats uri /stats
backend cardbot
    option httpchk GET /ready
    http-check expect status 200
    default-server check inter ${restart_check_inter}ms fall $restart_check_fall rise 2
EOF
  for ((i = 1; i <= restart_replicas; i++)); do
    echo "    server r$i 127.0.0.1:${restart_port[i]} check port ${restart_monitor[i]}" \
      >>"$scratch/haproxy.cfg"
  done
}

# Prints field $2 (1-based, of HAProxy's CSV statistics) of row $1 of the backend cardbot.
haproxy_stat() {
  curl -s --max-time 2 "http://127.0.0.1:$restart_stats/stats;csv" |
    awk -F, -v row="$1" -v field="$2" '$1 == "cardbot" && $2 == row {print $field}'
}

# nginx in front of the replicas, as the README's recipe has it: passive checks only (a replica
# that refuses a connection is left out for fail_timeout), a refused connection passed on to the
# next replica, which nginx does for a POST only while the request has not been sent.
write_nginx_config() {
  local i
  cat >"$scratch/balancer-nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $scratch/balancer-nginx.pid;
error_log $scratch/balancer-nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $scratch/nginx-body;
  proxy_temp_path $scratch/nginx-proxy;
  fastcgi_temp_path $scratch/nginx-fastcgi;
  uwsgi_temp_path $scratch/nginx-uwsgi;
  scgi_temp_path $scratch/nginx-scgi;
  upstream cardbot {
EOF
  for ((i = 1; i <= restart_replicas; i++)); do
    echo "    server 127.0.0.1:${restart_port[i]} max_fails=1 fail_timeout=${restart_nginx_fail_timeout}s;" \
      >>"$scratch/balancer-nginx.conf"
  done
  cat >>"$scratch/balancer-nginx.conf" <<EOF
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$restart_front;
    location = /line {
      proxy_pass http://cardbot;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_connect_timeout 1s;
      proxy_next_upstream error timeout;
      proxy_next_upstream_tries 3;
    }
  }
}
EOF
}

# Starts the balancer $1 (haproxy, nginx) in front of the replicas.
start_balancer() {
  restart_front=$(free_port)
  restart_stats=$(free_port)
  if [[ "$1" == nginx ]]; then
    write_nginx_config
    setsid "${pin_load[@]}" nginx -p "$scratch" -c "$scratch/balancer-nginx.conf" \
      >"$scratch/balancer.log" 2>&1 </dev/null &
  else
    write_haproxy_config
    setsid "${pin_load[@]}" haproxy -db -f "$scratch/haproxy.cfg" >"$scratch/balancer.log" 2>&1 \
      </dev/null &
  fi
  restart_balancer_pgid=$!
  restart_balancer=$1
  wait_post_through_balancer
}

# Waits up to 10 s for a signed body to be answered 200 through the balancer.
wait_post_through_balancer() {
  for _ in $(seq 100); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 1 -X POST \
      -H "X-Line-Signature: ${signature[follow]}" --data-binary "@$scratch/follow.json" \
      "http://127.0.0.1:$restart_front/line") == 200 ]] && return
    sleep 0.1
  done
  die "restart: the $restart_balancer balancer does not answer"
}

# Waits until the balancer takes replica $1 again: HAProxy once its check has found it up; nginx
# has no check and tries a replica it left out again once fail_timeout has passed (rolling on
# sooner may leave every replica out at once: "no live upstreams", 502 for every request).
wait_backend_up() {
  if [[ "$restart_balancer" == nginx ]]; then
    sleep "$restart_nginx_fail_timeout"
    return
  fi
  for _ in $(seq 200); do
    [[ $(haproxy_stat "r$1" 18) == UP ]] && return
    sleep 0.1
  done
  die "restart: HAProxy did not find replica $1 up within 20 s"
}

# Starts the replicas and the balancer $1; waits until every replica is up behind it.
start_balanced() {
  local i
  for ((i = 1; i <= restart_replicas; i++)); do
    restart_port[i]=$(free_port)
    restart_monitor[i]=$(free_port)
    rm -f "$scratch/replica$i.out" "$scratch/replica$i.err"
    write_replica_config "$i"
    start_replica "$i"
  done
  for ((i = 1; i <= restart_replicas; i++)); do wait_root "${restart_port[i]}" "replica $i"; done
  start_balancer "$1"
  for ((i = 1; i <= restart_replicas; i++)); do wait_backend_up "$i"; done
}

stop_balanced() {
  local i
  for ((i = 1; i <= restart_replicas; i++)); do
    [[ -n "${restart_pid[i]:-}" ]] && stop_process "${restart_pid[i]}" TERM
    restart_pid[i]=""
  done
  if [[ -n "$restart_balancer_pgid" ]]; then
    stop_group "$restart_balancer_pgid"
    restart_balancer_pgid=""
  fi
}

# For bench/run's clean-up.
stop_restart_processes() {
  if [[ -n "$restart_load_pid" ]]; then kill -TERM "$restart_load_pid" 2>/dev/null || true; fi
  stop_balanced
}

# The load tool's arguments for load $1 (saturating, open, or sixteen: 16 connections closed
# loop) against port $2 for $3 seconds.
restart_load_args() {
  local connections=(--connections 32)
  [[ "$1" == open ]] && connections=(--connections 64 --rate "$rate_total")
  [[ "$1" == sixteen ]] && connections=(--connections 16)
  echo "--port $2 ${connections[*]} --seconds $3 --body $scratch/follow.json" \
    "--signature ${signature[follow]}"
}

# Prints "answered_bodies task_lines" over the output files $@ of the replicas.
served_counts() {
  local answered=0 file
  for file in "$@"; do
    answered=$((answered + $(grep -ac '| 200 | .* | POST     /line$' "$file" || true)))
  done
  echo "$answered $("$restart_tool" --count "$restart_task_text" "$@")"
}

# One rolling update behind balancer $5 (haproxy, nginx) under load $2 (saturating, open): each
# replica in turn gets signal $1 (TERM, KILL), ends, and starts again; the next waits until the
# balancer has it up again.
measure_rolling() {
  local signal=$1 load=$2 run=$3 seconds=$4 balancer=$5 i statuses=() result started
  start_balanced "$balancer"
  # shellcheck disable=SC2046
  "${pin_load[@]}" "$restart_tool" $(restart_load_args "$load" "$restart_front" 600) \
    >"$scratch/restart-load.out" &
  restart_load_pid=$!
  started=$SECONDS
  sleep 2
  for ((i = 1; i <= restart_replicas; i++)); do
    stop_process "${restart_pid[i]}" "$signal"
    statuses+=("$stopped_status")
    start_replica "$i"
    wait_root "${restart_port[i]}" "replica $i after its restart"
    # Up again once HAProxy has checked the new process, not only listed the old one so.
    sleep "$(awk -v ms="$restart_check_inter" 'BEGIN {print 2 * ms / 1000}')"
    wait_backend_up "$i"
  done
  sleep $((seconds > SECONDS - started ? seconds - (SECONDS - started) : 1))
  kill -TERM "$restart_load_pid"
  wait "$restart_load_pid" || die "restart $run: the load failed"
  restart_load_pid=""
  result=$(grep '^RESULT ' "$scratch/restart-load.out") || die "restart $run: no result"
  local retries=- redispatches=-
  if [[ "$balancer" == haproxy ]]; then
    retries=$(haproxy_stat BACKEND 16)
    redispatches=$(haproxy_stat BACKEND 17)
  fi
  stop_balanced
  local outs=()
  for ((i = 1; i <= restart_replicas; i++)); do outs+=("$scratch/replica$i.out"); done
  # The check POST of start_balancer is one body more on the replicas' side than the load counted.
  local served
  read -ra served <<<"$(served_counts "${outs[@]}")"
  figure[restart/$run]="$(restart_fields "$result") $((served[0] - 1)) $((served[1] - restart_events)) \
$retries/$redispatches $(IFS=,; echo "${statuses[*]}") $((SECONDS - started))"
  log "restart $run: ${figure[restart/$run]}"
}

# Prints "sent answered200 other_status cut timed_out refused" of RESULT line $1.
restart_fields() {
  local name out=()
  for name in sent answered200 other_status cut timed_out refused; do out+=("$(field "$1" "$name")"); done
  echo "${out[*]}"
}

# $4 restarts of one process on a kept socket under load $1, no balancer, with the shutdown
# section $5 (none: the default settings).
measure_kept() {
  local load=$1 run=$2 seconds=$3 restarts=$4 shutdown=$5 port result started=$SECONDS
  port=$(free_port)
  restart_port[1]=$port
  restart_monitor[1]=$(free_port)
  rm -f "$scratch/replica1.out" "$scratch/replica1.err"
  write_replica_config 1
  sed -i '/^shutdown: /d' "$scratch/replica1.yml"
  [[ -n "$shutdown" ]] && echo "shutdown: $shutdown" >>"$scratch/replica1.yml"
  # shellcheck disable=SC2046
  "${pin_load[@]}" "$restart_tool" $(restart_load_args "$load" "$port" "$seconds") \
    --keep-socket "$cardbot_bin" --config "$scratch/replica1.yml" \
    --restarts "$restarts" --stdout "$scratch/replica1.out" \
    --stderr "$scratch/replica1.err" >"$scratch/restart-load.out" ||
    die "restart $run: the load failed: $(tail -3 "$scratch/replica1.err")"
  result=$(grep '^RESULT ' "$scratch/restart-load.out") || die "restart $run: no result"
  local served
  read -ra served <<<"$(served_counts "$scratch/replica1.out")"
  figure[restart/$run]="$(restart_fields "$result") ${served[0]} ${served[1]} \
$(field "$result" socket) $(field "$result" exit_statuses) $((SECONDS - started))"
  log "restart $run: ${figure[restart/$run]}"
}

restart_long=$((duration >= 10 ? 30 : 12))
restart_short=$((duration >= 10 ? 20 : 12))

measure_restart() {
  # The tool is built whatever executable is measured (CARDBOT_BIN skips the service's build).
  if ((build)) || [[ ! -x "$restart_tool" ]]; then
    log "release build of restart-load"
    { cmake --preset release && cmake --build --preset release -j 6 --target restart-load; } \
      >"$scratch/build.log" 2>&1 || { tail -n 40 "$scratch/build.log" >&2; die "restart-load build failed"; }
  fi
  command -v haproxy >/dev/null || die "haproxy is missing (scripts/install-deps --bench)"
  make_follow_body
  measure_rolling TERM saturating term-saturating "$restart_long" haproxy
  measure_rolling TERM open term-open "$restart_short" haproxy
  measure_rolling KILL saturating kill-saturating "$restart_short" haproxy
  measure_rolling TERM saturating nginx-term-saturating "$restart_short" nginx
  # No balancer watches /ready there: the drain needs no delay, only its grace.
  measure_kept saturating kept-saturating "$restart_short" "$restart_kept_restarts" \
    "{grace: $restart_grace}"
  measure_kept open kept-open "$restart_short" "$restart_kept_restarts" "{grace: $restart_grace}"
  measure_kept sixteen default-sixteen "$restart_short" 3 ""
}

# The title of run $1 in the table.
restart_title() {
  case "$1" in
    term-saturating) echo "rolling SIGTERM behind HAProxy, 32 in flight" ;;
    term-open) echo "rolling SIGTERM behind HAProxy, open loop $rate_total/s" ;;
    kill-saturating) echo "rolling kill -9 behind HAProxy, 32 in flight" ;;
    nginx-term-saturating) echo "rolling SIGTERM behind nginx (passive checks), 32 in flight" ;;
    kept-saturating) echo "$restart_kept_restarts restarts on a kept socket, 32 in flight" ;;
    kept-open) echo "$restart_kept_restarts restarts on a kept socket, open loop $rate_total/s" ;;
    default-sixteen) echo "3 restarts on a kept socket, default settings, 16 in flight" ;;
  esac
}

# Prints what run $1 lost: "failed lost orphaned". Failed: requests without their 200 (refused
# attempts included). Lost: events acknowledged without their task line, against the larger of
# the client's count of 200s and the service's own (its access log, which a kill -9 cuts short).
# Orphaned: bodies the service answered 200 whose answer never reached the client.
restart_losses() {
  local f acked
  read -ra f <<<"${figure[restart/$1]}"
  acked=$(((f[1] > f[6] ? f[1] : f[6]) * restart_events))
  echo "$((f[2] + f[3] + f[4] + f[5])) $((acked > f[7] ? acked - f[7] : 0)) \
$((f[6] > f[1] ? f[6] - f[1] : 0))"
}

report_restart() {
  echo "Restarts under a webhook load (bodies of $restart_events follow events, a task line each;" \
    "HAProxy checks /ready every ${restart_check_inter} ms, fall $restart_check_fall, rise 2," \
    "retries 3, redispatch, retry-on conn-failure empty-response; the replicas'" \
    "shutdown: delay $restart_delay s, grace $restart_grace s behind a balancer, grace alone on" \
    "the kept socket, no shutdown section in the default-settings run):"
  echo
  echo "| Run | Seconds | Sent | Answered 200 | Failed: other status / cut / time-out / refused | Events acknowledged | Task lines | Events acknowledged without their task line | Bodies answered by the service | of those not 200 at the client | HAProxy retries / redispatches, or socket | Exit statuses at the signals |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"
  local run f l
  for run in "${restart_runs[@]}"; do
    read -ra f <<<"${figure[restart/$run]}"
    read -ra l <<<"$(restart_losses "$run")"
    printf '| %s | %s | %s | %s | %s / %s / %s / %s | %s | %s | %s | %s | %s | %s | %s |\n' \
      "$(restart_title "$run")" "${f[10]}" "${f[0]}" "${f[1]}" "${f[2]}" "${f[3]}" "${f[4]}" \
      "${f[5]}" $((f[1] * restart_events)) "${f[7]}" "${l[1]}" "${f[6]}" "${l[2]}" "${f[8]}" \
      "${f[9]}"
  done
}

report_restart_goals() {
  local run l f
  for run in term-saturating term-open; do
    read -ra l <<<"$(restart_losses "$run")"
    read -ra f <<<"${figure[restart/$run]}"
    goal "$(restart_title "$run"): 0 failed requests, 0 events without their task line, 0 bodies answered but lost" \
      "${l[0]} failed of ${f[0]}, ${l[1]} events, ${l[2]} bodies" \
      "$(holds "${l[0]} + ${l[1]} + ${l[2]} == 0")"
  done
  read -ra f <<<"${figure[restart/term-saturating]}"
  goal "rolling SIGTERM behind HAProxy, 32 in flight: at least 1,000,000 requests (a full run)" \
    "${f[0]}" "$(holds "${f[0]} >= 1000000")"
  for run in kept-saturating kept-open; do
    read -ra l <<<"$(restart_losses "$run")"
    read -ra f <<<"${figure[restart/$run]}"
    goal "$(restart_title "$run"): 0 refused or failed requests, 0 events lost" \
      "${l[0]} failed of ${f[0]}, ${l[1]} events" "$(holds "${l[0]} + ${l[1]} == 0")"
  done
  # By default a stop cuts the requests still being read; none it has read, no event it answered.
  read -ra l <<<"$(restart_losses default-sixteen)"
  goal "$(restart_title default-sixteen): 0 acknowledged events without their task line, 0 bodies answered but lost" \
    "${l[1]} events, ${l[2]} bodies" "$(holds "${l[1]} + ${l[2]} == 0")"
}
