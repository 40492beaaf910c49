#!/usr/bin/env bash
# 0-RTT of our HTTP/3 client against gtlsserver (ngtcp2's example server, GnuTLS inside), on
# loopback with a self-signed P-256 certificate for "localhost":
# - two fetches of one file, the second on a new connection that resumes the first one's session:
#   the first resumes nothing, the second sends its request early and the server takes it; both
#   bodies are intact;
# - the capture, decrypted by tshark with the run's key log (the early secret included), holds
#   0-RTT packets carrying STREAM frames, all of them from the second connection, and nothing
#   malformed or undecryptable;
# - gtlsserver in Retry mode (-V): the early packets sent before the Retry are sent again after
#   it, the server takes them, and the fetch still completes;
# - gtlsclient → our HTTP/3 server with tickets and early data on: the first fetch leaves a
#   session, the second sends its request in 0-RTT and our server takes it, and a third that
#   replays the second's ticket has its early data refused and still gets the file; the early
#   secret our server logs is gtlsclient's, and tshark decrypts both connections' 0-RTT packets;
#   and again through our server in Retry mode, whose resumed client's early data is taken.
#
#   quic_early_data_test.sh H3_PEER
set -uo pipefail
peer=$1
. "$(dirname "$0")/lib.sh"

command -v openssl >/dev/null || skip "openssl is not installed"
server_bin=$(command -v gtlsserver || echo /usr/sbin/gtlsserver)
[ -x "$server_bin" ] || skip "gtlsserver is not installed (scripts/setup installs ngtcp2-server)"
command -v gtlsclient >/dev/null || skip "gtlsclient is not installed (ngtcp2-client)"
command -v tshark >/dev/null || skip "tshark is not installed"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost >>"$dir/openssl.log" 2>&1 ||
  { fail "the certificate could not be made"; exit 1; }
mkdir -p "$dir/htdocs"
head -c $((256 << 10)) /dev/urandom >"$dir/htdocs/file"

tshark_started() { grep -q "Capturing on" "$1.tshark.err" 2>/dev/null && [ -s "$1.pcap" ]; }
pcap_has_packets() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -gt 2000 ]; }
start_capture() { # port, name
  tshark -i lo -f "udp port $1" -w "$dir/$2.pcap" >"$dir/$2.tshark.out" 2>"$dir/$2.tshark.err" &
  cap_pid=$!
  pids+=("$cap_pid")
  poll_while_alive tshark_started "$dir/$2" "$cap_pid" ||
    skip "tshark cannot capture on the loopback: $(cat "$dir/$2.tshark.err")"
}
stop_capture() { # name
  poll_while_alive pcap_has_packets "$dir/$1.pcap" "$cap_pid" || true
  kill -INT "$cap_pid" 2>/dev/null
  wait "$cap_pid" 2>/dev/null
}

# Two fetches through gtlsserver on port $1, named $2; the server's extra arguments follow.
fetch_twice() { # name, server arguments...
  local name=$1
  shift
  port=$(free_port)
  start_capture "$port" "$name"
  # One datagram a send: a capture on the loopback sees a segmentation-offload batch as one
  # datagram in which no dissector finds the packets after the first, and with those unseen
  # tshark loses its place in the packet numbers and the HTTP/3 streams of the ones after.
  "$server_bin" 127.0.0.1 "$port" "$dir/key.pem" "$dir/cert.pem" -d "$dir/htdocs" \
    --max-gso-dgrams=1 "$@" \
    >"$dir/$name.gtlsserver.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_udp_bound "$port" "$server_pid" ||
    { fail "$name: gtlsserver did not start: $(tail -3 "$dir/$name.gtlsserver.log")"; return 1; }
  timeout 60 "$peer" get 127.0.0.1 "$port" /file --sni localhost --ca "$dir/cert.pem" \
    --repeat 2 --early-data 1 --no-gso 1 --out "$dir/$name.body" --keylog "$dir/$name.keys" \
    >"$dir/$name.out" 2>"$dir/$name.err"
  local rc=$?
  kill "$server_pid" 2>/dev/null
  stop_capture "$name"
  [ "$rc" = 0 ] || { fail "$name: our client failed ($rc): $(tail -3 "$dir/$name.err")"; return 1; }
  echo "$name: $(tr '\n' ' ' <"$dir/$name.out")"
  cmp -s "$dir/$name.body" "$dir/htdocs/file" || fail "$name: the second body differs"
  [ "$(grep -c '^status 200 bytes 262144 ' "$dir/$name.out")" = 2 ] ||
    fail "$name: not two whole fetches"
  [ "$(sed -n 2p "$dir/$name.out")" = "early data not attempted" ] ||
    fail "$name: the first connection had no session to resume, yet: $(sed -n 2p "$dir/$name.out")"
  [ "$(sed -n 4p "$dir/$name.out")" = "early data accepted" ] ||
    fail "$name: the second connection's early data: $(sed -n 4p "$dir/$name.out")"
  grep -q CLIENT_EARLY_TRAFFIC_SECRET "$dir/$name.keys" || fail "$name: no early secret logged"
}

