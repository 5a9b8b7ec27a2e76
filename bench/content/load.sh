# shellcheck shell=bash
# Sourced by bench/content/run: measuring a load with wrk, the CPU time of processes and the
# calls Valkey counted, for the cases that compare two setups (nginx.sh, scale.sh).

# Every load asks for this coding, as a browser does.
coding="br, gzip"

# One wrk run of $1 on the page $2 of port $3; prints "requests/s p99-ms requests".
wrk_load() {
  wrk -t4 -c64 -d"$1" --latency -H "Accept-Encoding: $coding" "http://127.0.0.1:$3$2" | awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/) return v * 1000
      return v
    }
    /Requests\/sec:/ { rps = $2 }
    / requests in / { n = $1 }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%s %.3f %d\n", rps, p99, n }'
}

# CPU time (user + system) the processes $@ have used so far, in ms.
cpu_ms() {
  for process in "$@"; do cat "/proc/$process/stat"; done |
    awk -v hz="$(getconf CLK_TCK)" '{ sum += $14 + $15 } END { printf "%d", sum * 1000 / hz }'
}

# Valkey's calls so far: "all get", all commands but INFO and the GETs alone.
valkey_calls() {
  redis-cli -p "${VALKEY_ADDR##*:}" INFO commandstats | awk -F'[:,=]' '
    /^cmdstat_/ && $1 != "cmdstat_info" { all += $3 }
    $1 == "cmdstat_get" { get = $3 }
    END { printf "%d %d", all, get }'
}

# $1 / $2 with $3 decimals (default 3).
ratio() {
  awk -v a="$1" -v b="$2" -v d="${3:-3}" 'BEGIN { printf "%.*f", d, b ? a / b : 0 }'
}

# The CPU time of $1 ms over $2 requests, in microseconds per request.
micros_per() {
  awk -v ms="$1" -v n="$2" 'BEGIN { printf "%.2f", n ? ms * 1000 / n : 0 }'
}

# Process $1 and its children (nginx's master and workers, say).
with_children() {
  # shellcheck disable=SC2046
  echo "$1" $(pgrep -P "$1")
}
