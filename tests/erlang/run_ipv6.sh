#!/bin/bash
# Two nodes on ::1 with IPv6 distribution (-proto_dist inet6_tcp): node a6 sends
# {hello, Pid} to the process registered as sink on node b6, which answers {ok, Node}.
#
#   tests/erlang/run_ipv6.sh OUTDIR
#
# OUTDIR receives expected.txt: the control message lines distpeek -e must print for the
# two messages, computed by node a6 from the pids as they go on the wire. Uses ports
# 9501 (a6) and 9502 (b6); an epmd already running is used, else one is started (on
# every address, ::1 included) and killed at the end.
set -u
export ERL_CRASH_DUMP_SECONDS=0   # a failing node leaves no dump behind
OUT=$1
mkdir -p "$OUT"
. "$(cd "$(dirname "$0")" && pwd)/nodes.sh"
ensure_epmd || exit 1   # on every address, ::1 included
# "#Pid<node.id.serial.creation>" from the pid's external format (NEW_PID_EXT).
PIDTEXT='PidText = fun(P) -> <<131, 88, AtomTag, Rest/binary>> = term_to_binary(P),
    {Node, <<Id:32, Serial:32, Cr:32>>} = case AtomTag of
        T1 when T1 =:= 119; T1 =:= 115 -> <<L, N:L/binary, T/binary>> = Rest, {N, T};
        T2 when T2 =:= 118; T2 =:= 100 -> <<L:16, N:L/binary, T/binary>> = Rest, {N, T} end,
    io_lib:format("#Pid<~s.~b.~b.~b>", [Node, Id, Serial, Cr]) end'
erl -noshell -noinput -proto_dist inet6_tcp -name 'b6@::1' -setcookie distpeek6 \
    -kernel inet_dist_listen_min 9502 inet_dist_listen_max 9502 \
    -eval "$PIDTEXT, register(sink, self()),
           receive {hello, P} -> P ! {ok, node()} after 20000 -> ok end,
           timer:sleep(1000), init:stop()." > "$OUT/b6.log" 2>&1 &
B_PID=$!
for _ in $(seq 50); do epmd -names 2>/dev/null | grep -q '^name b6 ' && break; sleep 0.1; done
erl -noshell -noinput -proto_dist inet6_tcp -name 'a6@::1' -setcookie distpeek6 \
    -kernel inet_dist_listen_min 9501 inet_dist_listen_max 9501 \
    -eval "$PIDTEXT, B = 'b6@::1', pong = net_adm:ping(B), timer:sleep(500),
           {sink, B} ! {hello, self()},
           receive {ok, B} -> ok after 5000 -> halt(1) end,
           {ok, F} = file:open(\"$OUT/expected.txt\", [write]),
           Me = PidText(self()),
           io:format(F, \"  REG_SEND from: ~s to: sink~n  {hello, ~s}~n\", [Me, Me]),
           file:close(F), timer:sleep(500), init:stop()." > "$OUT/a6.log" 2>&1 || exit 1
wait "$B_PID"
B_PID=
