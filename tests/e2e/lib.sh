# Shared by the end-to-end scripts (sourced): a scratch folder removed on exit together with every
# process whose id is added to `pids`, the verdict helpers, loopback ports, a poll for another
# process's port, nginx serving a 50 MB file and unbound answering for a zone of its own.
dir=$(mktemp -d)
# nginx's workers run as another user when the test runs as root.
chmod 755 "$dir"
pids=()
# Whether process $1 is still a child of this shell that has not been reaped. Once the shell has
# waited for a process, or reaped it when it ended, its number is free: the kernel gives it to
# another process or thread of the machine once its count wraps (often at 32768, within minutes on
# a busy machine), and a signal to that number would end whatever has it then, such as a test
# running beside this one.
own_child() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) } # the fields after the program's name: state, parent, ...
  stat=${stat#* }
  [ "${stat%% *}" = "$BASHPID" ]
}
cleanup() {
  for p in "${pids[@]}"; do own_child "$p" && kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  release_ports
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "SKIP: $*"; exit 77; }

in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The ports handed out, one file per port naming its holder, under a lock: a port a script picked
# is not picked again, by it or by a script beside it, before its server listens. A holder is a
# process number and its start time (a number alone may belong to another process by now); a
# holder's ports are free again once it ends.
ports_dir=${TMPDIR:-/tmp}/kivo-e2e-ports
process_start() { # pid: the start time the kernel keeps for it, none when it has ended
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}
port_holder=$$:$(process_start $$)
release_ports() {
  local f
  for f in "$ports_dir"/[0-9]*; do
    [ -e "$f" ] && [ "$(cat "$f" 2>/dev/null)" = "$port_holder" ] && rm -f "$f"
  done
  return 0
}
# Below the range the system picks outgoing ports from, which a closed connection may still hold.
free_port() {
  if [ ! -d "$ports_dir" ]; then
    # Shared by the scripts of every user, each removing only its own files.
    mkdir -p "$ports_dir" 2>/dev/null && chmod 1777 "$ports_dir" 2>/dev/null &&
      : >>"$ports_dir/lock" && chmod 666 "$ports_dir/lock"
  fi
  if ! { [ -w "$ports_dir" ] && : 2>/dev/null >>"$ports_dir/lock"; }; then
    # No registry here: a pick that nothing holds yet.
    local p
    while :; do
      p=$((20000 + RANDOM % 12000))
      in_use "$p" || { echo "$p"; return; }
    done
  fi
  (
    flock 9
    local p holder
    while :; do
      p=$((20000 + RANDOM % 12000))
      if read -r holder 2>/dev/null <"$ports_dir/$p"; then
        [ "$(process_start "${holder%%:*}")" = "${holder#*:}" ] && continue
      fi
      in_use "$p" && continue
      echo "$port_holder" >"$ports_dir/$p"
      echo "$p"
      return
    done
  ) 9>>"$ports_dir/lock"
}
# The waits poll for what another process does (a port that opens, a process that ends); none
# stands in for a timer of the test's own. `poll_while_alive CHECK ARG PID` runs `CHECK ARG` until
# it succeeds, as long as PID lives, for at most 30 s of wall time: a count of rounds alone ran out
# on a loaded machine, where each round's forks take far longer than its 10 ms sleep.
poll_while_alive() {
  local until=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$until" ]; do
    "$1" "$2" && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.01
  done
  "$1" "$2"
}
wait_listening() { poll_while_alive in_use "$1" "$2"; }
# Whether a socket holds UDP port $1, read from the kernel's socket tables (a probe that binds the
# port would race with the server's own bind).
udp_bound() {
  cat /proc/net/udp /proc/net/udp6 2>/dev/null |
    awk -v p="$(printf ':%04X' "$1")" '$1 != "sl" && substr($2, length($2) - 4) == p { found = 1 }
      END { exit !found }'
}
# A server's datagram socket may come up after its listener; a datagram sent before is refused.
wait_udp_bound() { poll_while_alive udp_bound "$1" "$2"; }

