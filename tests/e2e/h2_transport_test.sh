#!/usr/bin/env bash
# The HTTP/2 transport between two quarl processes, all on loopback: curl → A (SOCKS inbound,
# port-forward inbound) → SOCKS over the transport → B (SOCKS inbound on the transport) → nginx.
# Over TLS directly, and through nghttpx as an HTTP/2 reverse proxy (TLS in front, HTTP/2 with
# prior knowledge to B behind). The direct case downloads a large file (KIVO_E2E_H2_BYTES, 1 GiB
# by default) through SOCKS and checks its sha256; every case also downloads through the
# port-forward; iperf3 runs through the port-forward. Independent clients against B's listener in
# the clear: nghttp and `curl --http2-prior-knowledge` get 404 for a wrong host or path,
# `curl --http2` upgrades (h2c) and gets the same, and h2load (100 clients, 10 streams each) on a
# wrong path gets only 404s.
#
#   h2_transport_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"

KIVO_E2E_BYTES=${KIVO_E2E_H2_BYTES:-$((1024 * 1024 * 1024))} start_web
make_pki
slow=()

transport_json() { # tls(0|1) side(client|server) [host]
  local tls=$1 side=$2 host=${3:-proxy.test} sec=""
  if [ "$tls" = 1 ]; then
    if [ "$side" = client ]; then
      sec=', "tls": {"serverName": "proxy.test", "disableSystemRoot": true, "rootCas": ["'$ca_b64'"]}'
    else
      sec=', "tls": {"certificates": [{"certificateFilepath": "'$dir/server.pem'", "keyFilepath": "'$dir/server.key'"}]}'
    fi
  fi
  echo "{\"http\": {\"host\": [\"$host\"], \"path\": \"/tun\"}$sec}"
}

. "$(dirname "$0")/pair.sh"

# ---- A ↔ B over TLS ----
b=$(free_port)
if start_b "$b" "$(transport_json 1 server)" "$dir/b-tls.log"; then
  socks=$(free_port)
  fwd=$(free_port)
  if start_a "$socks" "$fwd" "$b" "$(transport_json 1 client)" "$dir/a-tls.log"; then
    check_download "h2-tls (SOCKS, $(stat -c %s "$dir/big.bin") bytes)" \
      --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/big.bin" ||
      echo "A: $(tail -5 "$dir/a-tls.log"); B: $(tail -5 "$dir/b-tls.log")"
    check_download "h2-tls (port-forward)" -H "Host: 127.0.0.1" "http://127.0.0.1:$fwd/big.bin"
    # Two flows at once share one TCP connection from A to B (the client cache).
    if command -v ss >/dev/null; then
      for _ in 1 2; do
        curl --silent --max-time 60 --limit-rate 1M -o /dev/null \
          --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/big.bin" &
        slow+=($!)
      done
      # Both flows have reached nginx through B.
      both() { [ "$(ss -Htn state established "( dport = :$web )" | wc -l)" -ge 2 ]; }
      poll_while_alive both "" "${slow[0]}" || fail "the two flows did not both reach nginx"
      conns=$(ss -Htn state established "( dport = :$b )" | wc -l)
      [ "$conns" = 1 ] || fail "two flows used $conns connections from A to B"
      echo "ok: two flows, $conns connection from A to B"
      kill "${slow[@]}" 2>/dev/null
      wait "${slow[@]}" 2>/dev/null
    fi
    stop "$a_pid"
  else
    fail "h2-tls: A did not listen: $(tail -5 "$dir/a-tls.log")"
  fi
  stop "$b_pid"
else
  fail "h2-tls: B did not listen: $(tail -5 "$dir/b-tls.log")"
fi

# ---- A → nghttpx (TLS, HTTP/2) → B (HTTP/2 in the clear, prior knowledge) ----
if command -v nghttpx >/dev/null; then
  b=$(free_port)
  front=$(free_port)
  if start_b "$b" "$(transport_json 0 server)" "$dir/b-nghttpx.log"; then
    # The front port may be taken by another test before nghttpx binds it (nghttpx then ends),
    # and on a busy machine its start can outlast one round of polling. Not Debian's
    # /etc/nghttpx/nghttpx.conf: it adds a listener on port 3000, which a second nghttpx of a test
    # running beside this one cannot bind.
    for _ in 1 2 3; do
      nghttpx --conf=/dev/null --frontend="127.0.0.1,$front" --backend="127.0.0.1,$b;;proto=h2" \
        --no-ocsp --workers=1 --frontend-read-timeout=300s --backend-read-timeout=300s \
        --stream-read-timeout=300s --stream-write-timeout=300s --errorlog-file="$dir/nghttpx.log" \
        --pid-file="$dir/nghttpx.pid" "$dir/server.key" "$dir/server.pem" >"$dir/nghttpx.out" 2>&1 &
      nghttpx_pid=$!
      pids+=("$nghttpx_pid")
      nghttpx_up=0
      wait_tcp_up "$front" "$nghttpx_pid" && { nghttpx_up=1; break; }
      stop "$nghttpx_pid"
      front=$(free_port)
    done
    if [ "$nghttpx_up" = 1 ]; then
      socks=$(free_port)
      fwd=$(free_port)
      if start_a "$socks" "$fwd" "$front" "$(transport_json 1 client)" "$dir/a-nghttpx.log"; then
        check_download "nghttpx (SOCKS)" --socks5-hostname "127.0.0.1:$socks" \
          "http://127.0.0.1:$web/big.bin" ||
          echo "A: $(tail -5 "$dir/a-nghttpx.log"); B: $(tail -5 "$dir/b-nghttpx.log"); nghttpx: $(tail -5 "$dir/nghttpx.log")"
        check_download "nghttpx (port-forward)" -H "Host: 127.0.0.1" "http://127.0.0.1:$fwd/big.bin"
        stop "$a_pid"
      else
        fail "nghttpx: A did not listen"
      fi
    else
      fail "nghttpx did not start: $(cat "$dir/nghttpx.out" "$dir/nghttpx.log")"
    fi
    stop "$nghttpx_pid"
    stop "$b_pid"
  fi
