#!/usr/bin/env bash
# Loopback benchmark: Lobbit's real command line against plain baselines.
#
#   bench/transfer_bench.sh [--quick] [--lobbit PATH]
#
#   --quick        tiny sizes (what CI runs): proves the script and the program
#                  still work end to end; figures are printed but never judged.
#   --lobbit PATH  the lobbit binary (default: build/release/lobbit under the
#                  repository root, found from this script's location).
#
# Cases:
#   1. one big file: lobbit MB/s vs plaintext socat and scp (aes256-gcm);
#      then again with sender and receiver pinned to two cores each, and with
#      both on the same two cores (taskset), against socat pinned alike; the
#      CPU time of each lobbit side per GiB (utime + stime of the process)
#   2. many 4 KiB files in folders: lobbit files/s vs scp -r and rsync -a
#   3. peak resident memory (VmHWM) of lobbit sender and receiver, for the big
#      file and for a smaller one (it should not grow with the file size)
#   4. several lobbit senders into one receiver at once vs one plaintext
#      socat stream
#
# scp/rsync go through a throwaway sshd that this script starts on a spare
# loopback port with keys made in the work folder; without sshd/scp those rows
# are skipped. Only 127.0.0.1 is ever used. Tools needed: bench/packages.txt.
#
# Full mode repeats every timed run 3 times and keeps the best (loopback
# figures are noisy); MB/s means 10^6 bytes per second.
# Exit: 0 ran fine (full mode: and every target met), 1 something broke
# (a transfer failed, data differs, a tool is missing), 2 usage,
# 3 full mode only: ran fine but at least one figure missed its target.

set -euo pipefail

SCRIPT_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
REPO_ROOT=$(cd -- "$SCRIPT_DIR/.." && pwd)

QUICK=0
LOBBIT="$REPO_ROOT/build/release/lobbit"

CIPHER=aes256-gcm@openssh.com
MIB=$((1024 * 1024))

WORK=""
PIDS=()            # every background process we started, killed at exit
SSHD_PID=""
SSHD_PORT=""
SSH_OK=0
MADE_PRIVSEP_DIR=""
SUMMARY=()
BELOW=0
PIN_SEND=()        # command prefixes (taskset -c LIST) for the pinned rows
PIN_RECV=()

# ---------------------------------------------------------------- helpers

# shellcheck source=../scripts/proc_lib.sh
source "$REPO_ROOT/scripts/proc_lib.sh"

usage() {
    sed -n '2,/^[^#]/{/^#/p}' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 2
}

# Stop one of our processes: TERM, a short grace, then KILL; always reaped.
stop_pid() {
    local pid=$1 i
    [[ -n $pid ]] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        alive "$pid" || break
        sleep 0.1
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    forget_pid "$pid"
}

# Direct children of a process (sshd's per-connection processes).
children_of() {
    cat "/proc/$1/task/$1/children" 2>/dev/null || true
}

cleanup() {
    local rc=$? pid kid
    trap - EXIT INT TERM
    if [[ -n $SSHD_PID ]]; then
        for kid in $(children_of "$SSHD_PID"); do stop_pid "$kid"; done
        stop_pid "$SSHD_PID"
    fi
    for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
    [[ -n $MADE_PRIVSEP_DIR ]] && rmdir "$MADE_PRIVSEP_DIR" 2>/dev/null || true
    [[ -n $WORK && -d $WORK ]] && rm -rf -- "$WORK"
    exit "$rc"
}

# The kernel's TCP socket tables (tcp6 is absent where IPv6 is off).
tcp_tables() {
    local t
    for t in /proc/net/tcp /proc/net/tcp6; do [[ -r $t ]] && echo "$t"; done
    return 0
}

# Local TCP ports in use, as upper-case hex, from /proc (no ss/netstat needed).
used_ports_hex() {
    local -a tables
    mapfile -t tables < <(tcp_tables)
    awk 'FNR > 1 { split($2, a, ":"); print a[2] }' "${tables[@]}" | sort -u
}

# A spare port below the kernel's ephemeral range, so outgoing connections
# of this very benchmark cannot take it.
free_port() {
    local used p i
    used=$(used_ports_hex)
    for ((i = 0; i < 500; i++)); do
        p=$((20000 + RANDOM % 12000))
        grep -qx "$(printf '%04X' "$p")" <<<"$used" || { echo "$p"; return 0; }
    done
    die "no free loopback port found"
}

port_listening() {
    local hex
    local -a tables
    hex=$(printf '%04X' "$1")
    mapfile -t tables < <(tcp_tables)
    awk -v p="$hex" 'FNR > 1 { split($2, a, ":"); if (a[2] == p && $4 == "0A") f = 1 } END { exit !f }' \
        "${tables[@]}"
}

