# shellcheck shell=bash disable=SC2154
# Sourced by bench/content/run (after bench/content/load.sh): the cases "scale" and "ticks", content
# mode as several instances on the one Redis and store of scripts/services (see the top of run).

read -ra scale_pages <<<"${SCALE_PAGES:-/de/ /de/kueste}"

# Starts nginx as the balancer of the tests (tests/support/nginx_balancer.conf) in front of the
# instances on ports $2..., all its files in folder $1; sets `balancer_port` and `balancer_pid`.
# NGINX_ACCESS_LOG=off loads it without its access log.
start_balancer() {
  local dir="$1" servers="" user="" access=()
  shift
  mkdir -p "$dir"
  chmod 755 "$tmp" "$dir"
  for upstream in "$@"; do servers+="server 127.0.0.1:$upstream max_fails=1 fail_timeout=2s; "; done
  [ "$(id -u)" -ne 0 ] || user="user www-data www-data;"
  [ "${NGINX_ACCESS_LOG:-}" != off ] || access=(-e "s|^\( *access_log\) .*|\1 off;|")
  balancer_port="$(free_port)"
  sed -e "s|@USER@|$user|" -e "s|@SERVERS@|$servers|" -e "s|@DIR@|$dir|g" \
    -e "s|@PORT@|$balancer_port|" "${access[@]}" "$root/tests/support/nginx_balancer.conf" \
    >"$dir/nginx.conf"
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' &
  balancer_pid=$!
  pids+=("$balancer_pid")
  wait_for_port "$balancer_port"
}

# Asks the instances on ports $@ twice for each page with our coding, so that their answers are
# kept before a load.
warm_instances() {
  for upstream in "$@"; do
    for scale_page in "${scale_pages[@]}"; do
      for _ in 1 2; do
        curl -sf -o /dev/null -H "Accept-Encoding: $coding" "http://127.0.0.1:$upstream$scale_page"
      done
    done
  done
}

# Ends the processes $@ (of `pids`), waits for them and takes them off `pids`, so that the end of
# the run does not signal their numbers again.
stop_processes() {
  kill "$@" 2>/dev/null || true
  local kept=()
  for ended in "$@"; do wait "$ended" 2>/dev/null || true; done
  for running in "${pids[@]}"; do
    [[ " $* " == *" $running "* ]] || kept+=("$running")
  done
  pids=("${kept[@]}")
}

