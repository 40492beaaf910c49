#!/usr/bin/env bash
# The end-to-end scripts' loopback ports (lib.sh's free_port): a port handed out is not handed
# out again while its holder runs, though nothing listens on it yet: not to the same script (two
# picks before either server starts) and not to a script running beside it. Once a script has
# ended, by its cleanup or killed, its ports are free again. Many picks, so that the random
# choice alone would repeat one.
#   lib_ports_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A registry of the test's own, so that other scripts' ports do not count.
export TMPDIR=$work
registry=$work/kivo-e2e-ports
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
held() { find "$registry" -name '[0-9]*' | wc -l; }

# Two scripts at once, each picking 300 ports and holding them until told to end.
picker() { # name
  cat >"$work/$1.sh" <<SCRIPT
source "$here/lib.sh"
for _ in \$(seq 1 300); do free_port; done >"$work/$1.tmp"
mv "$work/$1.tmp" "$work/$1.ports"
until [ -e "$work/$1.end" ]; do sleep 0.05; done
SCRIPT
  bash "$work/$1.sh" &
}
picker one
one=$!
picker two
two=$!
until [ -e "$work/one.ports" ] && [ -e "$work/two.ports" ]; do
  kill -0 "$one" 2>/dev/null || kill -0 "$two" 2>/dev/null || break
  sleep 0.05
done
for n in one two; do
  [ "$(sort -u "$work/$n.ports" | wc -l)" -eq 300 ] || fail "$n was given a port twice"
done
both=$(sort "$work/one.ports" "$work/two.ports" | uniq -d | wc -l)
[ "$both" -eq 0 ] || fail "$both port(s) were given to both scripts"
[ "$(held)" -eq 600 ] || fail "the registry holds $(held) ports, not 600"
touch "$work/one.end"
wait "$one"
[ "$(held)" -eq 300 ] || fail "after one script ended the registry holds $(held) ports, not 300"
for p in $(cat "$work/two.ports"); do
  [ -e "$registry/$p" ] || { fail "the running script's port $p was let go"; break; }
done
touch "$work/two.end"
wait "$two"
[ "$(held)" -eq 0 ] || fail "after both ended the registry holds $(held) ports"

# Every port held but one: by this shell (running), the pick is that one; by a process that has
# ended without its cleanup, any port may be picked.
source "$here/lib.sh"
trap 'rm -rf "$work" "$dir"' EXIT
spare=20000
while in_use "$spare"; do spare=$((spare + 1)); done
fill() { # holder
  local p
  for ((p = 20000; p < 32000; p++)); do echo "$1" >"$registry/$p"; done
}
fill "$port_holder"
rm -f "$registry/$spare"
got=$(free_port)
[ "$got" = "$spare" ] || fail "with every other port held the pick was $got, not $spare"
bash -c 'exit 0' &
ended=$!
wait "$ended"
fill "$ended:1"
got=$(timeout 20 bash -c "source '$here/lib.sh'; trap - EXIT; free_port")
[ -n "$got" ] || fail "the ports of an ended holder still count as held"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
