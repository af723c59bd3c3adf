# What the crowd benchmarks share, on the hosts of tests/e2e/netns_lib.sh: the crowd advertised
# by python-zeroconf on host B, and avahi-daemon on host A for the rounds on the system stack.
# Sourced after netns_lib.sh, with PY, LIMIT and SCRIPT_DIR set.
# shellcheck shell=bash
# shellcheck disable=SC2034  # what this sets is read by the scripts that source it

BUS=""         # the private system bus the daemon is on
DAEMON_WHY=""  # why it could not start
ADV_PID=""     # the advertiser on B
ADV_LOG=""     # and what it prints

# start_advertiser N TAG: N devices on host B (bench/crowd_zeroconf.py), the first half
# registered before it returns; its orders ("more", "bye") go to fd 3.
start_advertiser() {
    local fifo="$WORK/adv-$2.in"
    ADV_LOG="$WORK/adv-$2.log"
    mkfifo "$fifo"
    host_cmd B
    "${HOST_CMD[@]}" "$PY" "$SCRIPT_DIR/crowd_zeroconf.py" advertise "$1" $(($1 / 2)) "${HOST_ADDR[B]}" \
        <"$fifo" >"$ADV_LOG" 2>"$WORK/adv-$2.err" &
    ADV_PID=$!
    PIDS+=("$ADV_PID")
    exec 3>"$fifo"
    wait_for "$LIMIT" "$ADV_PID" grep -q '^ready ' "$ADV_LOG" || broke "$1 devices: B did not register the first half"
}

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