# wait_listen PORT SECONDS [PID]: until something listens there (or PID dies).
wait_listen() {
    local port=$1 limit=$2 pid=${3:-} deadline
    deadline=$(calc "$(now) + $limit")
    until port_listening "$port"; do
        [[ -n $pid ]] && ! alive "$pid" && return 1
        [[ $(calc "$(now) > $deadline" 0) == 1 ]] && return 1
        sleep 0.05
    done
}

# Random-ish data fast: AES-CTR keystream of zeros (openssl does GB/s), seeded
# by NAME so that different files differ. Fallback: a repeated random block.
make_file() {
    local path=$1 size=$2 seed=$3 key iv blk full rest i
    if command -v openssl >/dev/null 2>&1; then
        key=$(printf '%s' "lobbit-bench-key-$seed" | sha256sum | cut -c1-32)
        iv=$(printf '%s' "lobbit-bench-iv-$seed" | sha256sum | cut -c1-32)
        head -c "$size" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$key" -iv "$iv" >"$path"
    else
        blk="$WORK/block.$seed"
        [[ -f $blk ]] || head -c $((64 * MIB)) /dev/urandom >"$blk"
        full=$((size / (64 * MIB))) rest=$((size % (64 * MIB)))
        : >"$path"
        for ((i = 0; i < full; i++)); do cat "$blk" >>"$path"; done
        head -c "$rest" "$blk" >>"$path"
    fi
    [[ $(stat -c %s "$path") == "$size" ]] || die "could not make $path"
}

# COUNT files of 4 KiB spread over FOLDERS folders under ROOT, all different.
make_tree() {
    local root=$1 count=$2 folders=$3 per d
    per=$((count / folders))
    mkdir -p "$root"
    for ((d = 0; d < folders; d++)); do
        mkdir -p "$root/d$d"
        head -c $((per * 4096)) /dev/urandom | split -b 4096 -a 4 -d - "$root/d$d/f"
    done
    [[ $(find "$root" -type f | wc -l) == $((per * folders)) ]] || die "could not make tree $root"
}

# The last lines of some logs (a receiver prints a progress line per chunk).
show_tail() {
    local f
    for f in "$@"; do
        [[ -s $f ]] || continue
        log "--- last lines of $(basename "$f"):"
        tail -n 15 "$f" | sed 's/^/  /' >&2
    done
}

mbps() { calc "$1 / 1000000 / $2" 1; }

# ---------------------------------------------------------------- report rows

# row NAME FIGURE UNIT
row() {
    local line
    line=$(printf '%-40s %12s %s' "$1:" "$2" "$3")
    printf '%s\n' "$line"
    SUMMARY+=("$line")
}

# judge NAME VALUE OP TARGET: OP is ">=" (ratios) or "<" (memory ceilings).
judge() {
    local name=$1 value=$2 op=$3 target=$4 ok verdict line
    if [[ $value == skipped ]]; then
        line=$(printf '%-40s %12s' "$name:" "skipped")
    else
        if [[ $op == ">=" ]]; then
            ok=$(calc "$value >= $target" 0)
            verdict=$([[ $ok == 1 ]] && echo OK || echo BELOW)
        else
            ok=$(calc "$value < $target" 0)
            verdict=$([[ $ok == 1 ]] && echo OK || echo OVER)
        fi
        [[ $ok == 1 ]] || BELOW=$((BELOW + 1))
        line=$(printf '%-40s %12s   (target %s %s)  %s' "$name:" "$value" "$op" "$target" "$verdict")
    fi
    printf '%s\n' "$line"
    SUMMARY+=("$line")
}

ratio() { # ratio A B -> A/B, or "skipped" when either is missing
    [[ -n $1 && -n $2 && $1 != skipped && $2 != skipped ]] || { echo skipped; return; }
    calc "$1 / $2" 2
}

# ---------------------------------------------------------------- lobbit

# Each role gets its own home so a run never touches the user's own Lobbit
# settings, and sender and receiver look like two devices.
lobbit_env() { # ROLE -> prints VAR=value words for env
    local h="$WORK/home-$1"
    mkdir -p "$h/.config" "$h/.local/share" "$h/.local/state" "$h/.cache"
    printf '%s\n' "HOME=$h" "XDG_CONFIG_HOME=$h/.config" "XDG_DATA_HOME=$h/.local/share" \
        "XDG_STATE_HOME=$h/.local/state" "XDG_CACHE_HOME=$h/.cache"
}

RECV_PID=""
RECV_PORT=""
RECV_LOG=""

