#!/bin/bash
# gen_server calls and erpc calls from one Erlang node to another on loopback, with
# replies that take a known least time, captured with tcpdump.
#
#   tests/erlang/run_calls.sh OUTDIR
#
# OUTDIR receives capture.pcap, calls.txt (the callees, how many calls each and the
# least time each call takes, see calls.erl) and the node logs. Needs root (tcpdump),
# erl/erlc/epmd (erlang-base) and tcpdump. Uses ports 4369 (epmd), CALLS_PORT_A (9610)
# and CALLS_PORT_B (9611). An epmd already running is used and left running; otherwise
# one is started on 127.0.0.1 and killed at the end.
set -u
export ERL_CRASH_DUMP_SECONDS=0
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=$1
PORT_A=${CALLS_PORT_A:-9610}
PORT_B=${CALLS_PORT_B:-9611}
NODE_B=cb@127.0.0.1

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
BUILD=$(mktemp -d /tmp/distpeek-beam.XXXXXX)
rm -f "$OUT/capture.pcap" "$OUT/calls.txt"

. "$HERE/nodes.sh"
TEMP_DIRS+=("$BUILD")

erlc -o "$BUILD" "$HERE/calls.erl" "$HERE/peers.erl" || exit 1
ensure_epmd -address 127.0.0.1 || exit 1

start_capture "$OUT/capture.pcap" "tcp and (port $PORT_A or port $PORT_B)" "$OUT/tcpdump.log"

start_node() { # NAME PORT RUN-ARGS...
    local name=$1 port=$2; shift 2
    erl -noshell -noinput -name "$name" -setcookie distpeek-calls -connect_all false \
        -kernel inet_dist_listen_min "$port" inet_dist_listen_max "$port" \
        -kernel inet_dist_use_interface '{127,0,0,1}' \
        -pa "$BUILD" -run calls "$@"
}

start_node "$NODE_B" "$PORT_B" serve_main >"$OUT/b.log" 2>&1 &
B_PID=$!
for _ in $(seq 50); do epmd -names 2>/dev/null | grep -q '^name cb ' && break; sleep 0.1; done
start_node ca@127.0.0.1 "$PORT_A" call_main "$OUT" "$NODE_B" >"$OUT/a.log" 2>&1 &
A_PID=$!

RC=0
for _ in $(seq 300); do kill -0 "$A_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$A_PID" 2>/dev/null; then echo "node ca did not finish" >&2; RC=1
else wait "$A_PID" || { echo "node ca failed (see $OUT/a.log)" >&2; RC=1; }; fi
A_PID=
for _ in $(seq 100); do kill -0 "$B_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$B_PID" 2>/dev/null; then echo "node cb did not stop" >&2; RC=1; else B_PID=; fi
sleep 1  # tcpdump takes the last packets from the kernel, however loaded the machine
stop_capture
[ -s "$OUT/calls.txt" ] || { echo "no calls.txt" >&2; RC=1; }
exit $RC
