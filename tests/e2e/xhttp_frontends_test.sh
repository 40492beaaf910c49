#!/usr/bin/env bash
# The XHTTP server behind independent front ends, all on loopback: quarl B (a SOCKS inbound on the
# XHTTP transport, in the clear) behind nginx as an HTTP/1.1 reverse proxy (proxy_buffering off,
# proxy_request_buffering off), and behind nghttpx and caddy (TLS and HTTP/2 in front, HTTP/2 with
# prior knowledge to B). curl is the XHTTP client: through the requests of each mode it speaks
# SOCKS 5 to B and fetches a page from nginx through B.
#   - nginx: packet-up (a GET download and the POSTs 0, 1, 2, which nginx's access log shows in
#     order) and stream-up (one chunked POST as the upload; its response carries the padding
#     runs);
#   - nghttpx and caddy: stream-one (one POST that is upload and download at once) and stream-up,
#     over HTTP/2.
# Then quarl A (SOCKS and port-forward inbounds, a SOCKS outbound over XHTTP) dials the same front
# ends: through nginx in packet-up (the access log shows the session's POSTs numbered 0, 1, 2… in
# order) and stream-up over HTTP/1.1 in the clear, through nghttpx and caddy in stream-one and
# stream-up over HTTP/2 with TLS, and through caddy over HTTP/3 (TLS offering only "h3") in
# packet-up, with its UDP leg seen in ss, and through quic-go's HTTP/3 server (tests/peers/h3_front)
# in stream-one, stream-up and packet-up; each case downloads a file
# (KIVO_E2E_XHTTP_FRONT_BYTES, 32 MiB by default) through SOCKS and through the port-forward and
# checks its sha256.
#
#   xhttp_frontends_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"

KIVO_E2E_BYTES=${KIVO_E2E_XHTTP_FRONT_BYTES:-$((32 * 1024 * 1024))} make_big
make_pki
token="xhttp-page-$RANDOM$RANDOM"
echo "$token" >"$dir/page.txt"
chmod 644 "$dir/page.txt"
web=$(free_port)
b=$(free_port)
front=$(free_port)
start_nginx "  log_format xh '\$request_method \$uri \$status \$msec \$request_time';
  server {
    listen 127.0.0.1:$web;
    root $dir;
    client_max_body_size 0;
    # Takes an upload whole and answers it with the page.
    location = /sink {
      proxy_method GET;
      proxy_pass_request_body off;
      proxy_set_header Content-Length \"\";
      proxy_pass http://127.0.0.1:$web/page.txt;
    }
  }
  server {
    listen 127.0.0.1:$front;
    access_log $dir/front-access.log xh;
    location /xh/ {
      proxy_pass http://127.0.0.1:$b;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$host;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 300s;
      proxy_send_timeout 300s;
      client_max_body_size 0;
    }
  }" "$web" "$front"

. "$(dirname "$0")/pair.sh"

start_b "$b" '{"splithttp": {"path": "/xh"}}' "$dir/b.log" ||
  { fail "B did not listen: $(tail -5 "$dir/b.log")"; exit 1; }

referer="Referer: http://proxy.test/xh/?x_padding=$(head -c 200 /dev/zero | tr '\0' X)"
# What a SOCKS 5 client sends: its greeting, CONNECT to 127.0.0.1:web, the request for the page.
socks_greeting='\x05\x01\x00'
socks_connect="\\x05\\x01\\x00\\x01\\x7f\\x00\\x00\\x01$(printf '\\x%02x\\x%02x' $((web >> 8)) $((web & 255)))"
page_request='GET /page.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n'

