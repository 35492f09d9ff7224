# Sourced by the real-node scripts: the processes they start (node a in A_PID, node b
# in B_PID, the capture), all ended when the script exits; the temporary folders in
# TEMP_DIRS, removed then; an epmd when none runs; a tcpdump capture of lo.
TCPDUMP_PID= ; A_PID= ; B_PID= ; STARTED_EPMD= ; TEMP_DIRS=()

stop_capture() {
    [ -n "$TCPDUMP_PID" ] || return 0
    kill -INT "$TCPDUMP_PID" 2>/dev/null; wait "$TCPDUMP_PID" 2>/dev/null
    TCPDUMP_PID=
}

cleanup() {
    [ -n "$A_PID" ] && kill "$A_PID" 2>/dev/null
    [ -n "$B_PID" ] && kill "$B_PID" 2>/dev/null
    stop_capture
    [ -n "$STARTED_EPMD" ] && epmd -kill >/dev/null 2>&1
    [ ${#TEMP_DIRS[@]} -eq 0 ] || rm -rf "${TEMP_DIRS[@]}"
}
trap cleanup EXIT

# ensure_epmd [ARGS]: an epmd already running is used and left running; otherwise one
# is started with ARGS and killed at the end.
ensure_epmd() {
    epmd -names >/dev/null 2>&1 && return 0
    epmd -daemon "$@" || return 1
    STARTED_EPMD=1
    for _ in $(seq 50); do epmd -names >/dev/null 2>&1 && break; sleep 0.1; done
}

# start_capture FILE FILTER LOG: tcpdump on lo writing FILE, returning once it listens.
start_capture() {
    tcpdump -i lo -n -U -w "$1" "$2" 2>"$3" &
    TCPDUMP_PID=$!
    for _ in $(seq 50); do grep -q listening "$3" && break; sleep 0.1; done
}