# The 0-RTT packets of capture $1: each decrypts and carries frames, some carry STREAM frames;
# with "whole", nothing in the capture is malformed and every packet of ours carries frames.
check_zero_rtt() { # name, [whole], [connections sending early, 1 by default]
  local fields="$dir/$1.fields"
  tshark -r "$dir/$1.pcap" -o "tls.keylog_file:$dir/$1.keys" -d "udp.port==$port,quic" \
    -Y "quic.long.packet_type == 1" -T fields -E separator=';' \
    -e frame.number -e quic.frame_type -e quic.decryption_failed -e quic.scid \
    >"$fields" 2>"$dir/$1.decode.err"
  local count stream bad
  count=$(wc -l <"$fields")
  [ "$count" -ge 1 ] || { fail "$1: no 0-RTT packet in the capture"; return; }
  bad=$(awk -F';' '$2 == "" || $3 != ""' "$fields")
  [ -z "$bad" ] || fail "$1: 0-RTT packets that did not decrypt (number;frames;failed): $bad"
  # STREAM frame types are 0x08 to 0x0f.
  stream=$(awk -F';' '{ n = split($2, t, ","); for (i = 1; i <= n; i++) if (t[i] >= 8 && t[i] <= 15) { print; break } }' "$fields" | wc -l)
  [ "$stream" -ge 1 ] || fail "$1: no 0-RTT packet carries STREAM frames: $(head -3 "$fields")"
  # Only the resumed connections send early: one source id for each.
  [ "$(cut -d';' -f4 "$fields" | tr ',' '\n' | sort -u | wc -l)" = "${3:-1}" ] ||
    fail "$1: 0-RTT packets not from ${3:-1} connection(s): $(cut -d';' -f4 "$fields" | sort -u)"
  echo "$1: $count 0-RTT packets, $stream with STREAM frames"
  [ "${2:-}" = whole ] || return
  local bad_packets
  bad_packets=$(tshark -r "$dir/$1.pcap" -o "tls.keylog_file:$dir/$1.keys" -d "udp.port==$port,quic" \
    -Y "_ws.malformed || quic.decryption_failed" 2>/dev/null)
  [ -z "$bad_packets" ] ||
    fail "$1: tshark marks packets as malformed or undecryptable: $(echo "$bad_packets" | head -3)"
  # Every packet of ours carries frames.
  bad=$(tshark -r "$dir/$1.pcap" -o "tls.keylog_file:$dir/$1.keys" -d "udp.port==$port,quic" \
    -Y "udp.dstport == $port" -T fields -E separator=';' -e frame.number -e quic.frame_type \
    2>/dev/null | awk -F';' '$2 == ""')
  [ -z "$bad" ] || fail "$1: packets of ours without frames: $(echo "$bad" | head -3)"

}

fetch_twice plain && check_zero_rtt plain whole
# gtlsserver answers both of the client's first datagrams (its Initial, then its first 0-RTT
# packets) with a Retry each, and after the second one tshark no longer finds the keys of the
# client's Handshake and 1-RTT packets; the server read them all, as the whole body shows.
fetch_twice retry -V && check_zero_rtt retry
grep -q "Retry" "$dir/retry.gtlsserver.log" 2>/dev/null ||
  grep -qi "retry" "$dir/retry.gtlsserver.log" || fail "retry: gtlsserver sent no Retry"