else
  echo "nghttpx is not installed: its case is left out (scripts/setup installs nghttp2-proxy)"
fi

# ---- iperf3 through the port-forward inbound of A, over TLS ----
if command -v iperf3 >/dev/null; then
  ip=$(free_port)
  iperf3 -s -B 127.0.0.1 -p "$ip" >"$dir/iperf-s.log" 2>&1 &
  ip_pid=$!
  pids+=("$ip_pid")
  wait_tcp_listening "$ip" "$ip_pid"
  b=$(free_port)
  start_b "$b" "$(transport_json 1 server)" "$dir/b-iperf.log" || fail "iperf3: B did not listen"
  socks=$(free_port)
  fwd=$(free_port)
  start_a "$socks" "$fwd" "$b" "$(transport_json 1 client)" "$dir/a-iperf.log" "$ip" ||
    fail "iperf3: A did not listen"
  if out=$(timeout 60 iperf3 -c 127.0.0.1 -p "$fwd" -t 3 -f m 2>&1); then
    echo "ok: iperf3 over the HTTP/2 transport: $(echo "$out" | grep receiver | awk '{print $7, $8}')"
  else
    fail "iperf3: $(echo "$out" | tail -3)"
  fi
  stop "$a_pid"
  stop "$b_pid"
  kill "$ip_pid" 2>/dev/null
else
  echo "iperf3 is not installed: its case is left out (scripts/setup installs it)"
fi

# ---- independent HTTP/2 clients against B in the clear ----
b=$(free_port)
if start_b "$b" "$(transport_json 0 server a.test)" "$dir/b-clients.log"; then
  # curl with prior knowledge: wrong path, wrong host (case and port count).
  for c in "a.test /other" "A.TEST /tun" "a.test:443 /tun"; do
    read -r host path <<<"$c"
    got=$(curl --silent --max-time 10 --http2-prior-knowledge -o /dev/null -H "Host: $host" \
      -w '%{http_version} %{http_code}' "http://127.0.0.1:$b$path")
    [ "$got" = "2 404" ] || fail "curl --http2-prior-knowledge $host$path: got \"$got\""
  done
  # curl's h2c upgrade on plain http: 101, then the answer over HTTP/2.
  got=$(curl --silent --max-time 10 --http2 -o /dev/null -H "Host: a.test" \
    -w '%{http_version} %{http_code}' "http://127.0.0.1:$b/other")
  [ "$got" = "2 404" ] || fail "curl --http2 (upgrade): got \"$got\""
  curl --silent --verbose --max-time 10 --http2 -o /dev/null "http://127.0.0.1:$b/other" 2>&1 |
    grep -q "HTTP/1.1 101" || fail "curl --http2 did not see 101 Switching Protocols"
  # nghttp with prior knowledge.
  if command -v nghttp >/dev/null; then
    for c in "a.test /other" "b.test /tun"; do
      read -r host path <<<"$c"
      out=$(timeout 10 nghttp -v -H ":authority: $host" "http://127.0.0.1:$b$path" 2>&1)
      echo "$out" | grep -q ':status: 404' || fail "nghttp $host$path: $(echo "$out" | tail -5)"
    done
  fi
  # h2load: 100 clients with 10 streams each on a wrong path, all 404, no protocol error.
  if command -v h2load >/dev/null; then
    out=$(timeout 120 h2load -n 1000 -c 100 -m 10 -H ":authority: a.test" \
      "http://127.0.0.1:$b/wrong" 2>&1)
    echo "$out" | grep -q "status codes: 0 2xx, 0 3xx, 1000 4xx, 0 5xx" ||
      fail "h2load: $(echo "$out" | grep -E 'requests:|status codes:')"
    echo "$out" | grep -q "1000 done" || fail "h2load: not every request was done"
    echo "$out" | grep -qE "0 errored" || fail "h2load: errors: $(echo "$out" | grep requests:)"
    echo "ok: h2load $(echo "$out" | grep 'status codes:')"
  fi
  stop "$b_pid"
else
  fail "B in the clear did not listen: $(tail -5 "$dir/b-clients.log")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
