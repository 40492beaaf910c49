#!/bin/sh
# Runs the Secret Service tests of the storage test binary ($1) against gnome-keyring, each on a
# private session bus of its own:
# - "login": a keyring with its login collection unlocked; the stored value is read back with
#   secret-tool, a reader of its own;
# - "bare": a keyring with no collection at all, whose first store would wait on a prompt nobody
#   can answer; the storage must pass it over for the file, within the time-out below.
set -eu
if [ -z "${KIVO_IN_BUS:-}" ]; then
  command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null &&
    command -v secret-tool >/dev/null || { echo "SKIP: dbus, gnome-keyring or secret-tool missing"; exit 77; }
  KIVO_IN_BUS=login dbus-run-session -- "$0" "$@"
  KIVO_IN_BUS=bare exec dbus-run-session -- "$0" "$@"
fi
. "$(dirname "$0")/keyring_lib.sh"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data"
if [ "$KIVO_IN_BUS" = login ]; then
  printf 'lab' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  started=1
else
  # With a display the keyring's prompter shows its window and waits there for good, as on a
  # desktop whose user never answers; without one it fails at once and hides the fault.
  command -v Xvfb >/dev/null || { echo "SKIP: Xvfb missing"; exit 77; }
  Xvfb -displayfd 3 -nolisten tcp 3>"$home/display" 2>/dev/null &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null; rm -rf "$home"' EXIT
  i=0
  until [ -s "$home/display" ]; do
    i=$((i + 1)); [ "$i" -lt 100 ] || { echo "Xvfb did not start"; exit 1; }
    sleep 0.1
  done
  export DISPLAY=":$(cat "$home/display")"
  # The bus starts the prompter, with the bus's environment.
  dbus-update-activation-environment DISPLAY
  gnome-keyring-daemon --start --components=secrets --daemonize >/dev/null
fi
wait_keyring_answers
if [ "$KIVO_IN_BUS" = login ]; then
  wait_login_collection
else
  [ "$(default_alias)" = / ] || { echo "a bare keyring has a default collection: $(default_alias)"; exit 1; }
fi
if [ "$KIVO_IN_BUS" = bare ]; then
  # A hang here is the fault itself; the bound only turns it into a failure.
  KIVO_SECRET_SERVICE_TEST=bare timeout 120 "$1" --gtest_filter='SecretServiceTest.*'
  exit
fi
KIVO_SECRET_SERVICE_TEST=login "$1" --gtest_filter='SecretServiceTest.*'
got=$(secret-tool lookup key server_lab_7)
[ "$got" = '{"port":22}' ] || { echo "secret-tool read '$got'"; exit 1; }
echo "secret-tool reads the stored record"
