#!/bin/sh
# Runs the Secret Service test against gnome-keyring in a private D-Bus session, with a keyring
# folder of its own that is removed afterwards. $1: the drive_sync test binary.
set -eu
binary=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" && chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL || true
exec dbus-run-session -- sh -c '
  printf "keyring-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  MORROWDESK_SECRET_SERVICE_TEST=1 "$0" --gtest_filter="SecretService.*"' "$binary"
