# shellcheck shell=bash
# shellcheck disable=SC2034  # QUICK and LOBBIT are read by the sourcing script
# What the namespace benchmarks (discovery_bench.sh, crowd_bench.sh) share:
# their two arguments and how they give up. The sourcing script sets LOBBIT's
# default and QUICK=0 first, and looks at QUICK after bench_parse_args.

# bench_parse_args ARGS...: --quick sets QUICK=1; --lobbit PATH sets LOBBIT,
# which must be an executable and becomes its real path.
bench_parse_args() {
    while (($#)); do
        case $1 in
            --quick) QUICK=1 ;;
            --lobbit)
                (($# >= 2)) || usage
                LOBBIT=$2
                shift
                ;;
            -h | --help) usage ;;
            *) log "unknown argument: $1"; usage ;;
        esac
        shift
    done
    [[ -x $LOBBIT ]] || { log "not an executable: $LOBBIT (build it or pass --lobbit PATH)"; exit 2; }
    LOBBIT=$(realpath -- "$LOBBIT")
}

# broke WHAT...: the error, the ends of every log in the work folder, exit 1.
broke() {
    local f
    log "ERROR: $*"
    for f in "$WORK"/*.log "$WORK"/*.err; do [[ -e $f ]] && show_tail "$f"; done
    exit 1
}
