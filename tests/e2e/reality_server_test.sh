#!/usr/bin/env bash
# quarl's REALITY server listener between two quarl processes, all on loopback:
#   curl → quarl A (SOCKS inbound → SOCKS outbound over REALITY) → quarl B (SOCKS inbound with
#   REALITY security, dest = nginx with a certificate for proxy.test, xver 1) → dante → nginx.
# - A large download through A arrives whole.
# - curl https://proxy.test/ straight at B, without the key, gets nginx's page, and nginx's access
#   log shows curl's address and port from B's PROXY header; so does headless Chromium.
# - Clients B does not authenticate are relayed to dest, each seen in nginx's log: a wrong short
#   id, a clock off by more than max_time_diff (faketime), a version below min_client_ver, and a
#   server name B does not list.
#
#   reality_server_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

for p in curl openssl python3; do command -v "$p" >/dev/null || skip "$p is not installed"; done
python3 -c 'import cryptography' 2>/dev/null || skip "python3-cryptography is not installed"
danted=$(command -v danted || echo /usr/sbin/danted)
[ -x "$danted" ] || skip "danted is not installed (scripts/setup installs dante-server)"

make_pki
chmod 644 "$dir/server.key"
KIVO_E2E_BYTES=${KIVO_E2E_BYTES:-$((100 * 1024 * 1024))} make_big

# ---- nginx: the web behind dante, and the real site B relays to, PROXY header in front ----
mkdir -p "$dir/site"
echo "the real site" >"$dir/site/index.html"
chmod -R a+rX "$dir/site"
web=$(free_port)
site=$(free_port)
while [ "$site" = "$web" ]; do site=$(free_port); done
start_nginx "
  log_format relayed '\$proxy_protocol_addr:\$proxy_protocol_port \"\$request_uri\" \$ssl_server_name';
  server { listen 127.0.0.1:$web; root $dir; }
  server { listen 127.0.0.1:$site ssl http2 proxy_protocol; ssl_certificate $dir/server.pem;
           ssl_certificate_key $dir/server.key; ssl_protocols TLSv1.3; root $dir/site;
           default_type text/html; access_log $dir/site_access.log relayed; }" "$web" "$site"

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

# ---- keys: B's X25519 pair (private raw in base64; public in base64url for A) ----
read -r priv pbk < <(python3 -c '
import base64
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization as s
k = X25519PrivateKey.generate()
raw = k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption())
pub = k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)
print(base64.b64encode(raw).decode(), base64.urlsafe_b64encode(pub).decode().rstrip("="))')
sid=6ba85179e30d4fc2
sid_b64=$(printf '%s' "$sid" | xxd -r -p | base64)
b64() { printf '%s' "$1" | base64 -w0; }