# start_receiver DIR NAME: a fresh receiver per case, so its VmHWM belongs to
# that case alone.
start_receiver() {
    local dir=$1 name=$2 first deadline
    local -a envs
    mapfile -t envs < <(lobbit_env receiver)
    mkdir -p "$dir"
    RECV_LOG="$WORK/recv-$name.log"
    env "${envs[@]}" "${PIN_RECV[@]}" "$LOBBIT" receive --port 0 --dir "$dir" --no-advertise \
        >"$RECV_LOG" 2>"$RECV_LOG.err" &
    RECV_PID=$!
    PIDS+=("$RECV_PID")
    deadline=$(calc "$(now) + 15")
    RECV_PORT=""
    while :; do
        first=$(head -n 1 "$RECV_LOG" 2>/dev/null || true)
        if [[ $first =~ ^Порт:\ ([0-9]+) ]]; then
            RECV_PORT=${BASH_REMATCH[1]}
            break
        fi
        if ! alive "$RECV_PID"; then
            log "receiver output:"; show_tail "$RECV_LOG" "$RECV_LOG.err"
            die "lobbit receive exited before printing 'Порт: N'"
        fi
        if [[ $(calc "$(now) > $deadline" 0) == 1 ]]; then
            log "receiver output:"; show_tail "$RECV_LOG" "$RECV_LOG.err"
            die "lobbit receive did not print 'Порт: N' as its first line within 15 s"
        fi
        sleep 0.05
    done
    [[ $RECV_PORT != 0 ]] || die "lobbit receive reported port 0"
}

stop_receiver() {
    stop_pid "$RECV_PID"
    RECV_PID=""
}

accepted_count() { grep -c '^Принято от ' "$RECV_LOG" 2>/dev/null || true; }

# wait_accepted N: the receiver logs "Принято от ..." once per finished
# reception; the sender has already returned, so this should be immediate.
wait_accepted() {
    local want=$1 deadline
    deadline=$(calc "$(now) + 10")
    until (($(accepted_count) >= want)); do
        if [[ $(calc "$(now) > $deadline" 0) == 1 ]]; then
            show_tail "$RECV_LOG" "$RECV_LOG.err"
            die "receiver logged $(accepted_count) of $want 'Принято от' lines"
        fi
        sleep 0.05
    done
}

cpu_ticks() { # PID -> utime + stime of the whole process so far, in clock ticks
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    echo $((${12} + ${13}))
}

vmhwm_kb() { # PID -> peak resident kB so far (empty if unreadable)
    local k v rest
    while read -r k v rest; do
        [[ $k == VmHWM: ]] && { echo "$v"; return 0; }
    done 2>/dev/null <"/proc/$1/status" || true
}

# watch_peak PID LIMIT OUT: polls VmHWM while PID runs and writes the last
# (largest) value to OUT; also the watchdog that bounds the run in time.
# VmHWM only grows, so polling misses at most a peak reached in the last
# 10 ms of a run (a sender's buffers are set up at its start anyway).
watch_peak() {
    local pid=$1 limit=$2 out=$3 peak=0 hw ticks start=$SECONDS
    while alive "$pid"; do
        hw=$(vmhwm_kb "$pid")
        [[ -n $hw ]] && ((hw > peak)) && peak=$hw
        ticks=$(cpu_ticks "$pid")
        [[ -n $ticks ]] && echo "$ticks" >"$out.cpu"
        if ((SECONDS - start > limit)); then
            kill -TERM "$pid" 2>/dev/null || true
            echo timeout >"$out.timeout"
            break
        fi
        sleep 0.01
    done
    echo "$peak" >"$out"
}

SEND_PID=""
SEND_WATCH=""

# spawn_send TAG LIMIT ARGS...: start "lobbit send --to 127.0.0.1:PORT ARGS"
# in the background with its peak-memory watcher.
spawn_send() {
    local tag=$1 limit=$2
    shift 2
    local -a envs
    mapfile -t envs < <(lobbit_env sender)
    env "${envs[@]}" "${PIN_SEND[@]}" "$LOBBIT" send --to "127.0.0.1:$RECV_PORT" "$@" \
        >"$WORK/send-$tag.out" 2>&1 &
    SEND_PID=$!
    PIDS+=("$SEND_PID")
    watch_peak "$SEND_PID" "$limit" "$WORK/send-$tag.hwm" &
    SEND_WATCH=$!
    PIDS+=("$SEND_WATCH")
}

# reap_send TAG PID WATCHER: wait for it; die on failure.
reap_send() {
    local tag=$1 pid=$2 watcher=$3 rc=0
    wait "$pid" || rc=$?
    wait "$watcher" || true
    forget_pid "$pid"
    forget_pid "$watcher"
    if [[ -f $WORK/send-$tag.hwm.timeout ]]; then
        show_tail "$WORK/send-$tag.out"
        die "lobbit send ($tag) took too long and was stopped"
    fi
    if ((rc != 0)) || ! grep -q 'Отправлено' "$WORK/send-$tag.out"; then
        log "lobbit send ($tag) exit $rc, output:"
        show_tail "$WORK/send-$tag.out"
        log "receiver output:"
        show_tail "$RECV_LOG" "$RECV_LOG.err"
        die "lobbit send ($tag) failed"
    fi
}

