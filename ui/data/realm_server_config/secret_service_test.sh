#!/bin/sh
# Runs the Secret Service test of the realm server's settings ($1) on a private session bus with
# an unlocked gnome-keyring, then reads the stored secrets back with secret-tool, a reader of its
# own: the password and the private key are in the keyring, under the names the storage gives.
set -eu
if [ -z "${KIVO_IN_BUS:-}" ]; then
  command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null &&
    command -v secret-tool >/dev/null || { echo "SKIP: dbus, gnome-keyring or secret-tool missing"; exit 77; }
  KIVO_IN_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
. "$(dirname "$0")/../ssh_server/keyring_lib.sh"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data"
printf 'lab' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
started=1
wait_keyring_answers
wait_login_collection
KIVO_SECRET_SERVICE_TEST=login "$1" --gtest_filter='RealmSecretServiceTest.*'
got=$(secret-tool lookup key realmServerAuth)
[ "$got" = 'new-pass-7' ] || { echo "secret-tool read the password '$got'"; exit 1; }
got=$(secret-tool lookup key realmServerTlsKeys)
[ "$got" = '["PEM KEY 7"]' ] || { echo "secret-tool read the keys '$got'"; exit 1; }
echo "secret-tool reads the realm server's password and key"
