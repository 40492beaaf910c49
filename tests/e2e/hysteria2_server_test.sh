#!/usr/bin/env bash
# quarl as a Hysteria 2 server (B: a Hysteria 2 inbound and a direct outbound) in front of nginx,
# all on loopback, reached by the Go client of tests/peers/hysteria2 and by a second quarl (A: a
# SOCKS inbound and a Hysteria 2 outbound):
# - downloads arrive whole through the Go client and through A (HYSTERIA2_E2E_BYTES, 32 MiB by
#   default; 1073741824 for the full run), over HTTP and HTTPS, and through A and B with
#   Salamander on both;
# - iperf3 through a TCP port-forward inbound on A, kdig through a UDP port-forward on A to unbound;
# - a wrong secret gets 404, and any other request "404 page not found", from the Go client, from
#   gtlsclient and from headless Chromium over HTTP/3; on one connection a wrong secret and then the
#   right one get 404 and 233; eight refusals on one connection are each answered 404, after which
#   B closes the connection with 0x100; the same from our own HTTP/3 client (H3_PEER) on one
#   connection each;
# - with ECH keys on B, A authenticates through ECH and a capture shows only the public name;
# - the controller B chooses follows the client's rate: BBR (tx 0) for rx 0, Brutal at MaxTx for a
#   larger rx, the ceiling for a rate of 2^64 - 1 without MaxTx, BBR with IgnoreClientBandwidth;
# - with DisableUDP the answer says UDP is off, and the Go client refuses its UDP forward;
# - UDP datagrams of 1,500, 4,000, 9,000 and 60,000 bytes from the Go client, and from A through a
#   SOCKS UDP association (our client over QUIC datagrams), through B to an echo come back whole;
# - B's log names the user's id and never the secret.
#
#   hysteria2_server_test.sh QUARL [H3_PEER]
set -uo pipefail
quarl=$1
h3_peer=${2:-}
here=$(dirname "$0")
. "$here/lib.sh"
. "$here/../peers/hysteria2/peer.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v kdig >/dev/null || skip "kdig is not installed (knot-dnsutils)"
command -v iperf3 >/dev/null || skip "iperf3 is not installed"
hysteria2_build || exit 1
hysteria2_make_cert || exit 1

# nginx serves the file over HTTP on `web` and over HTTPS (the certificate for "localhost") on
# `webs`.
KIVO_E2E_BYTES=${HYSTERIA2_E2E_BYTES:-$((32 * 1024 * 1024))} make_big
web=$(free_port)
webs=$(free_port)
start_nginx "  server { listen 127.0.0.1:$web; root $dir; }
  server { listen 127.0.0.1:$webs ssl; root $dir;
           ssl_certificate $hysteria2_cert; ssl_certificate_key $hysteria2_key; }" "$web" "$webs"
head -c 300000 /dev/urandom >"$dir/small.bin"
chmod 644 "$dir/small.bin"
start_dns
iperf_port=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >"$dir/iperf-server.log" 2>&1 &
pids+=("$!")
hysteria2_wait_tcp_listening "$iperf_port" "$!" || fail "iperf3 did not start: $(cat "$dir/iperf-server.log")"
password=kivo-hy2-srv-s3cret
stop() { kill "$@" 2>/dev/null; wait "$@" 2>/dev/null; }

# B on UDP port $1 with further Hysteria 2 settings in $2; its log is $dir/$3. Its TLS settings
# are `b_tls` when set.
run_b() { # port, settings fields, log name
  local tls=${b_tls:-"{\"certificates\": [{\"certificateFilepath\": \"$hysteria2_cert\",
    \"keyFilepath\": \"$hysteria2_key\"}]}"}
  cat >"$dir/b.json" <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "hy2-in", "address": "${b_address:-127.0.0.1}", "port": $1,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ServerConfig",
                 "users": [{"id": "user-one", "secret": "$password"}],
                 "tlsConfig": $tls${2:+, $2}}
  }]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "direct"}]}
}
CONF
  "$quarl" run --config "$dir/b.json" >"$dir/$3" 2>&1 &
  b_pid=$!
  pids+=("$b_pid")
  wait_udp_bound "$1" "$b_pid" || { fail "B did not listen: $(tail -20 "$dir/$3")"; return 1; }
}