send_peak_mib() { calc "$(cat "$WORK/send-$1.hwm") / 1024" 1; }

# Where the receiver put NAME (normally DIR/NAME).
received_path() {
    local dir=$1 name=$2 found
    if [[ -e $dir/$name ]]; then echo "$dir/$name"; return; fi
    found=$(find "$dir" -maxdepth 3 -name "$name" -print -quit 2>/dev/null || true)
    [[ -n $found ]] || die "nothing named $name arrived in $dir"
    echo "$found"
}

TICK_HZ=$(getconf CLK_TCK 2>/dev/null || echo 100)

# lobbit_file SRC TAG -> sets LOB_SECS, LOB_SEND_MIB, LOB_RECV_MIB and the
# CPU seconds of each side, LOB_SEND_CPU and LOB_RECV_CPU (the sender's from
# its last sample, at most 10 ms before it exited)
lobbit_file() {
    local src=$1 tag=$2 dst t0 t1 before
    start_receiver "$WORK/rx-$tag" "$tag"
    before=$(accepted_count)
    t0=$(now)
    spawn_send "$tag" "$TLIMIT" "$src"
    reap_send "$tag" "$SEND_PID" "$SEND_WATCH"
    t1=$(now)
    wait_accepted $((before + 1))
    LOB_RECV_MIB=$(calc "$(vmhwm_kb "$RECV_PID") / 1024" 1)
    LOB_SEND_MIB=$(send_peak_mib "$tag")
    LOB_RECV_CPU=$(calc "$(cpu_ticks "$RECV_PID") / $TICK_HZ" 3)
    LOB_SEND_CPU=$(calc "$(cat "$WORK/send-$tag.hwm.cpu" 2>/dev/null || echo 0) / $TICK_HZ" 3)
    LOB_SECS=$(calc "$t1 - $t0" 6)
    stop_receiver
    dst=$(received_path "$WORK/rx-$tag" "$(basename "$src")")
    cmp -s "$src" "$dst" || die "lobbit ($tag): received file differs from the sent one"
    rm -rf -- "$WORK/rx-$tag"
}

# ---------------------------------------------------------------- ssh side

SSH_OPTS=()
SSH_USER=""

find_sbin() { # NAME -> full path (sshd refuses to run from a relative path)
    local p
    p=$(command -v "$1" 2>/dev/null || true)
    [[ -n $p && -x $p ]] && { echo "$p"; return 0; }
    for p in /usr/sbin/"$1" /usr/local/sbin/"$1" /sbin/"$1" /usr/bin/"$1"; do
        [[ -x $p ]] && { echo "$p"; return 0; }
    done
    return 1
}

start_sshd() {
    local sshd d="$WORK/ssh" privsep=/run/sshd
    sshd=$(find_sbin sshd) || { log "note: sshd not found; scp/rsync rows skipped"; return 0; }
    command -v scp >/dev/null || { log "note: scp not found; scp/rsync rows skipped"; return 0; }
    command -v ssh-keygen >/dev/null || { log "note: ssh-keygen not found; scp/rsync rows skipped"; return 0; }
    mkdir -p "$d"
    ssh-keygen -q -t ed25519 -N '' -f "$d/host_key" </dev/null
    ssh-keygen -q -t ed25519 -N '' -f "$d/client_key" </dev/null
    cp "$d/client_key.pub" "$d/authorized_keys"
    SSH_USER=$(id -un)
    SSHD_PORT=$(free_port)
    cat >"$d/sshd_config" <<EOF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $d/host_key
PidFile $d/sshd.pid
AuthorizedKeysFile $d/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $SSH_USER
UseDNS no
PrintMotd no
Subsystem sftp internal-sftp
LogLevel ERROR
EOF
    # A root sshd needs its privilege-separation folder; a Debian container
    # without the service running may not have it yet.
    if [[ $(id -u) == 0 && ! -d $privsep ]] && mkdir -m 755 "$privsep" 2>/dev/null; then
        MADE_PRIVSEP_DIR=$privsep
    fi
    "$sshd" -D -e -f "$d/sshd_config" >"$d/sshd.log" 2>&1 &
    SSHD_PID=$!
    if ! wait_listen "$SSHD_PORT" 10 "$SSHD_PID"; then
        log "note: sshd failed to start; scp/rsync rows skipped. Its log:"
        sed 's/^/  /' "$d/sshd.log" >&2 || true
        stop_pid "$SSHD_PID"; SSHD_PID=""
        return 0
    fi
    SSH_OPTS=(-F /dev/null -i "$d/client_key" -c "$CIPHER"
        -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
        -o BatchMode=yes -o IdentitiesOnly=yes -o LogLevel=ERROR
        -o Compression=no -o ConnectTimeout=10)
    if ! timeout 20 ssh "${SSH_OPTS[@]}" -p "$SSHD_PORT" "$SSH_USER@127.0.0.1" true </dev/null >"$d/probe.log" 2>&1; then
        log "note: cannot log in to the throwaway sshd; scp/rsync rows skipped:"
        sed 's/^/  /' "$d/probe.log" "$d/sshd.log" >&2 || true
        stop_pid "$SSHD_PID"; SSHD_PID=""
        return 0
    fi
    SSH_OK=1
}

