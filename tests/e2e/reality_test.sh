#!/usr/bin/env bash
# quarl's SOCKS outbound over REALITY, built from the configuration file: curl → quarl's SOCKS
# inbound → SOCKS over REALITY → the test REALITY server (reality_test_server, on libssl) → dante
# → nginx, all on loopback.
# - With the server's public key and a short id it accepts, a 50 MB download arrives whole with the
#   fingerprints "chrome", "firefox" and "safari".
# - With a wrong public key or short id the server hands the connection to nginx, the real site
#   (HTTP/2, a certificate from the test's CA): the dial fails with "REALITY: processed invalid
#   connection"; the crawl's requests show in nginx's access log (the first with the padding
#   cookie, the extra crawlers with their Referer, paths learned from the pages' links), and the
#   connection to the site is closed afterwards.
# - VLESS with Vision over REALITY, to the test VLESS server behind its own REALITY front
#   (tests/peers/reality_front.py), downloads over inner TLS 1.3 and switches to direct copy.
#
#   reality_test.sh QUARL REALITY_TEST_SERVER
set -uo pipefail
quarl=$1
server=$2
. "$(dirname "$0")/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"
danted=$(command -v danted || echo /usr/sbin/danted)
[ -x "$danted" ] || skip "danted is not installed (scripts/setup installs dante-server)"

make_ca ca
make_server_cert
chmod 644 "$dir/server.key"
make_big

# ---- the real site: nginx with HTTP/2, pages that link to each other ----
mkdir -p "$dir/site"
# The extra crawlers pick each path at random among those learned and "/": the front page links to
# many pages, so that a crawl that asks only for "/" (the fault the test looks for) is not also what
# chance gives now and then.
{
  echo '<a href="/page1">1</a> <a href="https://proxy.test/page2">2</a> <a href="/style.css">s</a>'
  for i in $(seq 4 16); do echo "<a href=\"/page$i\">$i</a>"; done
} >"$dir/site/index.html"
echo '<a href="/page3">3</a>' >"$dir/site/page1"
echo '<a href="/">home</a>' >"$dir/site/page2"
for i in 3 $(seq 4 16); do echo 'end' >"$dir/site/page$i"; done
chmod -R a+rX "$dir/site"
web=$(free_port)
site=$(free_port)
start_nginx "
  log_format crawl '\$server_protocol \"\$request_uri\" cookie=\"\$http_cookie\" referer=\"\$http_referer\" ua=\"\$http_user_agent\"';
  server { listen 127.0.0.1:$web; root $dir; }
  server { listen 127.0.0.1:$site ssl http2; ssl_certificate $dir/server.pem;
           ssl_certificate_key $dir/server.key; ssl_protocols TLSv1.3; root $dir/site;
           default_type text/html; access_log $dir/site_access.log crawl; }" "$web" "$site"

# ---- dante on loopback ----
dante=$(free_port)
{
  echo "logoutput: $dir/danted.log"
  echo "internal: 127.0.0.1 port = $dante"
  echo "external: 127.0.0.1"
  echo "clientmethod: none"
  echo "socksmethod: none"
  if [ "$(id -u)" -eq 0 ]; then
    echo "user.privileged: root"
    echo "user.unprivileged: nobody"
  fi
  echo "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }"
  echo "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }"
} >"$dir/danted.conf"
"$danted" -f "$dir/danted.conf" -p "$dir/danted.pid" 2>"$dir/danted.err" &
dante_pid=$!
pids+=("$dante_pid")
wait_listening "$dante" "$dante_pid" ||
  skip "danted did not start: $(cat "$dir/danted.err" "$dir/danted.log" 2>/dev/null)"

# ---- the REALITY server ----
read -r priv pbk < <("$server" --keygen)
read -r _ other_pbk < <("$server" --keygen)
start_peer reality "$server" --private-key "$priv" --short-id 6ba85179e30d4fc2 \
  --server-name proxy.test --dest "127.0.0.1:$site" --target "127.0.0.1:$dante" \
  --max-time-diff 60000 || exit 1
reality=$peer_port

config() { # socks port, fingerprint, pbk, sid, spiderX
  socks_client_config DEBUG "$1" socks-reality <<CONF
    "address": "127.0.0.1", "port": $reality,
    "transport": {"reality": {
      "Fingerprint": "$2", "serverName": "proxy.test", "pbk": "$3", "sid": "$4",
      "spiderX": "$5"
    }},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksClientConfig"}
CONF
}