has_token() { grep -aq "$token" "$1" 2>/dev/null; }
has_padding() { grep -aq XXXXXXXXXX "$1" 2>/dev/null; }
# A packet-up upload has no end the client could send, so the core holds the connection until its
# idle time-out: once checked, the curl is stopped.
finish() { # pid
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# ---- nginx: packet-up ----
sess="pk$RANDOM"
curl -sN --max-time 60 -H "$referer" -o "$dir/pk-down.out" "http://127.0.0.1:$front/xh/$sess" &
down=$!
pids+=("$down")
seq=0
for part in "$socks_greeting" "$socks_connect" "$page_request"; do
  printf "$part" >"$dir/post.bin"
  code=$(curl -s --max-time 20 -H "$referer" --data-binary @"$dir/post.bin" -o /dev/null \
    -w '%{http_code}' "http://127.0.0.1:$front/xh/$sess/$seq")
  [ "$code" = 200 ] || fail "nginx packet-up: POST $seq answered $code"
  seq=$((seq + 1))
done
if poll_while_alive has_token "$dir/pk-down.out" "$down" || has_token "$dir/pk-down.out"; then
  echo "ok: nginx packet-up: the page came back on the download"
else
  fail "nginx packet-up: no page on the download: $(tail -3 "$dir/b.log")"
fi
finish "$down"
posts=$(awk -v s="/xh/$sess/" '$1 == "POST" && index($2, s) == 1 { sub(s, "", $2); printf "%s ", $2 }' \
  "$dir/front-access.log")
[ "$posts" = "0 1 2 " ] || fail "nginx's access log shows the posts as \"$posts\""
echo "ok: nginx's access log: POST $posts"

# Streams an upload from a pipe: sets `up` (curl's pid) and opens fd 5 on the pipe.
start_upload() { # name url curl-args...
  local name=$1 url=$2
  shift 2
  rm -f "$dir/$name.fifo"
  mkfifo "$dir/$name.fifo"
  curl -sN --max-time 60 -H "$referer" -H "Expect:" -X POST -T - "$@" -o "$dir/$name-up.out" \
    "$url" <"$dir/$name.fifo" &
  up=$!
  pids+=("$up")
  exec 5>"$dir/$name.fifo"
}

# One stream-up session: the download GET, the upload POST fed through a pipe.
stream_up_case() { # name base-url curl-args...
  local name=$1 base=$2 sess="su$RANDOM"
  shift 2
  curl -sN --max-time 60 -H "$referer" "$@" -o "$dir/$name-down.out" "$base/xh/$sess" &
  local down=$!
  pids+=("$down")
  start_upload "$name" "$base/xh/$sess" "$@"
  printf "$socks_greeting$socks_connect$page_request" >&5
  if poll_while_alive has_token "$dir/$name-down.out" "$down" || has_token "$dir/$name-down.out"; then
    echo "ok: $name stream-up: the page came back on the download"
  else
    fail "$name stream-up: no page on the download: $(tail -3 "$dir/b.log")"
  fi
  # The upload's response carries a run of padding at once (curl reads a response only once its
  # upload has ended).
  exec 5>&-
  poll_while_alive has_padding "$dir/$name-up.out" "$up" || has_padding "$dir/$name-up.out" ||
    fail "$name stream-up: no padding on the upload's response"
  finish "$down"
  finish "$up"
}

# One stream-one request: the upload is its body, the download its response. The body goes from a
# file, its end in its last frame: from a pipe the end comes in a frame of its own, which can come
# after B has answered in full and ended the stream with a reset that asks the client to stop
# sending (HTTP/2 allows it, and Go's server does the same), and between nghttpx and curl the
# answer is then lost.
stream_one_case() { # name base-url curl-args...
  local name=$1 base=$2 one
  shift 2
  printf "$socks_greeting$socks_connect$page_request" >"$dir/$name-one.bin"
  curl -sN --max-time 60 -H "$referer" -H "Expect:" --data-binary @"$dir/$name-one.bin" "$@" \
    -o "$dir/$name-one.out" "$base/xh/" &
  one=$!
  pids+=("$one")
  if poll_while_alive has_token "$dir/$name-one.out" "$one" || has_token "$dir/$name-one.out"; then
    echo "ok: $name stream-one: the page came back on the response"
  else
    fail "$name stream-one: no page on the response: $(tail -3 "$dir/b.log")"
  fi
  finish "$one"
}

stream_up_case nginx "http://127.0.0.1:$front"
# nginx writes the line when the upload's request has ended, a moment after the client let go.
stream_up_logged() { grep -q "^POST /xh/su[0-9]* 200" "$1" 2>/dev/null; }
poll_while_alive stream_up_logged "$dir/front-access.log" "$nginx_pid" ||
  fail "nginx's access log has no stream-up POST: $(tail -3 "$dir/front-access.log")"

tls_args=(--http2 --cacert "$dir/ca.pem")
tls_fronts=()  # name:port of the HTTP/2 front ends that came up

# ---- nghttpx: TLS and HTTP/2 in front, HTTP/2 with prior knowledge to B ----
if command -v nghttpx >/dev/null; then
  nghttpx_up=0
  # The front port may be taken by another test before nghttpx binds it (nghttpx then ends), and
  # on a busy machine its start can outlast one round of polling.
  for _ in 1 2 3; do
    nx=$(free_port)
    # Not Debian's /etc/nghttpx/nghttpx.conf: it adds a listener on port 3000, which a second
    # nghttpx of a test running beside this one cannot bind.
    nghttpx --conf=/dev/null --frontend="127.0.0.1,$nx" --backend="127.0.0.1,$b;;proto=h2" \
      --no-ocsp --workers=1 --frontend-read-timeout=300s --backend-read-timeout=300s --stream-read-timeout=300s \
      --stream-write-timeout=300s --errorlog-file="$dir/nghttpx.log" \
      --pid-file="$dir/nghttpx.pid" "$dir/server.key" "$dir/server.pem" >"$dir/nghttpx.out" 2>&1 &
    nghttpx_pid=$!
    pids+=("$nghttpx_pid")
    wait_tcp_up "$nx" "$nghttpx_pid" && { nghttpx_up=1; break; }
    stop "$nghttpx_pid"
  done
  if [ "$nghttpx_up" = 1 ]; then
    args=("${tls_args[@]}" --resolve "proxy.test:$nx:127.0.0.1")
    stream_one_case nghttpx "https://proxy.test:$nx" "${args[@]}"
    stream_up_case nghttpx "https://proxy.test:$nx" "${args[@]}"
    tls_fronts+=("nghttpx:$nx")
  else
    fail "nghttpx did not start: $(cat "$dir/nghttpx.out" "$dir/nghttpx.log" 2>/dev/null)"
  fi
else
  echo "nghttpx is not installed: its cases are left out (scripts/setup installs nghttp2-proxy)"
fi

# ---- caddy: the same ----
if command -v caddy >/dev/null; then
  caddy_up=0
  start_caddy_front "$b" && caddy_up=1
  if [ "$caddy_up" = 1 ]; then
    args=("${tls_args[@]}" --resolve "proxy.test:$cf:127.0.0.1")
    stream_one_case caddy "https://proxy.test:$cf" "${args[@]}"
    stream_up_case caddy "https://proxy.test:$cf" "${args[@]}"
    tls_fronts+=("caddy:$cf")
  else
    fail "caddy did not start: $(tail -5 "$dir/caddy.log")"
  fi
else
  echo "caddy is not installed: its cases are left out (scripts/setup installs it)"
fi

stop "$b_pid"

# ---- quarl A through the front ends ----
# A's transport: HTTP/1.1 in the clear, or TLS (HTTP/2 by the default ALPN) for proxy.test.
client_json() { # mode tls(0|1)
  local sec=""
  [ "$2" = 1 ] &&
    sec=', "tls": {"serverName": "proxy.test", "disableSystemRoot": true, "rootCas": ["'$ca_b64'"]}'
  echo "{\"splithttp\": {\"host\": \"proxy.test\", \"path\": \"/xh\", \"mode\": \"$1\"}$sec}"
}
server_json='{"splithttp": {"path": "/xh"}}'

for mode in packet-up stream-up; do
  lines_before=$(wc -l <"$dir/front-access.log")
  pair_case "nginx-$mode" "$b" "$front" "$server_json" "$(client_json "$mode" 0)"
  if [ "$mode" = packet-up ]; then
    # An upload, so that one session carries many POSTs.
    socks=$(free_port)
    fwd=$(free_port)
    if start_b "$b" "$server_json" "$dir/b-upload.log" &&
      start_a "$socks" "$fwd" "$front" "$(client_json "$mode" 0)" "$dir/a-upload.log"; then
      got=$(curl --silent --max-time 300 --socks5-hostname "127.0.0.1:$socks" \
        --data-binary @"$dir/big.bin" "http://127.0.0.1:$web/sink")
      [ "$got" = "$token" ] || fail "nginx-packet-up: the upload was answered \"$got\""
    else
      fail "nginx-packet-up upload: A or B did not listen"
    fi
    stop "$a_pid"
    stop "$b_pid"
    # The POSTs of the session that carried the most, in the order they reached nginx (it logs a
    # request when it ends, and the client has several POSTs under way at once).
    tail -n +"$((lines_before + 1))" "$dir/front-access.log" |
      awk '$1 == "POST" { n = split($2, p, "/"); if (n == 4) printf "%.3f %s %s\n", $4 - $5, p[3], p[4] }' |
      sort -s -n -k1,1 | cut -d' ' -f2- >"$dir/posts.txt"
    sess=$(awk '{ c[$1]++ } END { for (s in c) if (c[s] > best) { best = c[s]; top = s }; print top }' \
      "$dir/posts.txt")
    seqs=$(awk -v s="$sess" '$1 == s { print $2 }' "$dir/posts.txt")
    count=$(echo "$seqs" | wc -l)
    if [ "$count" -ge 3 ] && [ "$seqs" = "$(seq 0 $((count - 1)))" ]; then
      echo "ok: nginx's access log: $count POSTs of one session numbered 0, 1, 2… in order"
    else
      fail "nginx's access log: the POSTs of $sess came as $(echo $seqs | head -c 200)"
    fi
  fi
done

for f in ${tls_fronts[@]+"${tls_fronts[@]}"}; do
  name=${f%%:*}
  port=${f##*:}
  for mode in stream-one stream-up; do
    pair_case "$name-$mode" "$b" "$port" "$server_json" "$(client_json "$mode" 1)"
  done
done

# ---- quarl A over HTTP/3 to caddy ----
# TLS offering only "h3": A's legs are QUIC connections over UDP to caddy's HTTP/3 service on the
# same port, which passes each request on over HTTP/2 with prior knowledge to B. Only packet-up
# goes through: Debian's caddy 2.6.2 reads HTTP/3 requests with quic-go 0.29, which takes a
# request without a Content-Length for one of length 0, and caddy's proxy then forwards such a
# request with no body at all, so the streamed uploads of stream-up and stream-one never reach B.
h3_json() { # mode
  echo "{\"splithttp\": {\"host\": \"proxy.test\", \"path\": \"/xh\", \"mode\": \"$1\"}, \"tls\": {\"serverName\": \"proxy.test\", \"disableSystemRoot\": true, \"rootCas\": [\"$ca_b64\"], \"nextProtocol\": [\"h3\"]}}"
}
# Whether A (pid) holds a UDP socket connected to caddy's port.
a_udp_leg() { # pid port
  ss -u -n -p 2>/dev/null | awk -v p="127.0.0.1:$2" -v pid="pid=$1," '
    { for (i = 1; i <= NF; i++) if ($i == p && index($0, pid)) f = 1 } END { exit !f }'
}
if [ "${caddy_up:-0}" = 1 ]; then
  if wait_udp_bound "$cf" "$caddy_pid"; then
    pair_case "caddy-h3-packet-up" "$b" "$cf" "$server_json" "$(h3_json packet-up)"
    # The UDP leg, seen while A carries a flow.
    socks=$(free_port)
    fwd=$(free_port)
    if start_b "$b" "$server_json" "$dir/b-h3-leg.log" &&
      start_a "$socks" "$fwd" "$cf" "$(h3_json packet-up)" "$dir/a-h3-leg.log"; then
      got=$(curl --silent --max-time 60 --socks5-hostname "127.0.0.1:$socks" \
        "http://127.0.0.1:$web/page.txt")
      [ "$got" = "$token" ] || fail "caddy-h3: the page came back as \"$got\""
      if a_udp_leg "$a_pid" "$cf"; then
        echo "ok: caddy-h3: ss -u shows A's UDP socket to 127.0.0.1:$cf"
      else
        fail "caddy-h3: no UDP socket of A to caddy: $(ss -u -n -p 2>/dev/null | grep ":$cf" | head -3)"
      fi
      ss -t -n -p 2>/dev/null | awk -v p="127.0.0.1:$cf" -v pid="pid=$a_pid," '
        { for (i = 1; i <= NF; i++) if ($i == p && index($0, pid)) print }' |
        grep -q . && fail "caddy-h3: A also holds a TCP connection to caddy"
    else
      fail "caddy-h3 leg: A or B did not listen"
    fi
    stop "$a_pid"
    stop "$b_pid"
  else
    fail "caddy opened no UDP port for HTTP/3: $(tail -5 "$dir/caddy.log")"
  fi
fi

# ---- quarl A over HTTP/3 to quic-go's HTTP/3 server ----
# tests/peers/h3_front passes each HTTP/3 request on to B over HTTP/2 with prior knowledge, a
# request without a length as one of unknown length, so every mode goes through, streamed uploads
# included.
gocode=/usr/share/gocode
if command -v go >/dev/null && [ -d "$gocode/src/github.com/lucas-clemente/quic-go/http3" ] &&
  [ -d "$gocode/src/golang.org/x/net/http2" ]; then
  mkdir -p "$dir/go/src"
  cp -r "$(dirname "$0")/../peers/h3_front" "$dir/go/src/"
  if GOPATH="$dir/go:$gocode" GO111MODULE=off GOCACHE="$dir/gocache" GOFLAGS= GOPROXY=off \
    go build -o "$dir/h3_front" h3_front >"$dir/go_build.log" 2>&1; then
    if start_peer h3front "$dir/h3_front" 127.0.0.1:0 "$dir/server.pem" "$dir/server.key" "127.0.0.1:$b"; then
      for mode in stream-one stream-up packet-up; do
        pair_case "quic-go-h3-$mode" "$b" "$peer_port" "$server_json" "$(h3_json "$mode")"
      done
      grep -q "^request POST " "$dir/h3front.out" ||
        fail "quic-go-h3: the front end saw no POST: $(head -3 "$dir/h3front.out")"
    fi
  else
    fail "the HTTP/3 front end did not build: $(tail -3 "$dir/go_build.log")"
  fi
else
  echo "quic-go's http3 or x/net's http2 is not installed: the quic-go HTTP/3 cases are left out"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