scp_to() { # scp_to [-r] SRC DEST_ON_LOCALHOST
    timeout "$TLIMIT" scp -q "${SSH_OPTS[@]}" -P "$SSHD_PORT" "$@" </dev/null
}

rsync_to() { # rsync_to SRC/ DEST/
    timeout "$TLIMIT" rsync -a -e "ssh ${SSH_OPTS[*]} -p $SSHD_PORT" "$1" "$SSH_USER@127.0.0.1:$2" </dev/null
}

# ---------------------------------------------------------------- cases
#
# Loopback figures on a shared machine are noisy, so every timed run is
# repeated ROUNDS times, the tools taking turns within a round so that drift
# hits them alike, and the best time of each is kept.

ROUND_MSG=""
note_round() { ROUND_MSG+=" $1"; }
flush_round() { log "  round $1:$ROUND_MSG"; ROUND_MSG=""; }

min_of() { # min_of CURRENT NEW (empty CURRENT = none yet)
    if [[ -z $1 || $(calc "$2 < $1" 0) == 1 ]]; then echo "$2"; else echo "$1"; fi
}
max_of() {
    if [[ -z $1 || $(calc "$2 > $1" 0) == 1 ]]; then echo "$2"; else echo "$1"; fi
}

# socat_file SRC -> SOCAT_SECS: plaintext, file to file, until the receiving
# socat has written everything and exited.
socat_file() {
    local src=$1 dst="$WORK/big.socat" port rpid t0 t1
    port=$(free_port)
    "${PIN_RECV[@]}" timeout "$TLIMIT" socat -u -b 524288 "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "CREATE:$dst" &
    rpid=$!
    PIDS+=("$rpid")
    wait_listen "$port" 10 "$rpid" || die "socat receiver did not start"
    t0=$(now)
    "${PIN_SEND[@]}" timeout "$TLIMIT" socat -u -b 524288 "OPEN:$src,rdonly" "TCP:127.0.0.1:$port" ||
        die "socat sender failed"
    wait "$rpid" || die "socat receiver failed"
    t1=$(now)
    forget_pid "$rpid"
    cmp -s "$src" "$dst" || die "socat: received file differs"
    rm -f -- "$dst"
    SOCAT_SECS=$(calc "$t1 - $t0" 6)
}

scp_file() { # SRC -> SCP_SECS
    local src=$1 dst="$WORK/big.scp" t0 t1
    t0=$(now)
    scp_to "$src" "$SSH_USER@127.0.0.1:$dst" || die "scp of the big file failed"
    t1=$(now)
    cmp -s "$src" "$dst" || die "scp: received file differs"
    rm -f -- "$dst"
    SCP_SECS=$(calc "$t1 - $t0" 6)
}

