# avahi-daemon for the benchmarks' rounds on the system stack: the daemon on host A of
# tests/e2e/netns_lib.sh, on a private system bus, in a mount namespace of its own for its pid
# file and socket. Sourced after netns_lib.sh; sets BUS and DAEMON_WHY.
# shellcheck shell=bash
# shellcheck disable=SC2034  # BUS and DAEMON_WHY are read by the scripts that source this

BUS=""         # the private system bus the daemon is on
DAEMON_WHY=""  # why it could not start

# start_daemon: avahi-daemon on host A, on a private system bus at $BUS;
# fails, with the reason in DAEMON_WHY, where it cannot run.
start_daemon() {
    local conf="$WORK/avahi-daemon.conf" busconf="$WORK/system-bus.conf" socket="$WORK/system-bus"
    if ! command -v avahi-daemon >/dev/null || ! command -v dbus-daemon >/dev/null; then
        DAEMON_WHY="avahi-daemon or dbus-daemon is missing"
        return 1
    fi
    cat >"$busconf" <<EOF_BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF_BUS
    cat >"$conf" <<'EOF_AVAHI'
[server]
use-ipv4=yes
use-ipv6=yes
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF_AVAHI
    dbus-daemon --config-file="$busconf" --nofork --nopidfile >"$WORK/system-bus.log" 2>&1 &
    PIDS+=("$!")
    BUS="unix:path=$socket"
    wait_for 10 "$!" test -S "$socket" || { DAEMON_WHY="the private system bus did not start"; return 1; }
    host_cmd A
    # A mount namespace of its own: the daemon's pid file and socket live in a /run of its own.
    # shellcheck disable=SC2016  # $0 and $@ belong to the inner sh
    "${HOST_CMD[@]}" env "DBUS_SYSTEM_BUS_ADDRESS=$BUS" unshare --mount sh -c \
        'mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec "$@"' avahi-daemon \
        avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$conf" \
        >"$WORK/avahi-daemon.log" 2>&1 </dev/null &
    PIDS+=("$!")
    wait_for 20 "$!" grep -q "Server startup complete" "$WORK/avahi-daemon.log" ||
        { DAEMON_WHY="avahi-daemon did not start: $(tail -n 3 "$WORK/avahi-daemon.log" | tr '\n' ' ')"; return 1; }
}