# Whether a TCP connection to port $1 is established.
tcp_established() {
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    awk -v p="$(printf ':%04X' "$1")" '$1 != "sl" && $4 == "01" &&
      substr($3, length($3) - 4) == p { found = 1 } END { exit !found }'
}
site_closed() { ! tcp_established "$1"; }
site_requests_at_least() { [ "$(wc -l <"$dir/site_access.log")" -ge "$1" ]; }

# The crawl: a padding cookie of 7 to 9 characters, two extra crawlers of two requests each, a
# 300 ms return delay; or with all numbers zero, one request and no delay.
crawl="/?p=7-10&c=2&t=2&i=10&r=300"
# name | fingerprint | pbk | sid | spiderX | expected: ok, spider, or spider0 (all numbers zero)
cases=(
  "chrome chrome $pbk 6ba85179e30d4fc2 / ok"
  "firefox firefox $pbk 6ba85179e30d4fc2 / ok"
  "safari safari $pbk 6ba85179e30d4fc2 / ok"
  "wrong-key chrome $other_pbk 6ba85179e30d4fc2 $crawl spider"
  "wrong-short-id chrome $pbk 6ba85179e30d4fc3 $crawl spider"
  "zero-spider chrome $other_pbk 6ba85179e30d4fc2 / spider0"
)
# The site's roots, for the client's ordinary verification of the site.
quarl_env=("SSL_CERT_FILE=$dir/ca.pem")
for c in "${cases[@]}"; do
  read -r name fp key sid spider_x expect <<<"$c"
  socks=$(free_port)
  config "$socks" "$fp" "$key" "$sid" "$spider_x" >"$dir/quarl.json"
  : >"$dir/site_access.log"
  start_quarl "$socks" "quarl-$name.log" || continue
  rm -f "$dir/got.bin"
  start=$(date +%s.%N)
  curl --fail --silent --show-error --max-time 300 --socks5-hostname "127.0.0.1:$socks" \
    -o "$dir/got.bin" "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err"
  rc=$?
  secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  if [ "$expect" != ok ]; then
    # The crawl goes on after the dial failed: wait for its requests (1, or 1 + 2 x 2) to reach the
    # site, then for the crawl to end by itself, when its connection to the site is gone.
    wanted=5
    [ "$expect" = spider0 ] && wanted=1
    poll_while_alive site_requests_at_least "$wanted" "$quarl_pid" ||
      fail "$name: the site saw $(wc -l <"$dir/site_access.log") requests, not $wanted"
    poll_while_alive site_closed "$site" "$quarl_pid" ||
      fail "$name: the crawl's connection to the site stayed open"
  fi
  kill -TERM "$quarl_pid"
  wait "$quarl_pid" 2>/dev/null
  log="$dir/quarl-$name.log"
  if [ "$expect" = ok ]; then
    if [ "$rc" -ne 0 ]; then
      fail "$name: curl failed ($rc): $(cat "$dir/curl.err"); $(tail -5 "$log"); $(tail -3 "$dir/reality.err")"
    elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
      fail "$name: the download differs from the served file"
    else
      echo "$name: $(stat -c %s "$dir/got.bin") bytes in $secs s"
    fi
    [ -s "$dir/site_access.log" ] && fail "$name: the real site saw requests: $(cat "$dir/site_access.log")"
    continue
  fi
  [ "$rc" -eq 0 ] && fail "$name: curl succeeded"
  grep -q "REALITY: processed invalid connection" "$log" ||
    fail "$name: quarl's log lacks the failed dial: $(tail -5 "$log")"
  grep -q "get a certificate from a non-reality server" "$log" ||
    fail "$name: quarl's log lacks the warning about the site's certificate"
  echo "$name: the dial failed after $secs s; the site saw:"
  sed 's/^/  /' "$dir/site_access.log"
  if [ "$expect" = spider0 ]; then
    [ "$(cat "$dir/site_access.log")" = 'HTTP/2.0 "/" cookie="padding=" referer="-" ua="Chrome"' ] ||
      fail "$name: not one request for / with an empty padding cookie"
    continue
  fi
  first=$(head -1 "$dir/site_access.log")
  grep -q '^HTTP/2.0 "/" cookie="padding=0000000\(0\|00\)\?" referer="-" ua="Chrome"$' <<<"$first" ||
    fail "$name: the first request is not GET / with the padding cookie: $first"
  grep -q 'referer="https://proxy.test/" ua="Chrome"$' "$dir/site_access.log" ||
    fail "$name: no extra crawler sent the first URL as its Referer"
  grep -q '"/page[0-9]*"' "$dir/site_access.log" ||
    fail "$name: no path learned from the pages was crawled"
  grep -q 'style.css' "$dir/site_access.log" && fail "$name: a path with a dot was crawled"
  [ "$(wc -l <"$dir/site_access.log")" -eq 5 ] ||
    fail "$name: the crawl made $(wc -l <"$dir/site_access.log") requests, not 1 + 2 x 2"