# ---- quarl B: REALITY inbounds that differ in one setting each, out through dante ----
b_main=$(free_port)
b_time=$(free_port)
b_ver=$(free_port)
b_names=$(free_port)
reality_in() { # tag, port, extra fields, [server names]
  cat <<CONF
    {"tag": "$1", "address": "127.0.0.1", "port": $2,
     "transport": {"reality": {"show": true, "dest": "127.0.0.1:$site", "xver": 1,
       "privateKey": "$priv", "shortIds": ["$sid_b64"], "serverNames": [${4:-\"proxy.test\"}]$3}},
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}
CONF
}
cat >"$dir/quarl-b.json" <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "inboundManager": {"handlers": [
$(reality_in main "$b_main" ', "maxTimeDiff": 60000'),
$(reality_in time "$b_time" ', "maxTimeDiff": 60000'),
$(reality_in version "$b_ver" ", \"minClientVer\": \"$(b64 250.0.0)\""),
$(reality_in names "$b_names" ', "maxTimeDiff": 60000' '"other.test"')
  ]},
  "outbound": {"handlers": [{"outbound": {"tag": "dante", "address": "127.0.0.1", "port": $dante,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksClientConfig"}}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "dante"}]}
}
CONF
"$quarl" run --config "$dir/quarl-b.json" >"$dir/quarl-b.log" 2>&1 &
b_pid=$!
pids+=("$b_pid")
for p in "$b_main" "$b_time" "$b_ver" "$b_names"; do
  wait_listening "$p" "$b_pid" || { fail "quarl B did not listen on $p: $(tail -20 "$dir/quarl-b.log")"; exit 1; }
done

# ---- quarl A: the existing REALITY client ----
a_config() { # socks port, B port, short id
  socks_client_config INFO "$1" socks-reality <<CONF
    "address": "127.0.0.1", "port": $2,
    "transport": {"reality": {
      "Fingerprint": "chrome", "serverName": "proxy.test", "pbk": "$pbk", "sid": "$3",
      "spiderX": "/"
    }},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksClientConfig"}
CONF
}
quarl_env=("SSL_CERT_FILE=$dir/ca.pem")

# name | B port | short id | run A under | expected: ok, or relayed (to nginx) | B's reason
cases=(
  "authenticated|$b_main|$sid|-|ok|"
  "wrong-short-id|$b_main|6ba85179e30d4fc3|-|relayed|short id not in short_ids"
  "clock-off-by-two-minutes|$b_time|$sid|faketime|relayed|client time off by more than max_time_diff"
  "version-below-min|$b_ver|$sid|-|relayed|client version below min_client_ver"
  "unlisted-server-name|$b_names|$sid|-|relayed|server name not in server_names: proxy.test"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name bport csid under expect reason <<<"$c"
  if [ "$under" = faketime ]; then
    # The library itself, preloaded into quarl: the faketime program forks and waits, so a signal
    # to it would leave quarl running after the test.
    libfaketime=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -1)
    [ -n "$libfaketime" ] || { echo "SKIP: $name: faketime is not installed"; continue; }
  fi
  socks=$(free_port)
  a_config "$socks" "$bport" "$csid" >"$dir/quarl-a.json"
  : >"$dir/site_access.log"
  log="$dir/quarl-a-$name.log"
  if [ "$under" = faketime ]; then
    # Only the wall clock moves: timers keep the monotonic clock.
    env "${quarl_env[@]}" FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME="+120s" \
      LD_PRELOAD="$libfaketime" "$quarl" run --config "$dir/quarl-a.json" >"$log" 2>&1 &
  else
    env "${quarl_env[@]}" "$quarl" run --config "$dir/quarl-a.json" >"$log" 2>&1 &
  fi
  a_pid=$!
  pids+=("$a_pid")
  wait_listening "$socks" "$a_pid" || { fail "$name: quarl A did not listen: $(tail -5 "$log")"; continue; }
  rm -f "$dir/got.bin"
  curl --fail --silent --show-error --max-time 120 --socks5-hostname "127.0.0.1:$socks" \
    -o "$dir/got.bin" "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err"
  rc=$?
  if [ "$expect" = ok ]; then
    if [ "$rc" -ne 0 ]; then
      fail "$name: curl failed ($rc): $(cat "$dir/curl.err"); $(tail -5 "$log"); $(tail -5 "$dir/quarl-b.log")"
    elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
      fail "$name: the download differs from the served file"
    fi
    [ -s "$dir/site_access.log" ] && fail "$name: the real site saw requests: $(cat "$dir/site_access.log")"
  else
    [ "$rc" -eq 0 ] && fail "$name: curl succeeded"
    # A's crawl of the site it was shown (spiderX "/") reaches nginx through B's relay.
    crawled() { grep -q '^127\.0\.0\.1:[0-9]* "/" proxy.test$' "$dir/site_access.log"; }
    poll_while_alive crawled - "$a_pid" ||
      fail "$name: the site's log lacks the relayed request: $(cat "$dir/site_access.log")"
    grep -q "get a certificate from a non-reality server" "$log" ||
      fail "$name: A did not see the site's certificate: $(tail -5 "$log")"
    grep -qF "$reason" "$dir/quarl-b.log" || fail "$name: B did not log \"$reason\""
  fi
  kill -TERM "$a_pid"
  wait "$a_pid" 2>/dev/null
done

# ---- curl straight at B, without the key: nginx's page, the address from the PROXY header ----
: >"$dir/site_access.log"
lport=$(free_port)
page=$(curl --fail --silent --show-error --max-time 30 --cacert "$dir/ca.pem" \
  --local-port "$lport" --resolve "proxy.test:$b_main:127.0.0.1" "https://proxy.test:$b_main/" \
  2>"$dir/curl.err")
[ "$page" = "the real site" ] || fail "curl at B: not nginx's page: $page $(cat "$dir/curl.err")"
site_saw() { [ -s "$dir/site_access.log" ]; }
poll_while_alive site_saw - "$b_pid" || fail "curl at B: the site logged nothing"
grep -q "^127\.0\.0\.1:$lport \"/\" proxy.test$" "$dir/site_access.log" ||
  fail "curl at B: the site's log lacks curl's address and port: $(cat "$dir/site_access.log")"

# ---- headless Chromium at B, without the key: a browser visitor gets the same page ----
if command -v chromium >/dev/null; then
  : >"$dir/site_access.log"
  timeout 60 chromium --headless --no-sandbox --disable-gpu --user-data-dir="$dir/chromium" \
    --ignore-certificate-errors --host-resolver-rules="MAP proxy.test 127.0.0.1" --dump-dom \
    "https://proxy.test:$b_main/" >"$dir/chromium.out" 2>"$dir/chromium.err"
  grep -q "the real site" "$dir/chromium.out" ||
    fail "chromium at B: not nginx's page: $(tail -3 "$dir/chromium.err")"
  grep -q '^127\.0\.0\.1:[0-9]* "/" proxy.test$' "$dir/site_access.log" ||
    fail "chromium at B: the site's log lacks the browser's request: $(cat "$dir/site_access.log")"
else
  echo "SKIP: chromium is not installed"
fi

# B says why it relayed, at DEBUG with show, and never shows a key.
grep -q "REALITY" "$dir/quarl-b.log" || fail "B logged no REALITY decision"
grep -qF "$priv" "$dir/quarl-b.log" && fail "B logged its private key"

kill -TERM "$b_pid"
wait "$b_pid"
rc=$?
[ "$rc" -eq 0 ] || fail "quarl B ended with status $rc: $(tail -5 "$dir/quarl-b.log")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all $((${#cases[@]} + 1)) cases passed"
