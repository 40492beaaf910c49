#!/usr/bin/env bash
# Runs a desktop test on its own virtual display (Xvfb, 1920x1080) with its own session bus, where
# the accessibility bus starts on demand. Exits 77 (skipped) where that cannot be had: under the
# arm64 emulator, or without Xvfb or dbus on the machine.
#   with_display.sh PROGRAM ARGS...
set -euo pipefail
if [ -n "${KIVO_EMULATED:-}" ] && [ "${KIVO_EMULATED}" != 0 ]; then
  echo "skipped: a virtual display is not run under the emulator; the desktop tests run natively"
  exit 77
fi
for tool in xvfb-run Xvfb dbus-run-session xauth; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (scripts/setup installs it)"
    exit 77
  fi
done
# The program's folders (settings, database, logs, cache) are the test's alone too, and go with it.
home=$(mktemp -d "${TMPDIR:-/tmp}/kivo_display_XXXXXX")
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config"
# GTK treats its critical messages as failures in tests; the display is the test's alone.
export G_DEBUG=fatal-criticals
unset WAYLAND_DISPLAY DISPLAY
export GDK_BACKEND=x11
# -noreset: by default the server resets when its last client leaves, and refuses connections while
# it does; a test that closes every window and then starts the next program (a window manager
# after the one before) would meet that, the more often the busier the machine.
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" "$@"