# Case 1 (+ case 3's big-file memory): one big file.
case_big_file() {
    local src="$WORK/big.bin" r have_socat=0
    local lob="" soc="" scp="" scpu="" rcpu=""
    log "== one file of $((BIG / MIB)) MiB, best of $ROUNDS =="
    if command -v socat >/dev/null; then
        have_socat=1
    else
        log "note: socat not found; socat row skipped"
    fi
    make_file "$src" "$BIG" big
    MEM_SEND_BIG="" MEM_RECV_BIG=""
    for ((r = 1; r <= ROUNDS; r++)); do
        lobbit_file "$src" "big$r"
        if [[ -z $lob || $(calc "$LOB_SECS < $lob" 0) == 1 ]]; then
            scpu=$LOB_SEND_CPU rcpu=$LOB_RECV_CPU
        fi
        lob=$(min_of "$lob" "$LOB_SECS")
        MEM_SEND_BIG=$(max_of "$MEM_SEND_BIG" "$LOB_SEND_MIB")
        MEM_RECV_BIG=$(max_of "$MEM_RECV_BIG" "$LOB_RECV_MIB")
        note_round "lobbit $(mbps "$BIG" "$LOB_SECS") MB/s"
        if ((have_socat)); then
            socat_file "$src"
            soc=$(min_of "$soc" "$SOCAT_SECS")
            note_round "socat $(mbps "$BIG" "$SOCAT_SECS") MB/s"
        fi
        if ((SSH_OK)); then
            scp_file "$src"
            scp=$(min_of "$scp" "$SCP_SECS")
            note_round "scp $(mbps "$BIG" "$SCP_SECS") MB/s"
        fi
        flush_round "$r"
    done
    rm -f -- "$src"

    LOB_BIG_MBPS=$(mbps "$BIG" "$lob")
    SOCAT_MBPS=skipped SCP_MBPS=skipped
    [[ -n $soc ]] && SOCAT_MBPS=$(mbps "$BIG" "$soc")
    [[ -n $scp ]] && SCP_MBPS=$(mbps "$BIG" "$scp")
    row "lobbit $((BIG / MIB)) MiB file" "$LOB_BIG_MBPS" "MB/s"
    row "socat $((BIG / MIB)) MiB file (plaintext)" "$SOCAT_MBPS" "$([[ -n $soc ]] && echo MB/s)"
    row "scp $((BIG / MIB)) MiB file ($CIPHER)" "$SCP_MBPS" "$([[ -n $scp ]] && echo MB/s)"
    row "lobbit sender CPU per GiB" "$(calc "$scpu * $MIB * 1024 / $BIG" 2)" "core-s"
    row "lobbit receiver CPU per GiB" "$(calc "$rcpu * $MIB * 1024 / $BIG" 2)" "core-s"
    judge "lobbit/socat (MB/s)" "$(ratio "$LOB_BIG_MBPS" "$SOCAT_MBPS")" ">=" 1.0
    judge "lobbit/scp (MB/s)" "$(ratio "$LOB_BIG_MBPS" "$SCP_MBPS")" ">=" 3
}

# pinned_file LABEL TARGET SEND_CPUS RECV_CPUS: the big file with each side
# held to the given cores, lobbit and socat taking turns.
pinned_file() {
    local label=$1 target=$2 scpus=$3 rcpus=$4 src="$WORK/big.bin" r lob="" soc="" scpu="" rcpu="" l s
    log "== one file of $((BIG / MIB)) MiB, $label (sender on $scpus, receiver on $rcpus), best of $ROUNDS =="
    PIN_SEND=(taskset -c "$scpus") PIN_RECV=(taskset -c "$rcpus")
    for ((r = 1; r <= ROUNDS; r++)); do
        lobbit_file "$src" "pin$r"
        if [[ -z $lob || $(calc "$LOB_SECS < $lob" 0) == 1 ]]; then
            scpu=$LOB_SEND_CPU rcpu=$LOB_RECV_CPU
        fi
        lob=$(min_of "$lob" "$LOB_SECS")
        note_round "lobbit $(mbps "$BIG" "$LOB_SECS") MB/s"
        socat_file "$src"
        soc=$(min_of "$soc" "$SOCAT_SECS")
        note_round "socat $(mbps "$BIG" "$SOCAT_SECS") MB/s"
        flush_round "$r"
    done
    PIN_SEND=() PIN_RECV=()
    l=$(mbps "$BIG" "$lob") s=$(mbps "$BIG" "$soc")
    row "lobbit, $label" "$l" "MB/s"
    row "socat, $label" "$s" "MB/s"
    row "lobbit sender CPU per GiB, $label" "$(calc "$scpu * $MIB * 1024 / $BIG" 2)" "core-s"
    row "lobbit receiver CPU per GiB, $label" "$(calc "$rcpu * $MIB * 1024 / $BIG" 2)" "core-s"
    judge "lobbit/socat, $label" "$(ratio "$l" "$s")" ">=" "$target"
}

# Case 1b: the same file on few cores; needs taskset, socat and 4 cores.
case_pinned() {
    local n
    n=$(nproc)
    if ! command -v taskset >/dev/null || ! command -v socat >/dev/null || ((n < 4)); then
        log "note: taskset, socat or 4 cores missing; pinned rows skipped"
        return 0
    fi
    make_file "$WORK/big.bin" "$BIG" big
    pinned_file "pinned 2+2 cores" 0.9 "$((n - 2)),$((n - 1))" "$((n - 4)),$((n - 3))"
    pinned_file "both on 2 cores" 0.6 "$((n - 2)),$((n - 1))" "$((n - 2)),$((n - 1))"
    rm -f -- "$WORK/big.bin"
}

