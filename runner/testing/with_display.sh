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
export XDG_DOCUMENTS_DIR="$home/documents"
# What the program's background services and its API server reach (release feed, downloads, log
# upload, geo sources, ads, node-test pages, resolvers) is on loopback, at the discard port where
# nothing listens, unless the test serves it itself: a desktop test never leaves the machine.
nowhere=http://127.0.0.1:9
export KIVO_RELEASE_FEED="${KIVO_RELEASE_FEED:-$nowhere/releases}"
export KIVO_DOWNLOAD_BASE="${KIVO_DOWNLOAD_BASE:-$nowhere/files}"
export KIVO_LOG_ENDPOINT="${KIVO_LOG_ENDPOINT:-$nowhere/api/upload-logs}"
export KIVO_GEOSITE_URL="${KIVO_GEOSITE_URL:-$nowhere/geosite.dat}"
export KIVO_GEOIP_URL="${KIVO_GEOIP_URL:-$nowhere/geoip.dat}"
export KIVO_AD_ARCHIVE="${KIVO_AD_ARCHIVE:-$nowhere/ads.zip}"
export KIVO_API_USABLE_URL="${KIVO_API_USABLE_URL:-$nowhere/}"
export KIVO_API_SPEEDTEST_ENDPOINT="${KIVO_API_SPEEDTEST_ENDPOINT:-$nowhere}"
export KIVO_API_TRACE_URLS="${KIVO_API_TRACE_URLS:-$nowhere/cdn-cgi/trace}"
export KIVO_API_DNS_SERVERS="${KIVO_API_DNS_SERVERS:-127.0.0.1:9,127.0.0.1:9}"
# The hosted backend (sign-in, cloud sync and backup) too, unless the test starts its own.
export KIVO_BACKEND_URL="${KIVO_BACKEND_URL:-$nowhere}"
# The IP-geolocation service a new server's country is asked of.
export KIVO_IP_GEOLOCATION_URL="${KIVO_IP_GEOLOCATION_URL:-$nowhere/json/}"
# The network monitor's IPv6 probe too. It connects through the default interface, so the
# machine's own address on it answers (refused, at once), where the tests' loopback target is
# dropped and waited out for seconds, and the program's exit waits with it.
own6=$(ip -6 -o addr show scope global 2>/dev/null | awk '{split($4, a, "/"); print a[1]; exit}')
if [ -n "$own6" ]; then
  export QUARL_NIC_IPV6_PROBE="[$own6]:9"
else
  export QUARL_NIC_IPV6_PROBE="${QUARL_NIC_IPV6_PROBE:-[::1]:9}"
fi
# GTK treats its critical messages as failures in tests; the display is the test's alone.
export G_DEBUG=fatal-criticals
unset WAYLAND_DISPLAY DISPLAY
export GDK_BACKEND=x11
# -noreset: by default the server resets when its last client leaves, and refuses connections while
# it does; a test that closes every window and then starts the next program (a window manager
# after the one before) would meet that, the more often the busier the machine.
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" "$@"
