#!/usr/bin/env bash
# Our Chrome-shaped QUIC first flight (quic_peer client --browser-initial 1), on loopback with a
# self-signed P-256 certificate for "localhost":
# - headless Chromium and our shaped client, each captured against our server: their first
#   flights compared field by field by quic_first_flight.py (connection-id lengths, number and
#   sizes of the Initials, packet numbers, frame kinds and their interleaving, suites, extension
#   set, groups, key shares, signature algorithms, ALPN, versions, transport-parameter set and
#   max_datagram_frame_size, and the sizes of every datagram with an Initial); a difference not
#   listed there with its reason fails;
# - the shaped handshake completes against ngtcp2's gtlsserver (also after its Retry), against
#   Caddy (quic-go) and against our server in Retry mode, and tshark decrypts every packet of the
#   captures with the run's key log.
#
#   quic_browser_initial_test.sh QUIC_PEER
set -uo pipefail
peer=$1
. "$(dirname "$0")/lib.sh"
flight="$(dirname "$0")/quic_first_flight.py"

command -v openssl >/dev/null || skip "openssl is not installed"
command -v tshark >/dev/null || skip "tshark is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost >>"$dir/openssl.log" 2>&1 ||
  { fail "the certificate could not be made"; exit 1; }

tshark_started() { grep -q "Capturing on" "$1.tshark.err" 2>/dev/null && [ -s "$1.pcap" ]; }
start_capture() { # port, name; sets `cap_pid`
  tshark -i lo -f "udp port $1" -w "$dir/$2.pcap" >"$dir/$2.tshark.out" 2>"$dir/$2.tshark.err" &
  cap_pid=$!
  pids+=("$cap_pid")
  poll_while_alive tshark_started "$dir/$2" "$cap_pid" ||
    skip "tshark cannot capture on the loopback: $(cat "$dir/$2.tshark.err")"
}
pcap_has_packets() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -gt 3000 ]; }
stop_capture() { # name
  poll_while_alive pcap_has_packets "$dir/$1.pcap" "$cap_pid" || true
  kill -INT "$cap_pid" 2>/dev/null
  wait "$cap_pid" 2>/dev/null
}
# Every packet of capture $1 (port $port) decrypts with key log $2, none malformed.
check_decrypts() { # name, key log
  tshark -r "$dir/$1.pcap" -o "tls.keylog_file:$2" -d "udp.port==$port,quic" -T fields -E separator=';' \
    -e frame.number -e quic.frame_type -e _ws.malformed -e quic.decryption_failed \
    >"$dir/$1.fields" 2>"$dir/$1.decode.err"
  local count bad
  count=$(wc -l <"$dir/$1.fields")
  [ "$count" -ge 4 ] || fail "$1: only $count packets captured"
  bad=$(awk -F';' '$2 == "" || $3 != "" || $4 != ""' "$dir/$1.fields")
  [ -z "$bad" ] || fail "$1: packets that did not decode (number;frames;malformed;failed): $bad"
}

# ---- Chromium → our server ----
if command -v chromium >/dev/null; then
  port=$(free_port)
  start_capture "$port" browser
  start_peer ours_browser "$peer" server 127.0.0.1 "$port" --no-gso 1 "$dir/cert.pem" "$dir/key.pem"
  browser_server=$peer_pid
  spki=$(openssl x509 -in "$dir/cert.pem" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)
  HOME="$dir/chrome-home" timeout 60 chromium --headless=new --no-sandbox --disable-gpu \
    --user-data-dir="$dir/chrome-profile" --enable-quic \
    --origin-to-force-quic-on="localhost:$port" --host-resolver-rules="MAP localhost 127.0.0.1" \
    --ignore-certificate-errors-spki-list="$spki" --timeout=3000 --dump-dom \
    "https://localhost:$port/" >"$dir/chromium.out" 2>"$dir/chromium.err"
  kill "$browser_server" 2>/dev/null
  wait "$browser_server" 2>/dev/null
  stop_capture browser
  grep -q "^handshake complete alpn=h3" "$dir/ours_browser.out" ||
    fail "our server: no handshake with chromium"
  browser_port=$port
else
  skip "chromium is not installed"
fi

# ---- our shaped client → our server ----
port=$(free_port)
start_capture "$port" ours
start_peer ours_server "$peer" server 127.0.0.1 "$port" --no-gso 1 "$dir/cert.pem" "$dir/key.pem" \
  --handshakes 1
timeout 30 "$peer" client 127.0.0.1 "$port" --no-gso 1 --sni localhost --ca "$dir/cert.pem" \
  --browser-initial 1 --keylog "$dir/ours.keys" >"$dir/ours_client.out" 2>"$dir/ours_client.err"
rc=$?
[ "$rc" = 0 ] || fail "our shaped client → our server failed ($rc): $(cat "$dir/ours_client.err")"
stop_capture ours
check_decrypts ours "$dir/ours.keys"

python3 "$flight" summary "$dir/browser.pcap" "$browser_port" >"$dir/browser.json" ||
  fail "the browser's first flight could not be read"
python3 "$flight" summary "$dir/ours.pcap" "$port" >"$dir/ours.json" ||
  fail "our first flight could not be read"
echo "---- first flights, browser beside ours ----"
python3 "$flight" compare "$dir/browser.json" "$dir/ours.json" ||
  fail "our first flight differs from the browser's where no difference is expected"

# ---- our shaped client → our server in Retry mode ----
port=$(free_port)
start_peer ours_retry "$peer" server 127.0.0.1 "$port" --no-gso 1 "$dir/cert.pem" "$dir/key.pem" \
  --retry 1 --handshakes 1
