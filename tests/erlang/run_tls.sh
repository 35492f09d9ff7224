#!/bin/bash
# One connection of TLS distribution (-proto_dist inet_tls) between two Erlang
# nodes on loopback, captured.
#
#   tests/erlang/run_tls.sh OUTDIR
#
# OUTDIR receives capture.pcap (tcpdump of the two nodes' distribution
# ports) and the node logs. Needs root (tcpdump), erl/epmd (erlang-base),
# erlang-ssl, openssl (a self-signed certificate) and tcpdump. Uses ports
# 4369 (epmd), TLS_PORT_A (9402) and TLS_PORT_B (9403). An epmd already
# running is used and left running; otherwise one is started on 127.0.0.1
# and killed at the end.

set -u
OUT=$1
PORT_A=${TLS_PORT_A:-9402}
PORT_B=${TLS_PORT_B:-9403}
NODE_B=tlsb@127.0.0.1

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
CERTS=$(mktemp -d /tmp/distpeek-tls.XXXXXX)
rm -f "$OUT/capture.pcap"

. "$(cd "$(dirname "$0")" && pwd)/nodes.sh"
TEMP_DIRS+=("$CERTS")

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=distpeek \
    -keyout "$CERTS/key.pem" -out "$CERTS/cert.pem" >"$OUT/openssl.log" 2>&1 || exit 1
cat >"$CERTS/dist.conf" <<CONF
[{server, [{certfile, "$CERTS/cert.pem"}, {keyfile, "$CERTS/key.pem"}, {verify, verify_none}]},
 {client, [{verify, verify_none}]}].
CONF

ensure_epmd -address 127.0.0.1 || exit 1

start_capture "$OUT/capture.pcap" "tcp and (port $PORT_A or port $PORT_B)" "$OUT/tcpdump.log"

start_node() { # NAME PORT EVAL
    erl -noshell -noinput -name "$1" -setcookie distpeek-tls -connect_all false \
        -proto_dist inet_tls -ssl_dist_optfile "$CERTS/dist.conf" \
        -kernel inet_dist_listen_min "$2" inet_dist_listen_max "$2" \
        -kernel inet_dist_use_interface '{127,0,0,1}' -eval "$3"
}

start_node "$NODE_B" "$PORT_B" \
    'register(sink, self()), receive stop -> erlang:halt(0) after 30000 -> erlang:halt(1) end.' \
    >"$OUT/b.log" 2>&1 &
B_PID=$!
sleep 2
start_node tlsa@127.0.0.1 "$PORT_A" \
    "pong = net_adm:ping('$NODE_B'), {sink, '$NODE_B'} ! hello, {sink, '$NODE_B'} ! stop, timer:sleep(500), erlang:halt(0)." \
    >"$OUT/a.log" 2>&1 &
A_PID=$!

RC=0
for _ in $(seq 300); do kill -0 "$A_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$A_PID" 2>/dev/null; then echo "node tlsa did not finish" >&2; RC=1
else wait "$A_PID" || { echo "node tlsa failed (see $OUT/a.log)" >&2; RC=1; }; fi
A_PID=
for _ in $(seq 100); do kill -0 "$B_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$B_PID" 2>/dev/null; then echo "node tlsb did not stop" >&2; RC=1; else B_PID=; fi
sleep 0.5
stop_capture
exit $RC
