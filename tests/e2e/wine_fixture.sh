#!/usr/bin/env bash
# Set-up and clean-up of the Wine suite: a private prefix, made once and reused, and one
# persistent wineserver for the whole run, ended at its end.
#   wine_fixture.sh setup PREFIX | wine_fixture.sh cleanup PREFIX
# Wine's output goes to files beside the prefix: the services that the first process of a
# new wineserver starts inherit its descriptors, and a pipe would hold CTest waiting.
set -euo pipefail
action=$1
prefix=$2
logs="$prefix-logs"
mkdir -p "$logs"

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs them, and headless they only cost time.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

case "$action" in
  setup)
    # A server left over from an interrupted run would keep the old environment.
    wineserver -k >/dev/null 2>&1 </dev/null || true
    if [ ! -f "$prefix/system.reg" ] || [ ! -d "$prefix/drive_c/windows/system32" ]; then
      rm -rf "$prefix"
      wineboot --init >"$logs/wineboot.out" 2>"$logs/wineboot.err" </dev/null
      wineserver -w </dev/null
    fi
    wineserver -p >"$logs/wineserver.out" 2>"$logs/wineserver.err" </dev/null
    # Start the services now, so that the first case does not pay for them.
    wineboot >"$logs/wineboot-start.out" 2>"$logs/wineboot-start.err" </dev/null
    echo "Wine prefix ready: $prefix"
    ;;
  cleanup)
    wineserver -k >/dev/null 2>&1 </dev/null || true
    echo "wineserver ended"
    ;;
  *)
    echo "usage: $0 setup|cleanup PREFIX" >&2
    exit 2
    ;;
esac
