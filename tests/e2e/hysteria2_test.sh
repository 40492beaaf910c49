#!/usr/bin/env bash
# quarl with a SOCKS inbound and a Hysteria 2 outbound in front of the Go Hysteria 2 server of
# tests/peers/hysteria2 and nginx, all on loopback:
# - a download arrives whole, and eight parallel ones share the pooled connection (HYSTERIA2_E2E_BYTES, 32 MiB by default; 104857600 for the full run);
# - the same download with Salamander on both ends;
# - a wrong password fails the flow with the authentication error's text;
# - with fast open, a target that refuses fails the flow with the server's dial error;
# - the controller's rate follows the server's announced receive rate and our MaxTx;
# - a SOCKS UDP ASSOCIATE through a server that relays no UDP fails with "UDP not enabled";
# - through a SOCKS UDP association (over the connection's QUIC datagrams), kdig's query reaches
#   unbound and datagrams of 1,500, 4,000, 9,000 and 60,000 bytes come back whole from an echo.
#
#   hysteria2_test.sh QUARL
set -uo pipefail
quarl=$1
here=$(dirname "$0")
. "$here/lib.sh"
. "$here/../peers/hysteria2/peer.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v kdig >/dev/null || skip "kdig is not installed (knot-dnsutils)"
hysteria2_build || exit 1

KIVO_E2E_BYTES=${HYSTERIA2_E2E_BYTES:-$((32 * 1024 * 1024))} start_web
start_dns
password=kivo-hy2-s3cret
head -c 300000 /dev/urandom >"$dir/small.bin"
chmod 644 "$dir/small.bin"

# quarl in front of the server on port $2 (name $1); further outbound settings in $3, inbound
# settings in $4.
run_quarl() { # name, server port, protocol fields, [inbound fields]
  socks=$(free_port)
  qlog="quarl-$1.log"
  socks_client_config DEBUG "$socks" hy2 "${4:-}" >"$dir/quarl.json" <<CONF
    "address": "127.0.0.1", "port": $2,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ClientConfig",
                 "tlsConfig": {"serverName": "localhost",
                               "rootCas": ["$(base64 -w0 <"$hysteria2_cert")"]},
                 $3}
CONF
  start_quarl "$socks" "$qlog"
}
stop() { kill "$@" 2>/dev/null; wait "$@" 2>/dev/null; }

# Download through a plain server.
if hysteria2_start_server plain "$password"; then
  server_pid=$peer_pid
  if run_quarl plain "$peer_port" "\"auth\": \"$password\""; then
    socks_fetch "$socks" "http://127.0.0.1:$web/big.bin"
    check_got plain "$qlog"
    grep -qF "$password" "$dir/$qlog" && fail "plain: the password was logged"
    # Flows that land on other worker loops share the connection of the first one.
    small_want=$(sha256sum <"$dir/small.bin" | cut -d' ' -f1)
    curls=()
    for i in 1 2 3 4 5 6 7 8; do
      curl --fail --silent --max-time 60 -o "$dir/par$i.bin" \
        --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/small.bin" &
      curls+=("$!")
    done
    wait_curls=0
    for job in "${curls[@]}"; do
      wait "$job" || wait_curls=$((wait_curls + 1))
    done
    [ "$wait_curls" -eq 0 ] || fail "parallel: $wait_curls downloads failed"
    for i in 1 2 3 4 5 6 7 8; do
      [ "$(sha256sum <"$dir/par$i.bin" | cut -d' ' -f1)" = "$small_want" ] ||
        fail "parallel: download $i differs"
    done
    made=$(grep -c "hys client created" "$dir/$qlog")
    [ "$made" -eq 1 ] || fail "parallel: $made connections were made, not one"
    stop "$quarl_pid"
  fi
  # A wrong password.
  if run_quarl wrong "$peer_port" '"auth": "not-the-password"'; then
    socks_fetch "$socks" "http://127.0.0.1:$web/big.bin"
    [ "$rc" -eq 0 ] && fail "wrong password: the download passed"
    grep -q "authentication error, HTTP status code: 404" "$dir/$qlog" ||
      fail "wrong password: no authentication error: $(tail -5 "$dir/$qlog")"
    stop "$quarl_pid"
  fi
  # Fast open to a port nobody listens on.
  closed=$(free_port)
  if run_quarl fastopen "$peer_port" "\"auth\": \"$password\", \"fastOpen\": true"; then
    socks_fetch "$socks" "http://127.0.0.1:$closed/"
    [ "$rc" -eq 0 ] && fail "fast open: a refused target passed"
    grep -q "dial error: " "$dir/$qlog" ||
      fail "fast open: no dial error: $(tail -5 "$dir/$qlog")"
    stop "$quarl_pid"
  fi
  # UDP: the server takes datagrams only from a client that announced them, which our client does
  # in its browser-shaped handshake (on by default). kdig knows no SOCKS: a relay holds the
  # association and gives it a UDP port of its own.
  if hysteria2_udp_echo && run_quarl udp "$peer_port" "\"auth\": \"$password\"" '"udpEnabled": true'; then
    if hysteria2_socks_relay "$socks" "127.0.0.1:$dns"; then
      got=$(kdig @127.0.0.1 -p "$relay_port" +notcp +time=5 +retry=2 +short probe.kivo.test A 2>&1)
      [ "$got" = 192.0.2.55 ] || fail "kdig through the association: got \"$got\"; $(tail -5 "$dir/$qlog")"
      echo "kdig through the SOCKS UDP association: $got"
      stop "$relay_pid"
    fi
    if hysteria2_socks_relay "$socks" "127.0.0.1:$echo_port"; then
      hysteria2_udp_sizes "$relay_port" "our client, Go server" "$qlog"
      stop "$relay_pid"
    fi
    grep -q "UDP not enabled" "$dir/$qlog" && fail "udp: refused by a server that relays UDP"
    stop "$quarl_pid" "$echo_pid"
  fi
  stop "$server_pid"