timeout 30 "$peer" client 127.0.0.1 "$port" --no-gso 1 --sni localhost --ca "$dir/cert.pem" \
  --browser-initial 1 >"$dir/ours_retry_client.out" 2>"$dir/ours_retry_client.err"
rc=$?
[ "$rc" = 0 ] || fail "our shaped client → our server in Retry mode failed ($rc): $(cat "$dir/ours_retry_client.err")"

# ---- our shaped client → gtlsserver ----
server_bin=$(command -v gtlsserver || echo /usr/sbin/gtlsserver)
if [ -x "$server_bin" ]; then
  port=$(free_port)
  start_capture "$port" gtls
  "$server_bin" 127.0.0.1 "$port" "$dir/key.pem" "$dir/cert.pem" -d "$dir" >"$dir/gtlsserver.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_udp_bound "$port" "$server_pid" || fail "gtlsserver did not start"
  timeout 30 "$peer" client 127.0.0.1 "$port" --no-gso 1 --sni localhost --ca "$dir/cert.pem" \
    --browser-initial 1 --keylog "$dir/gtls.keys" >"$dir/gtls_client.out" 2>"$dir/gtls_client.err"
  rc=$?
  [ "$rc" = 0 ] || fail "our shaped client → gtlsserver failed ($rc): $(cat "$dir/gtls_client.err")"
  grep -q "QUIC handshake has completed" "$dir/gtlsserver.log" || fail "gtlsserver: no handshake"
  if grep -E "ERR_|PROTOCOL_VIOLATION|FRAME_ENCODING" "$dir/gtlsserver.log" |
    grep -v "ERR_DRAINING\|ERR_CLOSING" | grep -q .; then
    fail "gtlsserver reports an error: $(grep -E 'ERR_|PROTOCOL_VIOLATION' "$dir/gtlsserver.log" | head -3)"
  fi
  kill "$server_pid" 2>/dev/null
  stop_capture gtls
  check_decrypts gtls "$dir/gtls.keys"
  # After a Retry the hello goes out again under the new keys.
  port=$(free_port)
  "$server_bin" 127.0.0.1 "$port" "$dir/key.pem" "$dir/cert.pem" -V -d "$dir" \
    >"$dir/gtlsserver_retry.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_udp_bound "$port" "$server_pid" || fail "gtlsserver -V did not start"
  timeout 30 "$peer" client 127.0.0.1 "$port" --no-gso 1 --sni localhost --ca "$dir/cert.pem" \
    --browser-initial 1 >"$dir/gtls_retry_client.out" 2>"$dir/gtls_retry_client.err"
  rc=$?
  [ "$rc" = 0 ] || fail "our shaped client after gtlsserver's Retry failed ($rc): $(cat "$dir/gtls_retry_client.err")"
  grep -q "Verifying Retry token" "$dir/gtlsserver_retry.log" || fail "gtlsserver -V: no Retry"
  grep -q "QUIC handshake has completed" "$dir/gtlsserver_retry.log" ||
    fail "gtlsserver -V: no handshake with our shaped client"
  kill "$server_pid" 2>/dev/null
else
  echo "SKIP: gtlsserver is not installed"
fi

# ---- our shaped client → Caddy (quic-go) ----
if command -v caddy >/dev/null; then
  port=$(free_port)
  cat >"$dir/Caddyfile" <<EOF
{
  admin off
  auto_https off
  servers {
    protocols h1 h2 h3
  }
}
https://localhost:$port {
  bind 127.0.0.1
  tls $dir/cert.pem $dir/key.pem
  respond "ok"
}
EOF
  start_capture "$port" caddy
  HOME="$dir" XDG_DATA_HOME="$dir" XDG_CONFIG_HOME="$dir" QUIC_GO_LOG_LEVEL=debug \
    caddy run --config "$dir/Caddyfile" --adapter caddyfile >"$dir/caddy.log" 2>&1 &
  caddy_pid=$!
  pids+=("$caddy_pid")
  wait_udp_bound "$port" "$caddy_pid" || fail "caddy did not start: $(tail -3 "$dir/caddy.log")"
  timeout 30 "$peer" client 127.0.0.1 "$port" --no-gso 1 --sni localhost --ca "$dir/cert.pem" \
    --browser-initial 1 --keylog "$dir/caddy.keys" >"$dir/caddy_client.out" 2>"$dir/caddy_client.err"
  rc=$?
  [ "$rc" = 0 ] || fail "our shaped client → caddy failed ($rc): $(cat "$dir/caddy_client.err")"
  grep -q 'ConnectionCloseFrame{IsApplicationError:true, ErrorCode:0x100' "$dir/caddy.log" ||
    fail "caddy did not read our close"
  caddy_errors="PROTOCOL_VIOLATION|FRAME_ENCODING_ERROR|TRANSPORT_PARAMETER_ERROR|CRYPTO_ERROR"
  if grep -E "$caddy_errors|Error decrypting" "$dir/caddy.log" | grep -q .; then
    fail "caddy reports an error: $(grep -E "$caddy_errors" "$dir/caddy.log" | head -3)"
  fi
  kill "$caddy_pid" 2>/dev/null
  stop_capture caddy
  check_decrypts caddy "$dir/caddy.keys"
else
  echo "SKIP: caddy is not installed"
fi

[ "$failures" = 0 ] && echo "PASS: browser-shaped first flight"
exit "$failures"