# Starts a test peer from tests/peers that prints "listening PORT" once it serves; sets `peer_port`
# and `peer_pid`. Its output goes to $dir/NAME.out and .err.
has_listening() { grep -q '^listening ' "$1" 2>/dev/null; }
start_peer() { # name, command...
  local name=$1
  shift
  "$@" >"$dir/$name.out" 2>"$dir/$name.err" &
  peer_pid=$!
  pids+=("$peer_pid")
  poll_while_alive has_listening "$dir/$name.out" "$peer_pid" ||
    { fail "$name did not start: $(cat "$dir/$name.err")"; return 1; }
  peer_port=$(awk '/^listening /{print $2; exit}' "$dir/$name.out")
}

# Runs quarl on $dir/quarl.json with its output in $dir/LOG and waits for PORT; sets `quarl_pid`.
# Settings whose names a shell variable cannot carry go in the array `quarl_env` (NAME=VALUE).
start_quarl() { # port, log name
  env ${quarl_env[@]+"${quarl_env[@]}"} "$quarl" run --config "$dir/quarl.json" >"$dir/$2" 2>&1 &
  quarl_pid=$!
  pids+=("$quarl_pid")
  wait_listening "$1" "$quarl_pid" || { fail "quarl did not listen: $(tail -20 "$dir/$2")"; return 1; }
}

# Starts nginx with the server blocks (and any http-level settings) given as text, serving from
# $dir, and waits until each port listed after the text listens. Sets `nginx_pid`; skips the test
# when nginx cannot start.
start_nginx() {
  local nginx servers=$1 port
  shift
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx" ] || skip "nginx is not installed (scripts/setup installs it)"
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx.log;
events {}
http {
  access_log off;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
$servers
}
CONF
  "$nginx" -c "$dir/nginx.conf" -p "$dir" >"$dir/nginx.out" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for port in "$@"; do
    wait_listening "$port" "$nginx_pid" ||
      skip "nginx did not start: $(cat "$dir/nginx.out" "$dir/nginx.log" 2>/dev/null)"
  done
}

# Writes "$dir/big.bin": KIVO_E2E_BYTES random bytes (50 MB by default). Sets `want` (its sha256).
make_big() {
  head -c "${KIVO_E2E_BYTES:-$((50 * 1024 * 1024))}" /dev/urandom >"$dir/big.bin"
  chmod 644 "$dir/big.bin"
  want=$(sha256sum <"$dir/big.bin" | cut -d' ' -f1)
}

# Starts nginx on a free loopback port serving "$dir/big.bin" (make_big). Sets `web` (its port),
# `want` (the file's sha256) and `nginx_pid`; skips the test when nginx cannot start.
start_web() {
  make_big
  web=$(free_port)
  start_nginx "  server { listen 127.0.0.1:$web; root $dir; }" "$web"
}

# The configuration of an unbound that answers from its own zone only: "probe.kivo.test" has the
# A record 192.0.2.55, other names under kivo.test are NXDOMAIN. It takes clients from the network
# ALLOW; the further arguments are server lines of the caller's (where it listens, more records).
unbound_conf() { # allow, server lines...
  local allow=$1 line
  shift
  echo "server:"
  for line in "$@"; do echo "  $line"; done
  cat <<CONF
  do-ip6: no
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: ""
  use-syslog: no
  logfile: ""
  access-control: $allow allow
  module-config: "iterator"
  local-zone: "kivo.test." static
  local-data: "probe.kivo.test. 60 IN A 192.0.2.55"
remote-control:
  control-enable: no
CONF
}

# Starts unbound (unbound_conf) on a free loopback port, UDP and TCP. Sets `dns` (its port) and
# `unbound_pid`; skips the test when unbound cannot start.
start_dns() {
  local unbound
  unbound=$(command -v unbound || echo /usr/sbin/unbound)
  [ -x "$unbound" ] || skip "unbound is not installed (scripts/setup installs it)"
  dns=$(free_port)
  unbound_conf 127.0.0.0/8 "interface: 127.0.0.1@$dns" >"$dir/unbound.conf"
  "$unbound" -d -c "$dir/unbound.conf" >"$dir/unbound.out" 2>&1 &
  unbound_pid=$!
  pids+=("$unbound_pid")
  wait_listening "$dns" "$unbound_pid" || skip "unbound did not start: $(cat "$dir/unbound.out")"
}