# A with its SOCKS port in `socks`, against B on port $1; further outbound fields in $2.
run_a() { # B port, protocol fields, log name
  socks=$(free_port)
  socks_client_config INFO "$socks" hy2 '"udpEnabled": true' >"$dir/quarl.json" <<CONF
    "address": "${a_server:-127.0.0.1}", "port": $1,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ClientConfig",
                 "tlsConfig": {"serverName": "localhost",
                               "rootCas": ["$(base64 -w0 <"$hysteria2_cert")"]},
                 "auth": "$password"${2:+, $2}}
CONF
  start_quarl "$socks" "$3"
}

# A on B's port $1 (further outbound fields in $2) with port-forwards instead of SOCKS: TCP from
# `fwd_tcp` to iperf3, UDP from `fwd_udp` to unbound.
run_a_forwards() { # B port, protocol fields, log name
  fwd_tcp=$(free_port)
  fwd_udp=$(free_port)
  cat >"$dir/quarl-fwd.json" <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "fwd-tcp", "address": "127.0.0.1", "port": $fwd_tcp,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": $iperf_port, "networks": ["TCP"]}},
    {"tag": "fwd-udp", "address": "127.0.0.1", "port": $fwd_udp,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": $dns, "networks": ["UDP"]}}
  ]},
  "outbound": {"handlers": [{"outbound": {"tag": "hy2", "address": "127.0.0.1", "port": $1,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ClientConfig",
                 "tlsConfig": {"serverName": "localhost",
                               "rootCas": ["$(base64 -w0 <"$hysteria2_cert")"]},
                 "auth": "$password"${2:+, $2}}}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "hy2"}]}
}
CONF
  "$quarl" run --config "$dir/quarl-fwd.json" >"$dir/$3" 2>&1 &
  fwd_pid=$!
  pids+=("$fwd_pid")
  hysteria2_wait_tcp_listening "$fwd_tcp" "$fwd_pid" && wait_udp_bound "$fwd_udp" "$fwd_pid" ||
    { fail "A with forwards did not listen: $(tail -20 "$dir/$3")"; return 1; }
}

# The Go client's probe against B: its answer line.
probe() { # B port, flags...
  local port=$1
  shift
  timeout 30 "$hysteria2_client" -server "${probe_host:-127.0.0.1}:$port" -ca "$hysteria2_cert" -sni localhost \
    "$@" 2>>"$dir/probe.err"
}

