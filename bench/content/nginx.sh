# shellcheck shell=bash disable=SC2154
# Sourced by bench/content/run (which has started the content-mode site on port $content, pid
# $content_pid, and sourced bench/content/load.sh): warm content pages, every request with "Accept-Encoding: br, gzip", against nginx
# serving the very same bytes. nginx gets each page's document, brotli form and gzip form as our
# server sent them, as files with .br and .gz beside them (brotli_static, gzip_static), and
# answers with our Content-Type, Cache-Control, Vary and ETag of the brotli form. Rounds load ours
# and nginx in turn, page by page (A B A B), so that drift of a noisy machine hits both alike.
#
# Prints per round and page: requests/s, p99, CPU time per request (utime + stime from
# /proc/PID/stat; for nginx summed over the master and its workers), and Valkey commands and GETs
# per request of ours (INFO commandstats before and after the load, its own INFO left out); then
# the median and spread of each ratio and figure per page, and our peak RSS.

read -ra nginx_pages <<<"${NGINX_PAGES:-/de/ /de/kueste}"
brotli_module=/usr/lib/nginx/modules/ngx_http_brotli_static_module.so
[ -f "$brotli_module" ] || { echo "nginx case: $brotli_module is missing" >&2; exit 1; }
ngx="$tmp/nginx"
mkdir -p "$ngx/root"

# The value of header $2 (any case) in the header dump $1, without its line end.
header_of() {
  awk -v name="$2" 'BEGIN { name = tolower(name) }
    { line = $0; sub(/\r$/, "", line); i = index(line, ":") }
    i && tolower(substr(line, 1, i - 1)) == name { v = substr(line, i + 1); sub(/^ +/, "", v); print v; exit }' "$1"
}

# The file under nginx's root that answers page $1: "/de/" is de/index.html, "/de/kueste" de/kueste.
file_of() {
  case "$1" in
    */) echo "${1#/}index.html" ;;
    *) echo "${1#/}" ;;
  esac
}

# GET page $1 from our site with "Accept-Encoding: $2" (none when empty): the body to $3, the
# headers to $3.headers; fails unless it answers 200 with the Content-Encoding $4.
fetch_form() {
  local header=()
  [ -z "$2" ] || header=(-H "Accept-Encoding: $2")
  local code
  code="$(curl -s -o "$3" -D "$3.headers" -w '%{http_code}' "${header[@]}" "http://127.0.0.1:$content$1")"
  [ "$code" = 200 ] || { echo "GET $1 ($2) answered $code" >&2; exit 1; }
  [ "$(header_of "$3.headers" Content-Encoding)" = "$4" ] ||
    { echo "GET $1 ($2) came as '$(header_of "$3.headers" Content-Encoding)', not '$4'" >&2; exit 1; }
}

locations=""
for nginx_page in "${nginx_pages[@]}"; do
  file="$ngx/root/$(file_of "$nginx_page")"
  mkdir -p "$(dirname "$file")"
  fetch_form "$nginx_page" "" "$file" ""
  fetch_form "$nginx_page" gzip "$file.gz" gzip
  fetch_form "$nginx_page" br "$file.br" br
  fetch_form "$nginx_page" "$coding" "$ngx/measured" br
  cmp -s "$file.br" "$ngx/measured" || { echo "$nginx_page: two brotli answers differ" >&2; exit 1; }
  measured="$ngx/measured.headers"
  locations+="
    location = /$(file_of "$nginx_page") {
      default_type \"$(header_of "$measured" Content-Type)\";
      add_header Cache-Control \"$(header_of "$measured" Cache-Control)\";
      add_header Vary \"$(header_of "$measured" Vary)\";
      add_header ETag '$(header_of "$measured" ETag)';
    }"
  rm -f "$file.headers" "$file.gz.headers" "$file.br.headers"
done
chmod -R a+rX "$tmp"
nginx_port="$(free_port)"
cat >"$ngx/nginx.conf" <<CONF
load_module $brotli_module;
daemon off;
worker_processes auto;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 4096; }
http {
  types { }
  access_log ${NGINX_ACCESS_LOG:-$ngx/access.log};
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  sendfile on;
  keepalive_requests 1000000;
  etag off;
  gzip_static on;
  brotli_static on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $ngx/root;
    $locations
  }
}
CONF
nginx -c "$ngx/nginx.conf" -p "$ngx" -e "$ngx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_for_port "$nginx_port"