# A CA of its own for a test: $dir/NAME.key and $dir/NAME.pem.
make_ca() { # name
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -keyout "$dir/$1.key" -out "$dir/$1.pem" -subj "/CN=e2e-$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    >>"$dir/openssl.log" 2>&1 || fail "the CA $1 could not be made"
}

# A server certificate for proxy.test signed by $dir/ca.pem: $dir/server.key and $dir/server.pem.
make_server_cert() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj /CN=proxy.test >>"$dir/openssl.log" 2>&1
  printf 'subjectAltName=DNS:proxy.test\nbasicConstraints=CA:FALSE\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 1 -extfile "$dir/server.ext" -out "$dir/server.pem" >>"$dir/openssl.log" 2>&1 ||
    fail "the server certificate could not be made"
}

# The CA $dir/ca.pem (make_ca) and proxy.test's certificate signed by it (make_server_cert); sets
# `ca_b64`, the CA's certificate in base64 as the configurations carry it.
make_pki() {
  make_ca ca
  make_server_cert
  ca_b64=$(base64 -w0 <"$dir/ca.pem")
}

# Caddy as a TLS and HTTP/3 front end for proxy.test ($dir/server.pem, make_pki) on a free port,
# passing every request over h2c to 127.0.0.1:BACKEND unbuffered; sets `cf` (its port) and
# `caddy_pid`. Returns non-zero when it did not start ($dir/caddy.log says why).
start_caddy_front() { # backend port
  cf=$(free_port)
  mkdir -p "$dir/caddy"
  cat >"$dir/Caddyfile" <<CONF
{
  admin off
  auto_https off
  storage file_system $dir/caddy
}
https://proxy.test:$cf {
  bind 127.0.0.1
  tls $dir/server.pem $dir/server.key
  reverse_proxy h2c://127.0.0.1:$1 {
    flush_interval -1
  }
}
CONF
  HOME="$dir" XDG_CONFIG_HOME="$dir/caddy" XDG_DATA_HOME="$dir/caddy" \
    caddy run --config "$dir/Caddyfile" --adapter caddyfile >"$dir/caddy.log" 2>&1 &
  caddy_pid=$!
  pids+=("$caddy_pid")
  wait_tcp_up "$cf" "$caddy_pid"
}

# Downloads URL through the SOCKS port into $dir/got.bin (more curl arguments after the URL); sets
# `rc` (curl's status) and `secs` (the time it took).
socks_fetch() { # socks port, url, curl arguments...
  local start
  rm -f "$dir/got.bin"
  start=$(date +%s.%N)
  curl --fail --silent --show-error "${@:3}" --max-time 600 -o "$dir/got.bin" \
    --socks5-hostname "127.0.0.1:$1" "$2" 2>"$dir/curl.err"
  rc=$?
  secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
}

# The verdict on a socks_fetch against the served file (`want`); a failed curl is shown with the
# last lines of quarl's log, $dir/LOG.
check_got() { # case name, log name
  if [ "$rc" -ne 0 ]; then
    fail "$1: curl failed ($rc): $(cat "$dir/curl.err"); $(tail -5 "$dir/$2")"
  elif [ "$(sha256sum <"$dir/got.bin" | cut -d' ' -f1)" != "$want" ]; then
    fail "$1: the download differs from the served file"
  else
    echo "$1: $(stat -c %s "$dir/got.bin") bytes in $secs s"
  fi
}

# A configuration of quarl with one SOCKS inbound on PORT and one outbound, TAG, that everything
# takes; the outbound's further fields are read from the standard input. INBOUND-FIELDS go into the
# inbound's settings (such as `"udpEnabled": true`).
socks_client_config() { # log level, port, tag, [inbound-fields]
  cat <<CONF
{
  "log": {"logLevel": "$1", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-in", "address": "127.0.0.1", "port": $2,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"${4:+, $4}}
  }]},
  "outbound": {"handlers": [{"outbound": {
    "tag": "$3",
$(cat)
  }}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "$3"}]}
}
CONF
}

