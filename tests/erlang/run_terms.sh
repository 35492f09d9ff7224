#!/bin/bash
# Sends seeded random terms from one Erlang node to another on loopback and
# captures them.
#
#   tests/erlang/run_terms.sh OUTDIR [SEED]
#
# OUTDIR receives capture.pcap (tcpdump of the two nodes' distribution
# traffic), terms.txt (the sender's own ~tp text of each term, in order) and
# the node logs. Needs root (tcpdump), erl/erlc/epmd (erlang-base) and
# tcpdump. Uses ports 4369 (epmd), TERMS_PORT_A (9400) and TERMS_PORT_B
# (9401). An epmd already running is used and left running; otherwise one is
# started on 127.0.0.1 and killed at the end.

set -u
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=$1
SEED=${2:-1}
PORT_A=${TERMS_PORT_A:-9400}
PORT_B=${TERMS_PORT_B:-9401}
NODE_B=tb@127.0.0.1

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
BUILD=$(mktemp -d /tmp/distpeek-beam.XXXXXX)
rm -f "$OUT/capture.pcap" "$OUT/terms.txt"

. "$HERE/nodes.sh"
TEMP_DIRS+=("$BUILD")

erlc -o "$BUILD" "$HERE/terms.erl" "$HERE/peers.erl" || exit 1
ensure_epmd -address 127.0.0.1 || exit 1

start_capture "$OUT/capture.pcap" "tcp and (port $PORT_A or port $PORT_B)" "$OUT/tcpdump.log"

start_node() { # NAME PORT RUN-ARGS...
    local name=$1 port=$2; shift 2
    erl +pc unicode -noshell -noinput -name "$name" -setcookie distpeek-terms -connect_all false \
        -kernel inet_dist_listen_min "$port" inet_dist_listen_max "$port" \
        -kernel inet_dist_use_interface '{127,0,0,1}' \
        -pa "$BUILD" -run terms "$@"
}

start_node "$NODE_B" "$PORT_B" sink_main >"$OUT/b.log" 2>&1 &
B_PID=$!
sleep 1
start_node ta@127.0.0.1 "$PORT_A" send_main "$OUT" "$NODE_B" "$SEED" >"$OUT/a.log" 2>&1 &
A_PID=$!

RC=0
for _ in $(seq 600); do kill -0 "$A_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$A_PID" 2>/dev/null; then echo "node ta did not finish" >&2; RC=1
else wait "$A_PID" || { echo "node ta failed (see $OUT/a.log)" >&2; RC=1; }; fi
A_PID=
for _ in $(seq 100); do kill -0 "$B_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$B_PID" 2>/dev/null; then echo "node tb did not stop" >&2; RC=1; else B_PID=; fi
sleep 0.5
stop_capture
[ -s "$OUT/terms.txt" ] || { echo "no terms.txt" >&2; RC=1; }
exit $RC
