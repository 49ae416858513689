#!/usr/bin/env bash
# A private Secret Service for demos and manual checks: its own D-Bus session bus and
# gnome-keyring-daemon, unlocked, in a temporary directory.
#
#   eval "$(scripts/private-keyring.sh)"          # start; sets DBUS_SESSION_BUS_ADDRESS and
#                                                 # QUORVANE_KEYRING_DIR / QUORVANE_KEYRING_PIDS
#   secret-tool store --label=x service quorvane username username target default <<< "ann"
#   scripts/private-keyring.sh stop               # stop both daemons, remove the directory
#
# The keyring password is $QUORVANE_KEYRING_PASSWORD (default "quorvane-demo"). Only the bus
# address is exported: HOME and the XDG folders are changed for the daemons alone, so the
# tool's own configuration path stays where it was. The bus activates nothing on demand, so a
# Secret Service client meets this keyring only.
# Needs dbus-daemon, dbus-send (dbus-bin) and gnome-keyring-daemon (gnome-keyring).
set -euo pipefail

stop() {
    local dir=${QUORVANE_KEYRING_DIR:-} pids=${QUORVANE_KEYRING_PIDS:-}
    if [[ -z $dir || -z $pids ]]; then
        echo "private-keyring: QUORVANE_KEYRING_DIR and QUORVANE_KEYRING_PIDS are not set" >&2
        exit 1
    fi
    local pid
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    [[ -d $dir && $dir == */quorvane-keyring.* ]] && rm -rf "$dir"
    echo "unset DBUS_SESSION_BUS_ADDRESS QUORVANE_KEYRING_DIR QUORVANE_KEYRING_PIDS"
}

start() {
    local missing=() tool
    for tool in dbus-daemon dbus-send gnome-keyring-daemon; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    if ((${#missing[@]})); then
        echo "private-keyring: missing ${missing[*]} (Debian packages dbus-daemon, dbus-bin, gnome-keyring)" >&2
        exit 1
    fi

    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-keyring.XXXXXX")
    mkdir -p "$dir"/{home,data,config,cache,runtime,bus}
    chmod 700 "$dir/runtime"
    cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    local out address bus_pid
    out=$(dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=1 --print-pid=1)
    address=$(sed -n 1p <<<"$out")
    bus_pid=$(sed -n 2p <<<"$out")

    local keyring_pid
    printf '%s' "${QUORVANE_KEYRING_PASSWORD:-quorvane-demo}" |
        env HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
            XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime" DBUS_SESSION_BUS_ADDRESS="$address" \
            gnome-keyring-daemon --foreground --unlock --components=secrets >"$dir/gnome-keyring.log" 2>&1 &
    keyring_pid=$!
    disown

    # Ready once the default collection (the unlocked login keyring) is there.
    local i
    for ((i = 0; i < 150; i++)); do
        if DBUS_SESSION_BUS_ADDRESS=$address dbus-send --session --print-reply --dest=org.freedesktop.secrets \
            /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
            grep -q /org/freedesktop/secrets/collection/login; then
            printf 'export DBUS_SESSION_BUS_ADDRESS=%q\n' "$address"
            printf 'export QUORVANE_KEYRING_DIR=%q\n' "$dir"
            printf 'export QUORVANE_KEYRING_PIDS=%q\n' "$keyring_pid $bus_pid"
            printf '# stop with: scripts/private-keyring.sh stop\n'
            return
        fi
        sleep 0.1
    done
    echo "private-keyring: gnome-keyring-daemon did not come up:" >&2
    cat "$dir/gnome-keyring.log" >&2
    kill "$keyring_pid" "$bus_pid" 2>/dev/null || true
    rm -rf "$dir"
    exit 1
}

case ${1:-start} in
    start) start ;;
    stop) stop ;;
    *)
        echo "usage: $0 [start|stop]" >&2
        exit 2
        ;;
esac