# Case 3: memory must stay flat in the file size.
case_memory() {
    local src="$WORK/mid.bin"
    log "== peak memory, $((BIG / MIB)) MiB vs $((MID / MIB)) MiB file =="
    make_file "$src" "$MID" mid
    lobbit_file "$src" mid
    rm -f -- "$src"
    judge "lobbit sender peak, $((BIG / MIB)) MiB (MiB)" "$MEM_SEND_BIG" "<" 16
    judge "lobbit receiver peak, $((BIG / MIB)) MiB (MiB)" "$MEM_RECV_BIG" "<" 16
    judge "lobbit sender peak, $((MID / MIB)) MiB (MiB)" "$LOB_SEND_MIB" "<" 16
    judge "lobbit receiver peak, $((MID / MIB)) MiB (MiB)" "$LOB_RECV_MIB" "<" 16
}

# lobbit_tree SRC TAG -> TREE_SECS: one "lobbit send" of the whole folder.
lobbit_tree() {
    local src=$1 tag=$2 rx="$WORK/rx-$2" t0 t1 before got
    start_receiver "$rx" "$tag"
    before=$(accepted_count)
    t0=$(now)
    spawn_send "$tag" "$TLIMIT" "$src"
    reap_send "$tag" "$SEND_PID" "$SEND_WATCH"
    t1=$(now)
    wait_accepted $((before + 1))
    stop_receiver
    got=$(received_path "$rx" "$(basename "$src")")
    diff -r -q "$src" "$got" >/dev/null || die "lobbit: received tree differs from the sent one"
    rm -rf -- "$rx"
    TREE_SECS=$(calc "$t1 - $t0" 6)
}

scp_tree() { # SRC -> TREE_SECS
    local src=$1 t0 t1
    mkdir -p "$WORK/scp-tree"
    t0=$(now)
    scp_to -r "$src" "$SSH_USER@127.0.0.1:$WORK/scp-tree/" || die "scp -r failed"
    t1=$(now)
    diff -r -q "$src" "$WORK/scp-tree/$(basename "$src")" >/dev/null || die "scp -r: received tree differs"
    rm -rf -- "$WORK/scp-tree"
    TREE_SECS=$(calc "$t1 - $t0" 6)
}

rsync_tree() { # SRC -> TREE_SECS
    local src=$1 t0 t1
    t0=$(now)
    rsync_to "$src/" "$WORK/rsync-tree/" || die "rsync -a failed"
    t1=$(now)
    diff -r -q "$src" "$WORK/rsync-tree" >/dev/null || die "rsync: received tree differs"
    rm -rf -- "$WORK/rsync-tree"
    TREE_SECS=$(calc "$t1 - $t0" 6)
}

files_per_s() { calc "$NFILES / $1" 1; }

# Case 2: many small files.
case_small_files() {
    local src="$WORK/tree" r have_rsync=0
    local lob="" scp="" rsy="" lob_fps scp_fps=skipped rsy_fps=skipped
    log "== $NFILES files of 4 KiB in $NFOLDERS folders, best of $ROUNDS =="
    command -v rsync >/dev/null && have_rsync=1
    ((SSH_OK && !have_rsync)) && log "note: rsync not found; rsync row skipped"
    make_tree "$src" "$NFILES" "$NFOLDERS"
    for ((r = 1; r <= ROUNDS; r++)); do
        lobbit_tree "$src" "tree$r"
        lob=$(min_of "$lob" "$TREE_SECS")
        note_round "lobbit $(files_per_s "$TREE_SECS") files/s"
        if ((SSH_OK)); then
            scp_tree "$src"
            scp=$(min_of "$scp" "$TREE_SECS")
            note_round "scp -r $(files_per_s "$TREE_SECS") files/s"
            if ((have_rsync)); then
                rsync_tree "$src"
                rsy=$(min_of "$rsy" "$TREE_SECS")
                note_round "rsync $(files_per_s "$TREE_SECS") files/s"
            fi
        fi
        flush_round "$r"
    done
    rm -rf -- "$src"

    lob_fps=$(files_per_s "$lob")
    [[ -n $scp ]] && scp_fps=$(files_per_s "$scp")
    [[ -n $rsy ]] && rsy_fps=$(files_per_s "$rsy")
    row "lobbit $NFILES small files" "$lob_fps" "files/s"
    row "scp -r $NFILES small files" "$scp_fps" "$([[ -n $scp ]] && echo files/s)"
    row "rsync -a $NFILES small files" "$rsy_fps" "$([[ -n $rsy ]] && echo files/s)"
    judge "lobbit/rsync (files/s)" "$(ratio "$lob_fps" "$rsy_fps")" ">=" 1.5
    judge "lobbit/scp -r (files/s)" "$(ratio "$lob_fps" "$scp_fps")" ">=" 5
}

