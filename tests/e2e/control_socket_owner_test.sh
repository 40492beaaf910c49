#!/usr/bin/env bash
# Who may use the control socket of a core that runs as root, and what the core does with the path
# it is given: the core runs through sudo with the uid and gid of a test user made here; that user
# connects, another user is refused (EACCES); the socket is 0600. A symbolic link planted at the path
# (pointing to a root-owned file), a regular file, and a parent folder that is a symbolic link are
# refused and left as they were; a stale socket of an earlier run is replaced. Needs root; the test
# user is removed at the end.
#
#   control_socket_owner_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root"
for t in useradd userdel setpriv sudo; do command -v "$t" >/dev/null || skip "$t is missing"; done
py=/usr/bin/python3

user="kivoctl$$"
useradd --system --no-create-home --shell /usr/sbin/nologin "$user" >/dev/null 2>&1 ||
  skip "cannot add a test user"
trap 'cleanup; userdel "$user" >/dev/null 2>&1' EXIT
uid=$(id -u "$user")
gid=$(id -g "$user")
other=$(id -u nobody)

run_dir="$dir/run"
mkdir -p "$run_dir"
chmod 755 "$run_dir"
sock="$run_dir/grpc.sock"

config() { # socket path
  cat >"$dir/quarl.json" <<CONF
{"log": {"logLevel": "INFO", "consoleWriter": true},
 "grpc": {"address": "$1", "uid": $uid, "gid": $gid}}
CONF
}

# Connects to the socket as the given user; prints "ok" or the error's name.
connect_as() { # uid gid path
  setpriv --reuid="$1" --regid="$2" --clear-groups "$py" - "$3" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1]); print("ok")
except OSError as e:
    import errno; print(errno.errorcode.get(e.errno, e.errno))
PY
}

is_socket() { [ -S "$1" ]; }

# ---- a core through sudo, its socket given to the test user ----
config "$sock"
sudo -n "$quarl" run --config "$dir/quarl.json" >"$dir/quarl.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
poll_while_alive is_socket "$sock" "$quarl_pid" || fail "no socket: $(tail -5 "$dir/quarl.log")"
read -r mode owner group < <(stat -c '%a %u %g' "$sock")
[ "$mode" = 600 ] || fail "socket mode $mode, not 600"
[ "$owner:$group" = "$uid:$gid" ] || fail "socket owned by $owner:$group, not $uid:$gid"
got=$(connect_as "$uid" "$gid" "$sock")
[ "$got" = ok ] || fail "the test user cannot connect: $got"
got=$(connect_as "$other" "$other" "$sock")
[ "$got" = EACCES ] || fail "another user got $got, not EACCES"
echo "owner $owner:$group mode $mode; the test user connects, nobody gets $got"
kill -TERM "$quarl_pid"
wait "$quarl_pid"
[ -e "$sock" ] && fail "the socket is still there after the core closed"

# ---- what stands at the path ----
# Each case prepares the path and returns it in `path`; the core must refuse to start and leave it.
expect_refused() { # case name, path
  config "$2"
  "$quarl" run --config "$dir/quarl.json" >"$dir/refused.log" 2>&1
  rc=$?
  if [ "$rc" -eq 0 ] || ! grep -q "failed to listen" "$dir/refused.log"; then
    fail "$1: quarl exited $rc: $(tail -3 "$dir/refused.log")"
  else
    echo "$1: refused ($(grep -o 'failed to listen[^"]*' "$dir/refused.log" | head -1))"
  fi
}

echo "root's secret" >"$dir/target"
chmod 600 "$dir/target"
ln -s "$dir/target" "$run_dir/link.sock"
expect_refused "symbolic link to a root-owned file" "$run_dir/link.sock"
[ "$(stat -c '%u %a' "$dir/target")" = "0 600" ] || fail "the link's target changed owner or mode"
[ "$(cat "$dir/target")" = "root's secret" ] || fail "the link's target changed"
[ -L "$run_dir/link.sock" ] || fail "the link is gone"

echo data >"$run_dir/file.sock"
expect_refused "regular file" "$run_dir/file.sock"
[ "$(cat "$run_dir/file.sock")" = data ] || fail "the regular file changed"

mkdir "$dir/real"
ln -s "$dir/real" "$dir/linked"
expect_refused "parent folder that is a symbolic link" "$dir/linked/grpc.sock"
[ -e "$dir/real/grpc.sock" ] && fail "a socket was made through the linked folder"

# A stale socket of an earlier run is replaced.
"$py" -c "import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])" "$sock"
[ "$(connect_as 0 0 "$sock")" = ECONNREFUSED ] || fail "the stale socket should refuse connections"
config "$sock"
"$quarl" run --config "$dir/quarl.json" >"$dir/stale.log" 2>&1 &
quarl_pid=$!
pids+=("$quarl_pid")
# Inode numbers are reused at once on tmpfs: a socket that accepts is the new one.
replaced() { [ "$(connect_as 0 0 "$1")" = ok ]; }
poll_while_alive replaced "$sock" "$quarl_pid" || fail "the stale socket was not replaced: $(tail -3 "$dir/stale.log")"
got=$(connect_as "$uid" "$gid" "$sock")
[ "$got" = ok ] || fail "after replacing the stale socket: $got"
echo "stale socket replaced; the test user connects"
kill -TERM "$quarl_pid"
wait "$quarl_pid"

[ "$failures" -eq 0 ] || exit 1
echo PASS
