#!/bin/bash
# Refused handshakes between real Erlang nodes on loopback, captured: a node with a
# wrong cookie, then a node that the acceptor does not allow.
#
#   tests/erlang/run_refused.sh OUTDIR
#
# rb@127.0.0.1 (cookie distpeek, port REFUSED_PORT_B, 9602) allows only
# ra@127.0.0.1. ra (port 9601) pings it with the cookie "wrong": rb finds the
# challenge reply wrong and closes. Then rc (port 9603) pings it with the right
# cookie: rb answers not_allowed. Both pings must fail (pang).
# OUTDIR receives capture.pcap (tcpdump of the three ports) and the node logs.
# Needs root (tcpdump), erl/epmd (erlang-base) and tcpdump. An epmd already
# running is used and left running; otherwise one is started on 127.0.0.1 and
# killed at the end.

set -u
OUT=$1
PORT_A=${REFUSED_PORT_A:-9601}
PORT_B=${REFUSED_PORT_B:-9602}
PORT_C=${REFUSED_PORT_C:-9603}
NODE_B=rb@127.0.0.1

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
rm -f "$OUT/capture.pcap"

. "$(cd "$(dirname "$0")" && pwd)/nodes.sh"
C_PID=

ensure_epmd -address 127.0.0.1 || exit 1
start_capture "$OUT/capture.pcap" "tcp and (port $PORT_A or port $PORT_B or port $PORT_C)" "$OUT/tcpdump.log"

start_node() { # NAME PORT COOKIE EVAL
    erl -noshell -noinput -name "$1" -setcookie "$3" -connect_all false \
        -kernel inet_dist_listen_min "$2" inet_dist_listen_max "$2" \
        -kernel inet_dist_use_interface '{127,0,0,1}' -eval "$4"
}

# run_node NAME PORT COOKIE EVAL LOG: runs a node to its end (at most 30 s).
run_node() {
    start_node "$1" "$2" "$3" "$4" >"$5" 2>&1 &
    local pid=$!
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill "$pid"; echo "node $1 did not finish" >&2; return 1; fi
    wait "$pid" || { echo "node $1 failed (see $5)" >&2; return 1; }
}

start_node "$NODE_B" "$PORT_B" distpeek \
    "net_kernel:allow(['ra@127.0.0.1']), receive stop -> erlang:halt(0) after 60000 -> erlang:halt(1) end." \
    >"$OUT/b.log" 2>&1 &
B_PID=$!
sleep 2

RC=0
run_node ra@127.0.0.1 "$PORT_A" wrong "pang = net_adm:ping('$NODE_B'), erlang:halt(0)." "$OUT/a.log" || RC=1
run_node rc@127.0.0.1 "$PORT_C" distpeek "pang = net_adm:ping('$NODE_B'), erlang:halt(0)." "$OUT/c.log" || RC=1
sleep 0.5
kill "$B_PID" 2>/dev/null; wait "$B_PID" 2>/dev/null; B_PID=
sleep 0.5
stop_capture
exit $RC
