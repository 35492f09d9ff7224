%% Calls across two nodes whose replies take a known least time: gen_server calls to a
%% registered server that sleeps before it answers, and erpc calls of a function that
%% sleeps. The caller writes OUTDIR/calls.txt: one line "Callee Count MinMs" per
%% callee, in the order of the latency table (most calls first, then by name).
-module(calls).
-behaviour(gen_server).
-export([serve_main/0, call_main/1, slow/1]).
-export([init/1, handle_call/3, handle_cast/2]).

-define(GEN_CALLS, 6).
-define(GEN_SLEEP, 20).
-define(ERPC_CALLS, 3).
-define(ERPC_SLEEP, 30).

serve_main() ->
    register(calls_main, self()),
    {ok, _} = gen_server:start({local, lat_srv}, ?MODULE, [], []),
    receive stop -> erlang:halt(0) after 60000 -> erlang:halt(1) end.

init([]) -> {ok, nostate}.
handle_call({sleep, Ms}, _From, S) -> timer:sleep(Ms), {reply, {slept, Ms}, S}.
handle_cast(_, S) -> {noreply, S}.

slow(Ms) -> timer:sleep(Ms), {slow, Ms}.

call_main([Out, Peer]) ->
    Node = list_to_atom(Peer),
    true = peers:wait_connect(Node, 50),
    timer:sleep(300),
    [{slept, ?GEN_SLEEP} = gen_server:call({lat_srv, Node}, {sleep, ?GEN_SLEEP}) || _ <- lists:seq(1, ?GEN_CALLS)],
    [{slow, ?ERPC_SLEEP} = erpc:call(Node, ?MODULE, slow, [?ERPC_SLEEP]) || _ <- lists:seq(1, ?ERPC_CALLS)],
    Lines = io_lib:format("lat_srv ~b ~b~ncalls:slow ~b ~b~n", [?GEN_CALLS, ?GEN_SLEEP, ?ERPC_CALLS, ?ERPC_SLEEP]),
    ok = file:write_file(filename:join(Out, "calls.txt"), Lines),
    {calls_main, Node} ! stop,
    timer:sleep(500),
    erlang:halt(0).