hy=$(free_port)
if run_b "$hy" "" b.log; then
  # The Go client relays a download through B.
  if hysteria2_start_client goclient "$password" "$hy" -socks 127.0.0.1:0; then
    go_pid=$peer_pid
    go_socks=$(awk '/^socks /{print $2; exit}' "$dir/goclient.out")
    socks_fetch "$go_socks" "http://127.0.0.1:$web/big.bin"
    check_got "go client" b.log
    stop "$go_pid"
  fi
  # UDP through the Go client's fixed forward to an echo behind B: every size comes back whole.
  hysteria2_udp_echo
  if hysteria2_start_client goudp "$password" "$hy" -udp "127.0.0.1:0=127.0.0.1:$echo_port"; then
    go_pid=$peer_pid
    udp_port=$(awk '/^udp /{print $2; exit}' "$dir/goudp.out")
    hysteria2_udp_sizes "$udp_port" "go client" b.log
    stop "$go_pid"
  fi
  # Our client relays a download through B, and UDP over the connection's datagrams (a SOCKS UDP
  # association into A, fragments past 1,200 bytes).
  if run_a "$hy" "" a.log; then
    socks_fetch "$socks" "http://127.0.0.1:$web/big.bin"
    check_got "our client" a.log
    # HTTPS from nginx: the name stays "localhost" for TLS, the connection goes to 127.0.0.1.
    socks_fetch "$socks" "https://localhost:$webs/big.bin" --cacert "$hysteria2_cert" \
      --connect-to "localhost:$webs:127.0.0.1:$webs"
    check_got "our client, https" a.log
    if hysteria2_socks_relay "$socks" "127.0.0.1:$echo_port"; then
      hysteria2_udp_sizes "$relay_port" "our client" a.log
      stop "$relay_pid"
    fi
    stop "$quarl_pid"
  fi
  stop "$echo_pid"
  # iperf3 through A's TCP forward, kdig through its UDP forward.
  if run_a_forwards "$hy" "" a-fwd.log; then
    if timeout 60 iperf3 -c 127.0.0.1 -p "$fwd_tcp" -t 3 -J >"$dir/iperf.json" 2>"$dir/iperf.err"; then
      got=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bytes"]))' "$dir/iperf.json")
      [ "${got:-0}" -gt 0 ] || fail "iperf3 through A: nothing received"
      echo "iperf3 through A and B: $got bytes"
    else
      fail "iperf3 through A: $(tail -3 "$dir/iperf.err"); $(tail -5 "$dir/a-fwd.log")"
    fi
    got=$(kdig @127.0.0.1 -p "$fwd_udp" +notcp +time=5 +retry=2 +short probe.kivo.test A 2>&1)
    [ "$got" = 192.0.2.55 ] || fail "kdig through A's UDP forward: got \"$got\"; $(tail -5 "$dir/a-fwd.log")"
    echo "kdig through A and B: $got"
    stop "$fwd_pid"
  fi
  # Authentication: the right secret, a wrong one, and a request that is no authentication.
  got=$(probe "$hy" -password "$password" -probe)
  [[ "$got" == "auth ok udp=true "* ]] || fail "probe: $got $(tail -3 "$dir/probe.err")"
  got=$(probe "$hy" -password wrong -probe)
  [[ "$got" == 'auth failed: status 404 body "404 page not found"' ]] || fail "wrong secret: $got"
  got=$(probe "$hy" -password "$password" -masq-probe /)
  [ "$got" = 'status 404 body "404 page not found"' ] || fail "masquerade: $got"
  # One connection: a refusal, then the right secret. Another: eight refusals, each answered,
  # then B's close with 0x100.
  got=$(probe "$hy" -auth-tries "wrong,$password" | tr '\n' ' ')
  [ "$got" = "try 1 status 404 try 2 status 233 open " ] || fail "refused then accepted: $got"
  got=$(probe "$hy" -auth-tries "w1,w2,w3,w4,w5,w6,w7,w8" | tr '\n' ' ')
  tries="" && for i in 1 2 3 4 5 6 7 8; do tries+="try $i status 404 "; done
  [ "$got" = "${tries}closed code 0x100 remote true " ] || fail "eight refusals: $got"
  # The same from our own client's HTTP/3 and QUIC.
  if [ -n "$h3_peer" ]; then
    got=$(timeout 30 "$h3_peer" get 127.0.0.1 "$hy" /auth --ca "$hysteria2_cert" \
      --auth-tries "wrong,$password" 2>"$dir/h3-auth.err" | tr '\n' ' ')
    [ "$got" = "try 1 status 404 try 2 status 233 open " ] ||
      fail "our client, refused then accepted: $got $(tail -3 "$dir/h3-auth.err")"
    got=$(timeout 30 "$h3_peer" get 127.0.0.1 "$hy" /auth --ca "$hysteria2_cert" \
      --auth-tries "w1,w2,w3,w4,w5,w6,w7,w8" 2>"$dir/h3-auth.err" | tr '\n' ' ')
    [ "$got" = "${tries}closed quic: closed by peer: application error 0x100 " ] ||
      fail "our client, eight refusals: $got $(tail -3 "$dir/h3-auth.err")"
    echo "our client's tries on one connection: refused then accepted; eight refusals then 0x100"
  fi
  # Stock HTTP/3 clients asking for "/" get the masquerade.
  if command -v gtlsclient >/dev/null; then
    rm -rf "$dir/gtls-dl" && mkdir -p "$dir/gtls-dl"
    timeout 30 gtlsclient -q --exit-on-all-streams-close --download "$dir/gtls-dl" 127.0.0.1 "$hy" \
      "https://localhost:$hy/" >"$dir/gtls.log" 2>&1
    got=$(cat "$dir"/gtls-dl/* 2>/dev/null)
    [ "$got" = "404 page not found" ] || fail "gtlsclient: got \"$got\": $(tail -3 "$dir/gtls.log")"
  fi
  if command -v chromium >/dev/null; then
    # Chromium's QUIC ignores --ignore-certificate-errors; it takes a pinned key.
    spki=$(openssl x509 -in "$hysteria2_cert" -pubkey -noout | openssl pkey -pubin -outform der |
      openssl dgst -sha256 -binary | base64)
    timeout 60 chromium --headless --no-sandbox --disable-gpu --user-data-dir="$dir/chromium" \
      --ignore-certificate-errors-spki-list="$spki" --enable-quic --origin-to-force-quic-on="localhost:$hy" \
      --host-resolver-rules="MAP localhost 127.0.0.1" --dump-dom "https://localhost:$hy/" \
      >"$dir/chromium.out" 2>"$dir/chromium.err"
    grep -q "404 page not found" "$dir/chromium.out" ||
      fail "chromium: no masquerade: $(head -c 300 "$dir/chromium.out"); $(tail -3 "$dir/chromium.err")"
  fi
  # The controller follows the client's rate, held to the ceiling without MaxTx.
  for c in "0|tx=0" "18446744073709551615|tx=125000000"; do
    rx=${c%|*} tx=${c#*|}
    probe "$hy" -password "$password" -rx "$rx" -probe >/dev/null
    grep "hysteria2 connect" "$dir/b.log" | tail -1 | grep -q "$tx" ||
      fail "rx $rx: want $tx: $(grep 'hysteria2 connect' "$dir/b.log" | tail -1)"
  done
  grep -q "hysteria2 client rate clamped" "$dir/b.log" || fail "no line for the clamped rate"
  grep -q "user-one" "$dir/b.log" || fail "the user's id is not in B's log"
  grep -qF "$password" "$dir/b.log" && fail "B logged the secret"
  stop "$b_pid"
fi

# With MaxTx (10 MiB/s) the client's larger rate gives Brutal at MaxTx; with IgnoreClientBandwidth
# BBR.
for c in '"bandwidth": {"maxTx": 10}|100000000|tx=10485760' \
  '"bandwidth": {"maxTx": 10}|5000000|tx=5000000' '"ignoreClientBandwidth": true|100000000|tx=0'; do
  fields=${c%%|*} rest=${c#*|}
  rx=${rest%|*} tx=${rest#*|}
  hy=$(free_port)
  if run_b "$hy" "$fields" b-rates.log; then
    probe "$hy" -password "$password" -rx "$rx" -probe >/dev/null
    grep "hysteria2 connect" "$dir/b-rates.log" | tail -1 | grep -q "$tx" ||
      fail "$fields rx $rx: want $tx: $(grep 'hysteria2 connect' "$dir/b-rates.log" | tail -1)"
    stop "$b_pid"
  fi
done

# DisableUDP: the answer's "Hysteria-UDP" is "false", and the Go client, told so, refuses its UDP
# forward.
hy=$(free_port)
if run_b "$hy" '"disableUdp": true' b-noudp.log; then
  got=$(probe "$hy" -password "$password" -probe)
  [[ "$got" == "auth ok udp=false "* ]] || fail "disableUdp probe: $got"
  echo "disableUdp: $got"
  if hysteria2_start_client gonoudp "$password" "$hy" -udp "127.0.0.1:0=127.0.0.1:$dns"; then
    udp_refused() { grep -q "UDP not enabled" "$1"; }
    poll_while_alive udp_refused "$dir/gonoudp.err" "$peer_pid" ||
      fail "disableUdp: the Go client's forward was not refused: $(tail -3 "$dir/gonoudp.err")"
    stop "$peer_pid"
  fi
  stop "$b_pid"
fi

# Salamander under both ends.
hy=$(free_port)
if run_b "$hy" '"obfs": {"salamander": {"password": "obfs-pw-1234"}}' b-obfs.log; then
  if run_a "$hy" '"obfs": {"salamander": {"password": "obfs-pw-1234"}}' a-obfs.log; then
    socks_fetch "$socks" "http://127.0.0.1:$web/big.bin"
    check_got "salamander" a-obfs.log
    stop "$quarl_pid"
  fi
  got=$(probe "$hy" -password "$password" -obfs-password obfs-pw-1234 -probe)
  [[ "$got" == "auth ok udp="* ]] || fail "salamander probe: $got"
  stop "$b_pid"
fi

# ECH keys on B: A's hello names only the public name outside, "localhost" inside; a download
# through it proves that B took the inner hello (A refuses a server that answers the outer one
# without ECH). tshark reads the hellos from the QUIC Initial packets it can decrypt.
{ read -r ech_key; read -r ech_config; } < <(python3 "$here/ech_keys.py" public.test)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$dir/public.key" -out "$dir/public.pem" -subj /CN=public.test \
  -addext subjectAltName=DNS:public.test >>"$dir/openssl.log" 2>&1
hy=$(free_port)
if [ -z "$ech_key" ]; then
  fail "no ECH keys were made"
elif b_tls="{\"certificates\": [
    {\"certificateFilepath\": \"$hysteria2_cert\", \"keyFilepath\": \"$hysteria2_key\"},
    {\"certificateFilepath\": \"$dir/public.pem\", \"keyFilepath\": \"$dir/public.key\"}],
    \"echKey\": \"$ech_key\"}" run_b "$hy" "" b-ech.log; then
  cap_pid=
  if command -v tcpdump >/dev/null && command -v tshark >/dev/null; then
    tcpdump --immediate-mode -U -i lo -w "$dir/ech.pcap" "udp port $hy" >"$dir/tcpdump.log" 2>&1 &
    cap_pid=$!
    pids+=("$cap_pid")
    # A datagram of ours in the capture tells that it runs.
    capturing() { echo probe >/dev/udp/127.0.0.1/"$hy"; [ "$(stat -c %s "$dir/ech.pcap" 2>/dev/null || echo 0)" -gt 24 ]; }
    poll_while_alive capturing - "$cap_pid" || { echo "SKIP: no capture on lo"; cap_pid=; }
  fi
  if run_a "$hy" "\"tlsConfig\": {\"serverName\": \"localhost\",
      \"rootCas\": [\"$(base64 -w0 <"$hysteria2_cert")\"], \"echConfig\": \"$ech_config\"}" a-ech.log; then
    socks_fetch "$socks" "http://127.0.0.1:$web/small.bin"
    [ "$rc" -eq 0 ] || fail "ech: the download failed: $(cat "$dir/curl.err"); $(tail -5 "$dir/a-ech.log")"
    stop "$quarl_pid"
  fi
  if [ -n "$cap_pid" ]; then
    kill -INT "$cap_pid"
    wait "$cap_pid" 2>/dev/null
    names=$(tshark -r "$dir/ech.pcap" -d "udp.port==$hy,quic" -Y tls.handshake.type==1 \
      -T fields -e tls.handshake.extensions_server_name 2>"$dir/tshark.err" | sort -u | tr '\n' ' ')
    [ "$names" = "public.test " ] ||
      fail "ech: the capture's hellos name \"$names\", not only public.test: $(head -3 "$dir/tshark.err")"
  fi
  stop "$b_pid"
fi

# B on every address, reached at 127.0.0.2 (the loopback answers all of 127/8, and its route's own
# source is 127.0.0.1): every answer must come from the address the client wrote to, or our client,
# which takes only its server's datagrams, never completes a handshake (the Go client takes
# answers from any address, and must still be served).
hy=$(free_port)
if b_address=0.0.0.0 run_b "$hy" "" b-any.log; then
  got=$(probe_host=127.0.0.2 probe "$hy" -password "$password" -probe)
  [[ "$got" == "auth ok udp=true "* ]] || fail "go client at 127.0.0.2: $got $(tail -3 "$dir/probe.err")"
  echo "go client at 127.0.0.2: $got"
  if a_server=127.0.0.2 run_a "$hy" "" a-any.log; then
    socks_fetch "$socks" "http://127.0.0.1:$web/small.bin"
    [ "$rc" -eq 0 ] || fail "our client at 127.0.0.2: $(cat "$dir/curl.err"); $(tail -5 "$dir/a-any.log")"
    [ "$rc" -eq 0 ] && echo "our client at 127.0.0.2: a download in $secs s"
    stop "$quarl_pid"
  fi
  stop "$b_pid"
fi

[ "$failures" -eq 0 ]