done

# ---- VLESS with Vision over REALITY: the test VLESS server behind its REALITY front ----
if /usr/bin/python3 -c "import cryptography" 2>/dev/null; then
  uuid=b831381d-6324-4d53-ad4f-8cda48b30811
  web13=$(free_port)
  # A second nginx serving the big file over TLS 1.3: the inner TLS that Vision lets through raw.
  mkdir -p "$dir/n2"
  cat >"$dir/n2/nginx.conf" <<CONF
daemon off;
pid $dir/n2/nginx.pid;
error_log $dir/n2/nginx.log;
events {}
http {
  access_log off;
  client_body_temp_path $dir/tmp;
  server { listen 127.0.0.1:$web13 ssl; ssl_certificate $dir/server.pem;
           ssl_certificate_key $dir/server.key; ssl_protocols TLSv1.3; root $dir; }
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -c "$dir/n2/nginx.conf" -p "$dir/n2" \
    >"$dir/n2/out" 2>&1 &
  pids+=("$!")
  wait_listening "$web13" "$!" || fail "vision: nginx did not start: $(cat "$dir/n2/out")"
  peers=$(cd "$(dirname "$0")/../peers" && pwd)
  start_peer vless-reality /usr/bin/python3 "$peers/vless_server.py" --uuid "$uuid" \
    --reality-key "$priv" --short-id 6ba85179e30d4fc2 --dest "127.0.0.1:$site" && {
    vless_pid=$peer_pid
    socks=$(free_port)
    cat >"$dir/quarl.json" <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-in", "address": "127.0.0.1", "port": $socks,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}
  }]},
  "outbound": {"handlers": [{"outbound": {
    "tag": "vless", "address": "127.0.0.1", "port": $peer_port,
    "transport": {"reality": {"Fingerprint": "chrome", "serverName": "proxy.test",
                              "pbk": "$pbk", "sid": "6ba85179e30d4fc2"}},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.vless.VlessClientConfig",
                 "id": "$uuid", "flow": "xtls-rprx-vision"}
  }}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "vless"}]}
}
CONF
    if start_quarl "$socks" quarl-vision.log; then
      rm -f "$dir/got.bin"
      start=$(date +%s.%N)
      curl --fail --silent --show-error --insecure --max-time 300 -o "$dir/got.bin" \
        --socks5-hostname "127.0.0.1:$socks" "https://127.0.0.1:$web13/big.bin" 2>"$dir/curl.err"
      rc=$?
      secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
      kill -TERM "$quarl_pid"
      wait "$quarl_pid" 2>/dev/null
      # The server reports a connection's switches when the connection ends, which is after
      # quarl went; it must not be stopped before it has written them.
      switches_reported() { grep -q "'reader_direct'" "$dir/vless-reality.err"; }
      poll_while_alive switches_reported "" "$vless_pid"
      kill "$vless_pid"
      wait "$vless_pid" 2>/dev/null
      if [ "$rc" -ne 0 ]; then
        fail "vision: curl failed ($rc): $(cat "$dir/curl.err"); $(tail -5 "$dir/quarl-vision.log"); $(tail -3 "$dir/vless-reality.err")"
      elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
        fail "vision: the download differs from the served file"
      else
        echo "vision over reality: $(stat -c %s "$dir/got.bin") bytes in $secs s"
      fi
      grep -q "'reader_direct': True, 'writer_direct': True" "$dir/vless-reality.err" ||
        fail "vision: no direct switch: $(cat "$dir/vless-reality.err")"
    fi
  }
else
  echo "SKIP vision: python3-cryptography is not installed (scripts/setup installs it)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