# The "scale" case: three instances run throughout; one nginx has the first of them as its only
# upstream, another all three, and the rounds load the two in turn (A B A B).
scale() {
  echo "scale: 1 and 3 instances behind nginx (upstream keep-alive), wrk -t4 -c64 -d$duration," \
    "Accept-Encoding: $coding"
  local ports=() instances=()
  for i in 1 2 3; do
    start_site content "scale-$i"
    ports+=("$port")
    instances+=("$pid")
  done
  start_balancer "$tmp/balancer-1" "${ports[0]}"
  local -A front=([1]="$balancer_port") front_pid=([1]="$balancer_pid")
  start_balancer "$tmp/balancer-3" "${ports[@]}"
  front[3]="$balancer_port"
  front_pid[3]="$balancer_pid"
  warm_instances "${ports[@]}"
  for scale_page in "${scale_pages[@]}"; do
    for n in 1 3; do wrk_load "${WARMUP:-2s}" "$scale_page" "${front[$n]}" >/dev/null; done
  done

  local -A rps site_cpu nginx_cpu commands gain
  local row='%5s %-12s %9s %10s %12s %12s %9s\n'
  # shellcheck disable=SC2059
  printf "$row" round page instances pages/s "site CPU us" "nginx CPU us" cmd/page
  for round in $(seq "$rounds"); do
    echo "load average before round $round: $(cut -d' ' -f1-3 /proc/loadavg)"
    for scale_page in "${scale_pages[@]}"; do
      local one=""
      for n in 1 3; do
        local processes
        processes="$(with_children "${front_pid[$n]}")"
        local site_before nginx_before calls_before calls_after r_rps r_n
        site_before="$(cpu_ms "${instances[@]}")"
        # shellcheck disable=SC2086
        nginx_before="$(cpu_ms $processes)"
        read -r calls_before _ <<<"$(valkey_calls)"
        read -r r_rps _ r_n <<<"$(wrk_load "$duration" "$scale_page" "${front[$n]}")"
        read -r calls_after _ <<<"$(valkey_calls)"
        local s_cpu n_cpu c key="$scale_page $n"
        s_cpu="$(micros_per "$(($(cpu_ms "${instances[@]}") - site_before))" "$r_n")"
        # shellcheck disable=SC2086
        n_cpu="$(micros_per "$(($(cpu_ms $processes) - nginx_before))" "$r_n")"
        c="$(ratio "$((calls_after - calls_before))" "$r_n" 2)"
        rps[$key]+="$r_rps "
        site_cpu[$key]+="$s_cpu "
        nginx_cpu[$key]+="$n_cpu "
        commands[$key]+="$c "
        if [ "$n" = 1 ]; then one="$r_rps"; else gain[$scale_page]+="$(ratio "$r_rps" "$one") "; fi
        # shellcheck disable=SC2059
        printf "$row" "$round" "$scale_page" "$n" "$r_rps" "$s_cpu" "$n_cpu" "$c"
      done
    done
  done

  for scale_page in "${scale_pages[@]}"; do
    echo
    echo "$scale_page with Accept-Encoding: $coding"
    for n in 1 3; do
      local key="$scale_page $n"
      echo "  $n behind nginx: pages/s            $(spread "${rps[$key]}" %.0f)"
      echo "  $n behind nginx: site CPU per page  $(spread "${site_cpu[$key]}" %.2f) us"
      echo "  $n behind nginx: nginx CPU per page $(spread "${nginx_cpu[$key]}" %.2f) us"
      echo "  $n behind nginx: Valkey cmd/page    $(spread "${commands[$key]}" %.2f)"
    done
    echo "  pages/s, 3 / 1:                  $(spread "${gain[$scale_page]}")"
  done
  stop_processes "${front_pid[1]}" "${front_pid[3]}" "${instances[@]}"
}

# The store's requests by method ("PROPFIND GET ..." counts) in its access log
# (WEBDAV_ACCESS_LOG) from line $1 on.
store_requests() {
  tail -n "+$1" "$WEBDAV_ACCESS_LOG" | awk '{ n[$1]++ } END {
    printf "PROPFIND %d  GET %d  other %d", n["PROPFIND"], n["GET"], NR - n["PROPFIND"] - n["GET"] }'
}

# The "ticks" case: the store's requests per refresh tick with one instance, then with three.
ticks() {
  local period=2 count=3 ports=() instances=()
  echo "store requests per tick: REFRESH_PERIOD=${period}s, WATCH_PERIOD=1h, $count ticks each"
  for n in 1 3; do
    while [ "${#ports[@]}" -lt "$n" ]; do
      REFRESH_PERIOD="${period}s" WATCH_PERIOD=1h start_site content "ticks-$((${#ports[@]} + 1))"
      ports+=("$port")
      instances+=("$pid")
    done
    # Every page in both languages, so that the cache holds what a tick revalidates.
    for upstream in "${ports[@]}"; do
      for folder in "$root"/examples/site/*/; do
        for lang in de en; do
          curl -s -o /dev/null "http://127.0.0.1:$upstream/$lang/$(basename "$folder")"
        done
      done
      for target in /de/ /en/ /feed.xml /sitemap.xml; do
        curl -s -o /dev/null "http://127.0.0.1:$upstream$target"
      done
    done
    # One tick for what the warm-up left to do.
    sleep "$period"
    local from
    from=$(($(wc -l <"$WEBDAV_ACCESS_LOG") + 1))
    sleep $((period * count))
    local counts
    counts="$(store_requests "$from")"
    echo "  $n instance(s), over $count ticks: $counts"
    # shellcheck disable=SC2086
    set -- $counts
    echo "  $n instance(s), per tick: PROPFIND $(ratio "$2" "$count" 1)  GET $(ratio "$4" "$count" 1)"
  done
  stop_processes "${instances[@]}"
}