fi

# A server that relays no UDP: a SOCKS UDP ASSOCIATE gets no answer and the session fails with the
# client's refusal.
if hysteria2_start_server noudp "$password" -disable-udp; then
  server_pid=$peer_pid
  if run_quarl noudp "$peer_port" "\"auth\": \"$password\"" '"udpEnabled": true'; then
    /usr/bin/python3 "$here/socks5_udp_dns.py" --proxy "127.0.0.1:$socks" \
      --dns "127.0.0.1:$(free_port)" --name probe.kivo.test --want 192.0.2.55 --queries 1 \
      >/dev/null 2>&1 && fail "no UDP: a DNS answer came back"
    grep -q "UDP not enabled" "$dir/$qlog" ||
      fail "no UDP: no refusal in the log: $(tail -5 "$dir/$qlog")"
    stop "$quarl_pid"
  fi
  stop "$server_pid"
fi

# The controller against the server's announced receive rate: Brutal at the lower of the server's
# rate and our MaxTx, BBR (rate 0) without MaxTx.
if hysteria2_start_server rates "$password" -cc-rx 5000000; then
  server_pid=$peer_pid
  for c in '"bandwidth": {"maxTx": 100}|tx=5000000' '"bandwidth": {"maxTx": 1}|tx=1048576' \
    '"fastOpen": false|tx=0'; do
    fields=${c%|*} rate=${c#*|}
    if run_quarl rates "$peer_port" "\"auth\": \"$password\", $fields"; then
      socks_fetch "$socks" "http://127.0.0.1:$web/small.bin"
      [ "$rc" -eq 0 ] || fail "rates $fields: curl failed: $(cat "$dir/curl.err")"
      grep "hys client created" "$dir/$qlog" | grep -q "$rate" ||
        fail "rates $fields: want $rate: $(grep 'hys client created' "$dir/$qlog")"
      stop "$quarl_pid"
    fi
  done
  stop "$server_pid"
fi

# Salamander on both ends.
if hysteria2_start_server salamander "$password" -obfs-password "cover-me-1"; then
  server_pid=$peer_pid
  if run_quarl salamander "$peer_port" \
    "\"auth\": \"$password\", \"obfs\": {\"salamander\": {\"password\": \"cover-me-1\"}}"; then
    socks_fetch "$socks" "http://127.0.0.1:$web/big.bin"
    check_got salamander "$qlog"
    stop "$quarl_pid"
  fi
  stop "$server_pid"
fi

[ "$failures" -eq 0 ]
