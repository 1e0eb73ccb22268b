#!/bin/sh
# Runs a test program with a home of its own, made fresh for this run and
# removed after it: no run sees the settings, lock files or sockets an
# earlier one left behind.  Usage: fresh_home.sh <program> [arguments...]
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/cinna_home_XXXXXX") || exit 1
cleanup() {
  # Folders a test made read-only would keep their files.
  chmod -R u+rwx "$home" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$home/.config" "$home/run" && chmod 700 "$home/run" || exit 1
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run "$@"