# The configuration of Debian's trojan server listening on PORT, relaying to REMOTE-PORT, with
# the password and the certificate and key that make_pki wrote into $dir.
trojan_server_config() { # port, remote port, password
  cat <<CONF
{
  "run_type": "server",
  "local_addr": "127.0.0.1",
  "local_port": $1,
  "remote_addr": "127.0.0.1",
  "remote_port": $2,
  "password": ["$3"],
  "log_level": 1,
  "ssl": {
    "cert": "$dir/server.pem",
    "key": "$dir/server.key",
    "key_password": "",
    "cipher": "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
    "cipher_tls13": "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
    "prefer_server_cipher": true,
    "alpn": ["http/1.1"],
    "reuse_session": true,
    "session_ticket": false,
    "session_timeout": 600,
    "plain_http_response": "",
    "curves": "",
    "dhparam": ""
  },
  "tcp": {"prefer_ipv4": true, "no_delay": true, "keep_alive": true, "reuse_port": false,
          "fast_open": false, "fast_open_qlen": 20},
  "mysql": {"enabled": false}
}
CONF
}

# dns_forward_config FILE PORT <<JSON ... JSON
# A quarl configuration whose DNS inbound on 127.0.0.1:PORT (UDP and TCP) hands every query to the
# DNS outbound, and whose own traffic goes direct; standard input is the body of its "dns" object.
dns_forward_config() {
  {
    cat <<JSON
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "defaultNicMonitor": true,
  "inboundManager": {
    "handlers": [
      {
        "tag": "dns-in",
        "address": "127.0.0.1",
        "port": $2,
        "protocol": {
          "@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
          "address": "10.0.0.53",
          "port": 53,
          "networks": ["TCP", "UDP"]
        }
      }
    ]
  },
  "outbound": {
    "handlers": [
      {"outbound": {"tag": "direct",
                    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}
    ]
  },
  "dns": {
JSON
    cat
    cat <<'JSON'
  },
  "router": {
    "rules": [
      {"ruleName": "DNS to the DNS outbound", "inboundTags": ["dns-in"], "outboundTag": "dns"},
      {"ruleName": "the servers' own traffic", "matchAll": true, "outboundTag": "direct"}
    ]
  }
}
JSON
  } >"$1"
}

# Python modules of a service (by default the control service, protos/kivo/grpcservice), every file
# it imports and the further schema files named after it, in OUT, for a python3-grpcio client;
# fails, with the reason in OUT.log, when they cannot be made.
grpc_stubs() { # source root, out, [service file, [more files...]]
  local py=/usr/bin/python3 protos="$1/protos" out=$2 service=${3:-kivo/grpcservice/grpcservice.proto}
  local plugin=""
  shift 3 2>/dev/null || shift $#
  mkdir -p "$out"
  "$py" -c "import grpc, grpc_tools" 2>"$out.log" || return 1
  "$py" - "$protos" "$service" "$@" >"$out.files" <<'PY'
import re, sys
root, todo, seen = sys.argv[1], sys.argv[2:], set()
while todo:
    f = todo.pop()
    if f in seen or not f.startswith("kivo/"): continue
    seen.add(f)
    todo += re.findall(r'^import "([^"]+)";', open(root + "/" + f).read(), re.M)
print("\n".join(sorted(seen)))
PY
  # Debian's grpc_tools bundles a protoc older than proto3's explicit `optional`, which the schema
  # uses; the system's protoc with gRPC's python plugin writes the same modules then.
  gen() {
    (cd "$protos" && "$@" -I . --python_out="$out" $(cat "$out.files") &&
      "$@" -I . --grpc_python_out="$out" ${plugin:+--plugin=protoc-gen-grpc_python=$plugin} \
        "$service") >"$out.log" 2>&1
  }
  if ! gen "$py" -m grpc_tools.protoc; then
    plugin=$(command -v grpc_python_plugin) || return 1
    gen protoc || return 1
  fi
  find "$out/kivo" -type d -exec touch {}/__init__.py \;
}