# Both answer each page with the same bytes and headers.
for nginx_page in "${nginx_pages[@]}"; do
  for side in "$content" "$nginx_port"; do
    curl -s -o "$ngx/side-$side" -D "$ngx/side-$side.headers" -H "Accept-Encoding: $coding" \
      "http://127.0.0.1:$side$nginx_page"
  done
  cmp -s "$ngx/side-$content" "$ngx/side-$nginx_port" ||
    { echo "$nginx_page: nginx does not serve our bytes" >&2; exit 1; }
  for name in Content-Type Content-Encoding Cache-Control Vary ETag; do
    ours="$(header_of "$ngx/side-$content.headers" "$name")"
    theirs="$(header_of "$ngx/side-$nginx_port.headers" "$name")"
    [ "$ours" = "$theirs" ] || echo "note: $nginx_page $name: ours '$ours', nginx '$theirs'" >&2
  done
done

echo "warming up"
for nginx_page in "${nginx_pages[@]}"; do
  wrk_load 2s "$nginx_page" "$content" >/dev/null
  wrk_load 2s "$nginx_page" "$nginx_port" >/dev/null
done

declare -A rps_ratio p99_ratio ours_cpu nginx_cpu cpu_ratio commands gets
row='%5s %-12s %10s %9s %9s %10s %9s %9s %9s %8s %8s\n'
# shellcheck disable=SC2059
printf "$row" round page "ours r/s" "p99 ms" "CPU us" "nginx r/s" "p99 ms" "CPU us" "ours/ngx" cmd/req GET/req
for round in $(seq "$rounds"); do
  for nginx_page in "${nginx_pages[@]}"; do
    cpu_before="$(cpu_ms "$content_pid")"
    read -r calls_before gets_before <<<"$(valkey_calls)"
    read -r o_rps o_p99 o_n <<<"$(wrk_load "$duration" "$nginx_page" "$content")"
    read -r calls_after gets_after <<<"$(valkey_calls)"
    o_cpu="$(micros_per "$(($(cpu_ms "$content_pid") - cpu_before))" "$o_n")"
    processes="$(with_children "$nginx_pid")"
    # shellcheck disable=SC2086
    cpu_before="$(cpu_ms $processes)"
    read -r n_rps n_p99 n_n <<<"$(wrk_load "$duration" "$nginx_page" "$nginx_port")"
    # shellcheck disable=SC2086
    n_cpu="$(micros_per "$(($(cpu_ms $processes) - cpu_before))" "$n_n")"
    r="$(ratio "$o_rps" "$n_rps")"
    c="$(ratio "$((calls_after - calls_before))" "$o_n" 2)"
    g="$(ratio "$((gets_after - gets_before))" "$o_n" 2)"
    rps_ratio[$nginx_page]+="$r "
    p99_ratio[$nginx_page]+="$(ratio "$o_p99" "$n_p99") "
    ours_cpu[$nginx_page]+="$o_cpu "
    nginx_cpu[$nginx_page]+="$n_cpu "
    cpu_ratio[$nginx_page]+="$(ratio "$o_cpu" "$n_cpu") "
    commands[$nginx_page]+="$c "
    gets[$nginx_page]+="$g "
    # shellcheck disable=SC2059
    printf "$row" "$round" "$nginx_page" "$o_rps" "$o_p99" "$o_cpu" "$n_rps" "$n_p99" "$n_cpu" "$r" "$c" "$g"
  done
done

for nginx_page in "${nginx_pages[@]}"; do
  echo
  echo "$nginx_page with Accept-Encoding: $coding"
  echo "  requests/s, ours / nginx:      $(spread "${rps_ratio[$nginx_page]}")"
  echo "  p99, ours / nginx:             $(spread "${p99_ratio[$nginx_page]}")"
  echo "  CPU per request, ours (us):    $(spread "${ours_cpu[$nginx_page]}" %.2f)"
  echo "  CPU per request, nginx (us):   $(spread "${nginx_cpu[$nginx_page]}" %.2f)"
  echo "  CPU per request, ours / nginx: $(spread "${cpu_ratio[$nginx_page]}")"
  echo "  Valkey commands per request:   $(spread "${commands[$nginx_page]}" %.2f)"
  echo "  Valkey GETs per request:       $(spread "${gets[$nginx_page]}" %.2f)"
done
echo "our peak RSS (VmHWM): $(awk '/VmHWM/ { print $2, $3 }' "/proc/$content_pid/status")"