# ---- gtlsclient → our server ----
# A fetch of the file by gtlsclient from our server on $port, resuming from session file $2.
gtls_fetch() { # name, session file
  mkdir -p "$dir/$1.dl"
  SSLKEYLOGFILE="$dir/gtls.keys" timeout 30 gtlsclient --session-file="$2" --tp-file="$dir/tp" \
    --exit-on-all-streams-close \
    --download="$dir/$1.dl" 127.0.0.1 "$port" "https://localhost:$port/file" \
    >"$dir/$1.log" 2>&1 || fail "$1: gtlsclient failed: $(grep ERR_ "$dir/$1.log" | head -2)"
  cmp -s "$dir/$1.dl/file" "$dir/htdocs/file" || fail "$1: gtlsclient's body differs"
  if grep -E "ERR_" "$dir/$1.log" | grep -v "ERR_IDLE_CLOSE\|ERR_DRAINING" | grep -q .; then
    fail "$1: gtlsclient reports an error: $(grep ERR_ "$dir/$1.log" | head -2)"
  fi
}
port=$(free_port)
start_capture "$port" ours
if start_peer ours "$peer" serve 127.0.0.1 "$port" "$dir/cert.pem" "$dir/key.pem" \
  --dir "$dir/htdocs" --tickets 1 --early-data 1 --no-gso 1 --keylog "$dir/ours.keys"; then
  gtls_fetch gtls_first "$dir/session"
  # gtlsclient writes the next ticket it gets over the file it resumed from: the replay keeps a
  # copy of the one the early fetch uses.
  cp "$dir/session" "$dir/session.early"
  cp "$dir/session" "$dir/session.replay"
  gtls_fetch gtls_early "$dir/session.early"
  grep -q "0RTT STREAM" "$dir/gtls_early.log" || fail "gtlsclient sent no 0-RTT request"
  # The same ticket again: its early data was taken once already.
  gtls_fetch gtls_replay "$dir/session.replay"
  grep -q "0RTT STREAM" "$dir/gtls_replay.log" || fail "the replay sent no 0-RTT request"
  kill "$peer_pid" 2>/dev/null
  stop_capture ours
  verdicts=$(grep "^early data" "$dir/ours.out" | tr '\n' ',')
  [ "$verdicts" = "early data refused,early data accepted,early data refused," ] ||
    fail "our server's early data verdicts (first, resumed, replayed): $verdicts"
  echo "ours: $verdicts"
  # The early secret our server logged for the connection it took the early data of.
  grep -q CLIENT_EARLY_TRAFFIC_SECRET "$dir/ours.keys" || fail "ours: no early secret logged"
  [ "$(grep -c CLIENT_EARLY_TRAFFIC_SECRET "$dir/ours.keys")" = 1 ] ||
    fail "ours: early secrets logged for more than the one connection taken"
  grep CLIENT_EARLY_TRAFFIC_SECRET "$dir/ours.keys" | grep -qFf - "$dir/gtls.keys" ||
    fail "ours: the early secret differs from gtlsclient's"
  # The resumed and the replayed connection both sent 0-RTT, decrypted with gtlsclient's keys.
  cp "$dir/gtls.keys" "$dir/ours.keys"
  check_zero_rtt ours "" 2
else
  stop_capture ours
fi

# ---- gtlsclient → our server in Retry mode: the early data after the Retry is taken ----
port=$(free_port)
if start_peer ours_retry "$peer" serve 127.0.0.1 "$port" "$dir/cert.pem" "$dir/key.pem" \
  --dir "$dir/htdocs" --tickets 1 --early-data 1 --no-gso 1 --retry 1; then
  rm -f "$dir/session" "$dir/tp"
  gtls_fetch gtls_retry_first "$dir/session"
  gtls_fetch gtls_retry_early "$dir/session"
  grep -q "Retry" "$dir/gtls_retry_early.log" || fail "gtlsclient got no Retry from our server"
  grep -q "0RTT STREAM" "$dir/gtls_retry_early.log" || fail "gtlsclient sent no 0-RTT request"
  kill "$peer_pid" 2>/dev/null
  verdicts=$(grep "^early data" "$dir/ours_retry.out" | tr '\n' ',')
  [ "$verdicts" = "early data refused,early data accepted," ] ||
    fail "our server in Retry mode, early data verdicts (first, resumed): $verdicts"
  echo "ours_retry: $verdicts"
fi

[ "$failures" = 0 ] && echo "PASS: quic early data"
exit "$failures"
