#!/bin/bash
# Runs the two-node Erlang scenario on loopback and captures it.
#
#   tests/erlang/run_scenario.sh [OUTDIR [FRAGBYTES]]
#
# OUTDIR (default: a new temporary directory) receives
#   capture.pcap     tcpdump capture of epmd and distribution traffic on lo
#   expected.txt     control message lines distpeek -e must print, in order
#   expected.steps   the same lines with a "# step N: name" line before each step
#   a.log, b.log     node output
# FRAGBYTES is the size of the binary in the fragmented message step
# (default 150000: three fragments).
#
# Needs root (tcpdump), erl/erlc/epmd (erlang-base), tcpdump and python3.
# net_ticktime is 8 s so that the capture also holds a few ticks (a tick
# is sent after 2 s without traffic).
# Uses ports 4369 (epmd), DIST_PORT_A (9100) and DIST_PORT_B (9101).
# An epmd already running is used and left running; otherwise one is
# started on 127.0.0.1 and killed at the end.

set -u
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:-$(mktemp -d /tmp/distpeek-scenario.XXXXXX)}
FRAGBYTES=${2:-150000}
PORT_A=${DIST_PORT_A:-9100}
PORT_B=${DIST_PORT_B:-9101}
COOKIE=distpeek
NODE_A=a@127.0.0.1
NODE_B=b@127.0.0.1

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
BUILD=$(mktemp -d /tmp/distpeek-beam.XXXXXX)
PCAP="$OUT/capture.pcap"
rm -f "$PCAP" "$OUT/expected.txt" "$OUT/expected.steps"

. "$HERE/nodes.sh"
TEMP_DIRS+=("$BUILD")

erlc -o "$BUILD" "$HERE/scenario.erl" || exit 1

ensure_epmd -address 127.0.0.1 || exit 1

start_capture "$PCAP" "tcp and (port 4369 or port $PORT_A or port $PORT_B)" "$OUT/tcpdump.log"

start_node() { # NAME PORT RUN-ARGS...
    local name=$1 port=$2; shift 2
    erl -noshell -noinput -name "$name" -setcookie "$COOKIE" -connect_all false \
        -kernel net_ticktime 8 \
        -kernel inet_dist_listen_min "$port" inet_dist_listen_max "$port" \
        -kernel inet_dist_use_interface '{127,0,0,1}' \
        -pa "$BUILD" -run scenario "$@"
}

start_node "$NODE_B" "$PORT_B" b_main >"$OUT/b.log" 2>&1 &
B_PID=$!
sleep 2                                  # b up and registered with epmd
start_node "$NODE_A" "$PORT_A" a_main "$OUT" "$NODE_B" "$FRAGBYTES" >"$OUT/a.log" 2>&1 &
A_PID=$!

RC=0
for _ in $(seq 600); do kill -0 "$A_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$A_PID" 2>/dev/null; then
    echo "node a did not finish" >&2; RC=1
else
    wait "$A_PID" || { echo "node a failed (see $OUT/a.log)" >&2; RC=1; }
fi
A_PID=
for _ in $(seq 100); do kill -0 "$B_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$B_PID" 2>/dev/null; then echo "node b did not stop" >&2; RC=1; else B_PID=; fi
sleep 0.5
stop_capture

if [ $RC -eq 0 ]; then
    # The unlink id is not visible from Erlang: take it from the capture.
    ID=$(python3 "$HERE/wiredump.py" --unlink-id "$PCAP") || RC=1
    if [ -n "$ID" ]; then
        sed -i "s/@UNLINK_ID@/$ID/g" "$OUT/expected.txt" "$OUT/expected.steps"
    else
        echo "no UNLINK_ID found in the capture" >&2; RC=1
    fi
    # The four rpc set-up messages of step 0 cross each other: keep the
    # lines computed by the scenario but in the order they were captured.
    python3 "$HERE/wiredump.py" --setup-order "$PCAP" "$OUT" || RC=1
    # Cross-check: the capture decoded by wiredump.py gives the same lines.
    if python3 "$HERE/wiredump.py" --lines "$PCAP" | cmp -s - "$OUT/expected.txt"; then
        echo "expected.txt matches wiredump.py --lines"
    else
        echo "warning: expected.txt differs from wiredump.py --lines" >&2
    fi
fi
echo "output in $OUT"
exit $RC
