#!/bin/sh
# Runs the Secret Service test of the storage test binary ($1) against gnome-keyring on a private
# session bus, then reads the stored value back with secret-tool, a reader of its own.
set -eu
if [ -z "${KIVO_IN_BUS:-}" ]; then
  command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null &&
    command -v secret-tool >/dev/null || { echo "SKIP: dbus, gnome-keyring or secret-tool missing"; exit 77; }
  KIVO_IN_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data"
printf 'lab' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
# The daemon owns its bus name once it answers a search.
i=0
until secret-tool search --all nothing nothing >/dev/null 2>&1; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "gnome-keyring did not start"; exit 1; }
  sleep 0.1
done
KIVO_SECRET_SERVICE_TEST=1 "$1" --gtest_filter='SecretServiceTest.*'
got=$(secret-tool lookup key server_lab_7)
[ "$got" = '{"port":22}' ] || { echo "secret-tool read '$got'"; exit 1; }
echo "secret-tool reads the stored record"