# lobbit_parallel TAG -> PAR_SECS: NPAR senders at once into one receiver,
# from the first start to the last one done.
lobbit_parallel() {
    local tag=$1 rx="$WORK/rx-$1" i t0 t1 before dst
    local -a spids=() swatch=()
    start_receiver "$rx" "$tag"
    before=$(accepted_count)
    t0=$(now)
    for ((i = 0; i < NPAR; i++)); do
        spawn_send "$tag-$i" "$TLIMIT" "$WORK/par$i.bin"
        spids+=("$SEND_PID") swatch+=("$SEND_WATCH")
    done
    for ((i = 0; i < NPAR; i++)); do reap_send "$tag-$i" "${spids[i]}" "${swatch[i]}"; done
    t1=$(now)
    wait_accepted $((before + NPAR))
    stop_receiver
    for ((i = 0; i < NPAR; i++)); do
        dst=$(received_path "$rx" "par$i.bin")
        cmp -s "$WORK/par$i.bin" "$dst" || die "lobbit parallel: par$i.bin differs"
    done
    rm -rf -- "$rx"
    PAR_SECS=$(calc "$t1 - $t0" 6)
}

# Case 4: parallel senders into one receiver.
case_parallel() {
    local i r best="" total
    log "== $NPAR senders of $((PAR_SIZE / MIB)) MiB into one receiver, best of $ROUNDS =="
    for ((i = 0; i < NPAR; i++)); do make_file "$WORK/par$i.bin" "$PAR_SIZE" "par$i"; done
    for ((r = 1; r <= ROUNDS; r++)); do
        lobbit_parallel "par$r"
        best=$(min_of "$best" "$PAR_SECS")
        note_round "lobbit x$NPAR $(mbps $((NPAR * PAR_SIZE)) "$PAR_SECS") MB/s"
        flush_round "$r"
    done
    for ((i = 0; i < NPAR; i++)); do rm -f -- "$WORK/par$i.bin"; done
    total=$(mbps $((NPAR * PAR_SIZE)) "$best")
    row "lobbit $NPAR parallel senders, total" "$total" "MB/s"
    judge "parallel total/one socat stream (MB/s)" "$(ratio "$total" "$SOCAT_MBPS")" ">=" 2
}

# ---------------------------------------------------------------- main

pick_workdir() { # needs BYTES free; tmpfs keeps the disk out of the figures
    local need=$1 avail_kb mem_kb
    if [[ -d /dev/shm && -w /dev/shm ]]; then
        avail_kb=$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')
        mem_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
        # tmpfs lives in memory: leave a margin for the processes themselves.
        if ((avail_kb * 1024 > need && mem_kb * 1024 > need + 2 * 1024 * MIB)); then
            mktemp -d /dev/shm/lobbit-bench.XXXXXX
            return
        fi
    fi
    mktemp -d "${TMPDIR:-/tmp}/lobbit-bench.XXXXXX"
}

main() {
    while (($#)); do
        case $1 in
            --quick) QUICK=1 ;;
            --lobbit) (($# >= 2)) || usage; LOBBIT=$2; shift ;;
            --lobbit=*) LOBBIT=${1#--lobbit=} ;;
            -h | --help) usage ;;
            *) log "unknown argument: $1"; usage ;;
        esac
        shift
    done
    [[ $LOBBIT == /* ]] || LOBBIT="$PWD/$LOBBIT"
    [[ -x $LOBBIT ]] || die "lobbit binary not found or not executable: $LOBBIT (build it first, or pass --lobbit PATH)"

    if ((QUICK)); then
        BIG=$((16 * MIB)) MID=$((4 * MIB)) NFILES=200 NFOLDERS=10 NPAR=2 PAR_SIZE=$((8 * MIB))
        TLIMIT=30 ROUNDS=1
    else
        BIG=$((2048 * MIB)) MID=$((256 * MIB)) NFILES=10000 NFOLDERS=100 NPAR=4 PAR_SIZE=$((512 * MIB))
        TLIMIT=300 ROUNDS=3
    fi

    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    # Peak use: the big source plus one received copy, or the parallel set
    # twice over, plus some slack.
    local need=$((2 * BIG > 2 * NPAR * PAR_SIZE ? 2 * BIG : 2 * NPAR * PAR_SIZE))
    WORK=$(pick_workdir $((need + 256 * MIB)))
    log "work folder: $WORK ($(df -PT "$WORK" | awk 'NR == 2 { print $2 }'))"
    log "lobbit: $LOBBIT"
    log "mode: $( ((QUICK)) && echo 'quick (figures not judged)' || echo full), $(nproc) cores"

    start_sshd

    case_big_file
    case_pinned
    case_memory
    case_small_files
    case_parallel

    printf '\n== summary (%s) ==\n' "$( ((QUICK)) && echo 'quick: sizes too small to judge' || echo "full, best of $ROUNDS")"
    printf '%s\n' "${SUMMARY[@]}"
    if ((!QUICK && BELOW > 0)); then
        printf '%d figure(s) missed their target\n' "$BELOW"
        exit 3
    fi
}

main "$@"
