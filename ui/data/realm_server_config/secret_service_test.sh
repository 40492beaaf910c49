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
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data"
printf 'lab' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
started=1
i=0
until secret-tool search --all nothing nothing >/dev/null 2>&1; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "gnome-keyring did not start"; exit 1; }
  sleep 0.1
done
default_alias() {
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | sed -n 's/.*object path "\(.*\)"/\1/p'
}
# A daemon the bus started for the first search may hold the name without the login collection:
# it is replaced by one given the password.
i=0
until [ -n "$(default_alias)" ] && [ "$(default_alias)" != / ]; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "gnome-keyring made no login collection"; exit 1; }
  if [ $((i % 20)) -eq 0 ] && [ "$started" -lt 4 ]; then
    printf 'lab' | gnome-keyring-daemon --replace --unlock --components=secrets --daemonize >/dev/null
    started=$((started + 1))
  fi
  sleep 0.1
done
KIVO_SECRET_SERVICE_TEST=login "$1" --gtest_filter='RealmSecretServiceTest.*'
got=$(secret-tool lookup key realmServerAuth)
[ "$got" = 'new-pass-7' ] || { echo "secret-tool read the password '$got'"; exit 1; }
got=$(secret-tool lookup key realmServerTlsKeys)
[ "$got" = '["PEM KEY 7"]' ] || { echo "secret-tool read the keys '$got'"; exit 1; }
echo "secret-tool reads the realm server's password and key"
