# Shell functions of the Secret Service tests, sourced by them: waiting for gnome-keyring on the
# test's private session bus. `started` counts the daemons the caller has started.

# The daemon owns its bus name once it answers a search.
wait_keyring_answers() {
  i=0
  until secret-tool search --all nothing nothing >/dev/null 2>&1; do
    i=$((i + 1)); [ "$i" -lt 100 ] || { echo "gnome-keyring did not start"; exit 1; }
    sleep 0.1
  done
}

default_alias() {
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | sed -n 's/.*object path "\(.*\)"/\1/p'
}

# Now and then the daemon given the password loses its bus name to one the bus started for the
# first search, which has no login collection: that one is replaced by a new daemon with the
# password. The login collection is the default once made.
wait_login_collection() {
  i=0
  until [ -n "$(default_alias)" ] && [ "$(default_alias)" != / ]; do
    i=$((i + 1)); [ "$i" -lt 100 ] || { echo "gnome-keyring made no login collection"; exit 1; }
    if [ $((i % 20)) -eq 0 ] && [ "$started" -lt 4 ]; then
      printf 'lab' | gnome-keyring-daemon --replace --unlock --components=secrets --daemonize >/dev/null
      started=$((started + 1))
    fi
    sleep 0.1
  done
}
