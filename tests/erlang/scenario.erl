%% Scenario for distpeek's extended decoding (-e) tests.
%%
%% Two nodes on loopback: node b runs a small server registered as scen_b,
%% node a runs the scenario below against it and writes, for every step,
%% the control message lines distpeek -e must print for the traffic that
%% step produces.  The lines are computed from the real pids, references
%% and terms: every term is encoded with term_to_binary/2 and the external
%% format bytes are decoded and printed here, so pid/ref/port fields,
%% string-vs-list encoding and map order are exactly what goes on the wire.
%%
%% All output formats live in the "Output formats" section below: one
%% function per control message and one per term kind.
%%
%% Started by run_scenario.sh:
%%   node b:  -run scenario b_main
%%   node a:  -run scenario a_main OUTDIR BNODE FRAGBYTES
%%
%% Values that the emulator does not expose (the id of UNLINK_ID) are
%% written as the placeholder @UNLINK_ID@ and filled in afterwards from the
%% capture by run_scenario.sh.

-module(scenario).
-export([a_main/1, b_main/0, spawned/1]).

-define(PAUSE_MSG, 20).    % ms between two messages of one step
-define(PAUSE_STEP, 300).  % ms between steps

%% ===================================================================
%% Node b
%% ===================================================================

b_main() ->
    spawn(fun() -> register(scen_b, self()), b_loop() end),
    ok.

b_loop() ->
    receive
        {get_pid, From} ->
            From ! {pid, self(), whereis(rex), rex_observer()};
        {victims, From} ->
            Vs = [spawn(fun victim/0) || _ <- [1, 2, 3, 4]],
            From ! list_to_tuple([victims | Vs]);
        {alias_req, Alias} ->
            Alias ! {via_alias, hello};
        stop ->
            init:stop();
        _ ->
            ok
    end,
    b_loop().

%% The process that rpc's rex server monitors and that sends the
%% features_request when a node comes up.
rex_observer() ->
    {monitors, Ms} = process_info(whereis(rex), monitors),
    [Obs] = [P || {process, P} <- Ms, is_pid(P),
                  process_info(P, current_function) =:=
                      {current_function, {rpc, nodes_observer_loop, 1}}],
    Obs.

victim() ->
    receive
        {die, Reason} -> exit(Reason)
    end.

%% Body of the process created by the spawn request (on node b).
spawned(_Arg) ->
    timer:sleep(100).

%% ===================================================================
%% Node a: the scenario
%% ===================================================================

a_main([OutDir, BNode, FragBytes]) ->
    spawn(fun() ->
                  Res = (catch run(OutDir, list_to_atom(BNode),
                                   list_to_integer(FragBytes))),
                  case Res of
                      ok -> erlang:halt(0);
                      _ -> io:format(standard_error, "scenario failed: ~p~n", [Res]),
                           erlang:halt(1)
                  end
          end),
    ok.

run(OutDir, B, FragBytes) ->
    process_flag(trap_exit, true),
    ok = connect(B, 100),
    monitor_node(B, true),
    timer:sleep(1500),                          % let connection set-up traffic settle
    Me = self(),
    Reg = {scen_b, B},

    S1 = step("reg_send of every term kind",
              [begin Reg ! T, pause(), fmt_reg_send(Me, scen_b, T) end
               || T <- terms()]),

    Reg ! {get_pid, Me},
    PidMsg = receive {pid, _, _, _} = PM -> PM after 5000 -> exit(no_pid) end,
    {pid, BPid, RexB, ObsB} = PidMsg,
    S2 = step("get_pid request (reg_send) and reply (send_sender)",
              [fmt_reg_send(Me, scen_b, {get_pid, Me}),
               fmt_send_sender(BPid, Me, PidMsg)]),
    pause_step(),

    S3 = step("send_sender of every term kind",
              [begin BPid ! T, pause(), fmt_send_sender(Me, BPid, T) end
               || T <- terms()]),

    Reg ! {victims, Me},
    VMsg = receive {victims, _, _, _, _} = VM -> VM after 5000 -> exit(no_victims) end,
    {victims, V1, V2, V3, V4} = VMsg,
    S4 = step("victims request and reply",
              [fmt_reg_send(Me, scen_b, {victims, Me}),
               fmt_send_sender(BPid, Me, VMsg)]),
    pause_step(),

    link(V2),
    S5 = step("link", [fmt_link(Me, V2)]),
    pause_step(),

    unlink(V2),
    S6 = step("unlink (UNLINK_ID and its ack)",
              [fmt_unlink_id("@UNLINK_ID@", Me, V2),
               fmt_unlink_id_ack("@UNLINK_ID@", V2, Me)]),
    pause_step(),

    R2 = {shutdown, linked_exit},
    link(V2),
    pause(),
    V2 ! {die, R2},
    receive {'EXIT', V2, R2} -> ok after 5000 -> exit(no_link_exit) end,
    S7 = step("exit propagated through a link",
              [fmt_link(Me, V2),
               fmt_send_sender(Me, V2, {die, R2}),
               fmt_payload_exit(V2, Me, R2)]),
    pause_step(),

    R1 = {bye, "now"},
    exit(V1, R1),
    S8 = step("exit/2 to a remote pid", [fmt_payload_exit2(Me, V1, R1)]),
    pause_step(),

    M3 = monitor(process, V3),
    pause(),
    demonitor(M3),
    S9 = step("monitor and demonitor a pid",
              [fmt_monitor(Me, V3, M3), fmt_demonitor(Me, V3, M3)]),
    pause_step(),

    MN = monitor(process, Reg),
    pause(),
    demonitor(MN),
    S10 = step("monitor and demonitor a registered name",
               [fmt_monitor(Me, scen_b, MN), fmt_demonitor(Me, scen_b, MN)]),
    pause_step(),

    R4 = {monitored_exit, 42},
    M4 = monitor(process, V4),
    pause(),
    V4 ! {die, R4},
    receive {'DOWN', M4, process, V4, R4} -> ok after 5000 -> exit(no_down) end,
    S11 = step("monitor exit (monitored process dies)",
               [fmt_monitor(Me, V4, M4),
                fmt_send_sender(Me, V4, {die, R4}),
                fmt_monitor_p_exit(V4, Me, M4, R4)]),
    pause_step(),

    GL = group_leader(),
    SpArgs = [hello_spawn],
    ReqId = spawn_request(B, ?MODULE, spawned, SpArgs, []),
    SpPid = receive {spawn_reply, ReqId, ok, SP} -> SP after 5000 -> exit(no_spawn) end,
    S12 = step("spawn request and reply",
               [fmt_spawn_request(ReqId, Me, GL, {?MODULE, spawned, length(SpArgs)},
                                  spawn_opts_on_wire([]), SpArgs),
                fmt_spawn_reply(ReqId, Me, 0, SpPid)]),
    timer:sleep(200),                           % spawned process ends on b
    pause_step(),

    Alias = alias(),
    Reg ! {alias_req, Alias},
    receive {via_alias, hello} -> ok after 5000 -> exit(no_alias_msg) end,
    unalias(Alias),
    S13 = step("alias send",
               [fmt_reg_send(Me, scen_b, {alias_req, Alias}),
                fmt_alias_send(BPid, Alias, {via_alias, hello})]),
    pause_step(),

    %% Many messages without a pause: the sending node writes them out in
    %% large chunks, so TCP segments hold several messages and cut others,
    %% length fields included, anywhere.
    Burst = [{burst, I} || I <- lists:seq(1, 600)] ++
        [{burst_kb, I, binary:copy(<<"k">>, 1024)} || I <- lists:seq(1, 300)],
    [Reg ! T || T <- Burst],
    SB = step("burst of small and 1 KB messages without a pause",
              [fmt_reg_send(Me, scen_b, T) || T <- Burst]),
    pause_step(),

    Big = {big, big_binary(FragBytes)},
    BPid ! Big,
    S14 = step("fragmented message", [fmt_send_sender(Me, BPid, Big)]),
    pause_step(),

    timer:sleep(5000),                          % ticks (net_ticktime 8)
    S15 = step("idle: ticks only, no control message", []),

    Reg ! stop,
    S16 = step("stop", [fmt_reg_send(Me, scen_b, stop)]),
    receive {nodedown, B} -> ok after 10000 -> exit(no_nodedown) end,

    S0 = {"connection set-up: rpc feature exchange (order may vary)",
          setup_lines(node(), whereis(rex), rex_observer(), B, RexB, ObsB)},
    Steps = [S0, S1, S2, S3, S4, S5, S6, S7, S8, S9, S10, S11, S12, S13, SB, S14, S15, S16],
    write_expectations(OutDir, Steps),
    ok.

%% On nodeup, the rpc nodes observer of each node asks the other node's rex
%% for its features.  b (the accepting side) sees the connection first;
%% the order of the two replies varies from run to run.
-define(REX_FEATURES, [erpc]).             % what OTP 25's rex answers

setup_lines(A, RexA, ObsA, B, RexB, ObsB) ->
    lists:append([fmt_reg_send(ObsB, rex, {ObsB, features_request}),
                  fmt_reg_send(ObsA, rex, {ObsA, features_request}),
                  fmt_send_sender(RexA, ObsB, {features_reply, A, ?REX_FEATURES}),
                  fmt_send_sender(RexB, ObsA, {features_reply, B, ?REX_FEATURES})]).

%% The option list erlang:spawn_request/5 sends in SPAWN_REQUEST for the
%% options given locally (the reply options stay local).
spawn_opts_on_wire(Opts) ->
    [O || O <- Opts, not is_reply_opt(O)].

is_reply_opt({reply, _}) -> true;
is_reply_opt({reply_tag, _}) -> true;
is_reply_opt(_) -> false.

connect(_B, 0) -> {error, cannot_connect};
connect(B, N) ->
    case net_kernel:connect_node(B) of
        true -> ok;
        _ -> timer:sleep(100), connect(B, N - 1)
    end.

pause() -> timer:sleep(?PAUSE_MSG).
pause_step() -> timer:sleep(?PAUSE_STEP).

step(Name, LineGroups) ->
    timer:sleep(?PAUSE_STEP),
    {Name, lists:append(LineGroups)}.

big_binary(N) ->
    Pattern = <<"0123456789abcdefghijklmnopqrstuvwxyz">>,
    Whole = binary:copy(Pattern, N div byte_size(Pattern) + 1),
    binary:part(Whole, 0, N).

%% The message terms sent in the reg_send and send_sender steps.
terms() ->
    [ok, 'héllo', true,
     0, 42, 255, 256, -1, 100000, -2147483648, 2147483647,
     2147483648, 1 bsl 100, -(1 bsl 200), 1 bsl 2100,
     1.5, 0.1, 1.0e-10, 1.0e20, -2.5, 0.0,
     "abc", "tab\there", "", [1, 2, 200], "héllo", [104, 1000],
     [1, 2, 3], [a, b, 1], [a | b], [1, 2 | 3], [[]],
     {}, {a, b}, {ok, [1, x], {}}, erlang:make_tuple(256, 0),
     #{}, #{a => 1, b => "x"}, #{1 => 2, {k} => [v]},
     <<"hello world">>, <<1, 2, 3, 255>>, <<>>,
     binary:copy(<<"abcd">>, 25), list_to_binary(lists:seq(0, 99)),
     <<1:3>>, <<"ab", 5:4>>,
     self(), spawn(fun() -> ok end), hd(erlang:ports()), lists:last(erlang:ports()),
     make_ref(),
     fun(X) -> X + 1 end, (fun(Y) -> fun() -> Y end end)(7),
     fun lists:map/2,
     %% dist itself never compresses; this is just a binary holding a
     %% compressed external term
     term_to_binary(lists:duplicate(100, $a), [compressed]),
     {nested, [#{k => {<<"v">>, 1.5}}], self()}].

write_expectations(OutDir, Steps) ->
    Annot = [[io_lib:format("# step ~b: ~s~n", [N, Name]),
              [[L, $\n] || L <- Lines]]
             || {N, {Name, Lines}} <- lists:zip(lists:seq(0, length(Steps) - 1), Steps)],
    Plain = [[[L, $\n] || L <- Lines] || {_, Lines} <- Steps],
    ok = file:write_file(filename:join(OutDir, "expected.steps"), Annot),
    ok = file:write_file(filename:join(OutDir, "expected.txt"), Plain).

%% ===================================================================
%% Output formats: control messages
%% Each returns a list of lines (iolists without newline).
%% ===================================================================

fmt_msg(T) -> ["  ", t(T)].

fmt_reg_send(From, ToName, Msg) ->
    [["  REG_SEND from: ", t(From), " to: ", t(ToName)], fmt_msg(Msg)].

fmt_send_sender(From, To, Msg) ->
    [["  SEND_SENDER from: ", t(From), " to: ", t(To)], fmt_msg(Msg)].

fmt_link(From, To) ->
    [["  LINK from: ", t(From), " to: ", t(To)]].

fmt_unlink_id(Id, From, To) ->
    [["  UNLINK_ID id: ", Id, " from: ", t(From), " to: ", t(To)]].

fmt_unlink_id_ack(Id, From, To) ->
    [["  UNLINK_ID_ACK id: ", Id, " from: ", t(From), " to: ", t(To)]].

fmt_reason(R) -> ["  reason: ", t(R)].

fmt_payload_exit(From, To, Reason) ->
    [["  PAYLOAD_EXIT from: ", t(From), " to: ", t(To)], fmt_reason(Reason)].

fmt_payload_exit2(From, To, Reason) ->
    [["  PAYLOAD_EXIT2 from: ", t(From), " to: ", t(To)], fmt_reason(Reason)].

fmt_ref_line(Ref) -> ["   ref: ", t(Ref)].

fmt_monitor(From, To, Ref) ->
    [["  MONITOR from: ", t(From), " to: ", t(To)], fmt_ref_line(Ref)].

fmt_demonitor(From, To, Ref) ->
    [["  DEMONITOR from: ", t(From), " to: ", t(To)], fmt_ref_line(Ref)].

fmt_monitor_p_exit(From, To, Ref, Reason) ->
    [["  PAYLOAD_MONITOR_P_EXIT from: ", t(From), " to: ", t(To)],
     fmt_ref_line(Ref), fmt_reason(Reason)].

fmt_spawn_request(ReqId, From, GL, {M, F, A}, Opts, Args) ->
    [["  SPAWN_REQUEST req: ", t(ReqId), " from: ", t(From), " gl: ", t(GL),
      " mfa: ", t(M), ":", t(F), "/", t(A), " opts: ", t(Opts)],
     ["  args: ", t(Args)]].

fmt_spawn_reply(ReqId, To, Flags, Result) ->
    [["  SPAWN_REPLY req: ", t(ReqId), " to: ", t(To), " flags: ", t(Flags),
      " result: ", t(Result)]].

fmt_alias_send(From, Alias, Msg) ->
    [["  ALIAS_SEND from: ", t(From), " alias: ", t(Alias)], fmt_msg(Msg)].

%% ===================================================================
%% Output formats: terms
%% t/1 encodes the term and prints it from the external format bytes.
%% minor_version 2 gives UTF-8 atoms, as the dist encoder does.
%% ===================================================================

t(T) ->
    <<131, Ext/binary>> = term_to_binary(T, [{minor_version, 2}]),
    {Text, <<>>} = dec(Ext),
    Text.

dec(<<97, I, R/binary>>) -> {fmt_int(I), R};                       % SMALL_INTEGER_EXT
dec(<<98, I:32/signed, R/binary>>) -> {fmt_int(I), R};             % INTEGER_EXT
dec(<<110, N, S, D:N/binary, R/binary>>) -> {fmt_int(big(S, D)), R};     % SMALL_BIG_EXT
dec(<<111, N:32, S, D:N/binary, R/binary>>) -> {fmt_int(big(S, D)), R};  % LARGE_BIG_EXT
dec(<<70, F:64/float, R/binary>>) -> {fmt_float(F), R};            % NEW_FLOAT_EXT
dec(<<Tag, _/binary>> = B) when Tag =:= 118; Tag =:= 119; Tag =:= 100; Tag =:= 115 ->
    {A, R} = atom_text(B), {fmt_atom(A), R};
dec(<<106, R/binary>>) -> {fmt_list([]), R};                       % NIL_EXT
dec(<<107, L:16, S:L/binary, R/binary>>) -> {fmt_string(S), R};    % STRING_EXT
dec(<<108, N:32, R0/binary>>) ->                                   % LIST_EXT
    {Elems, R1} = dec_n(N, R0),
    case R1 of
        <<106, R2/binary>> -> {fmt_list(Elems), R2};
        _ -> {Tail, R2} = dec(R1), {fmt_improper(Elems, Tail), R2}
    end;
dec(<<104, N, R0/binary>>) ->                                      % SMALL_TUPLE_EXT
    {Elems, R1} = dec_n(N, R0), {fmt_tuple(Elems), R1};
dec(<<105, N:32, R0/binary>>) ->                                   % LARGE_TUPLE_EXT
    {Elems, R1} = dec_n(N, R0), {fmt_tuple(Elems), R1};
dec(<<116, N:32, R0/binary>>) ->                                   % MAP_EXT
    {KVs, R1} = dec_n(2 * N, R0), {fmt_map(pairs(KVs)), R1};
dec(<<109, L:32, B:L/binary, R/binary>>) -> {fmt_binary(B), R};    % BINARY_EXT
dec(<<77, L:32, Bits, B:L/binary, R/binary>>) -> {fmt_bits(B, Bits), R}; % BIT_BINARY_EXT
dec(<<88, R0/binary>>) ->                                          % NEW_PID_EXT
    {Node, <<Id:32, Ser:32, Cr:32, R1/binary>>} = atom_text(R0),
    {fmt_pid(Node, Id, Ser, Cr), R1};
dec(<<89, R0/binary>>) ->                                          % NEW_PORT_EXT
    {Node, <<Id:32, Cr:32, R1/binary>>} = atom_text(R0),
    {fmt_port(Node, Id, Cr), R1};
dec(<<120, R0/binary>>) ->                                         % V4_PORT_EXT
    {Node, <<Id:64, Cr:32, R1/binary>>} = atom_text(R0),
    {fmt_port(Node, Id, Cr), R1};
dec(<<90, Len:16, R0/binary>>) ->                                  % NEWER_REFERENCE_EXT
    {Node, <<Cr:32, R1/binary>>} = atom_text(R0),
    <<Ws:(4 * Len)/binary, R2/binary>> = R1,
    {fmt_ref(Node, [W || <<W:32>> <= Ws], Cr), R2};
dec(<<113, R0/binary>>) ->                                         % EXPORT_EXT
    {M, R1} = dec(R0), {F, R2} = dec(R1), {A, R3} = dec(R2),
    {fmt_export(M, F, A), R3};
dec(<<112, Size:32, R0/binary>>) ->                                % NEW_FUN_EXT
    <<_Arity, _Uniq:16/binary, _Index:32, NumFree:32, R1/binary>> = R0,
    {M, R2} = atom_text(R1), {OldIndex, R3} = dec(R2), {OldUniq, R4} = dec(R3),
    {_Pid, R5} = dec(R4), {_Free, R6} = dec_n(NumFree, R5),
    Size = 4 + byte_size(R0) - byte_size(R6),    % Size counts itself
    {fmt_local_fun(M, OldIndex, OldUniq), R6}.

%% The UTF-8 text of an atom, as node names and fun modules are shown.
atom_text(<<118, L:16, A:L/binary, R/binary>>) -> {A, R};          % ATOM_UTF8_EXT
atom_text(<<119, L, A:L/binary, R/binary>>) -> {A, R};             % SMALL_ATOM_UTF8_EXT
atom_text(<<100, L:16, A:L/binary, R/binary>>) -> {latin1_to_utf8(A), R}; % ATOM_EXT
atom_text(<<115, L, A:L/binary, R/binary>>) -> {latin1_to_utf8(A), R}.    % SMALL_ATOM_EXT

dec_n(0, R) -> {[], R};
dec_n(N, R0) ->
    {E, R1} = dec(R0),
    {Es, R2} = dec_n(N - 1, R1),
    {[E | Es], R2}.

big(Sign, Digits) ->
    V = binary:decode_unsigned(Digits, little),
    case Sign of 0 -> V; 1 -> -V end.

pairs([K, V | T]) -> [{K, V} | pairs(T)];
pairs([]) -> [].

latin1_to_utf8(B) -> unicode:characters_to_binary(B, latin1, utf8).

join(Elems) -> lists:join(", ", Elems).

fmt_int(I) -> integer_to_list(I).

fmt_float(F) -> io_lib:format("~p", [F]).

%% Atoms, strings and binaries as Erlang writes them (io_lib's quoting and
%% escapes, ~tp's choice of text or numbers), as UTF-8.
fmt_atom(Utf8) -> utf8(io_lib:write_atom(binary_to_atom(Utf8, utf8))).

utf8(Chars) -> unicode:characters_to_binary(Chars).

fmt_list(Elems) -> ["[", join(Elems), "]"].

fmt_improper(Elems, Tail) -> ["[", join(Elems), " | ", Tail, "]"].

%% STRING_EXT: quoted when every byte is a printable Latin-1 character,
%% else as a list of integers.
fmt_string(S) ->
    L = binary_to_list(S),
    case io_lib:printable_latin1_list(L) of
        true -> utf8(io_lib:write_string(L));
        false -> fmt_list([integer_to_list(C) || C <- L])
    end.

fmt_tuple(Elems) -> ["{", join(Elems), "}"].

fmt_map(Pairs) -> ["#{", join([[K, " => ", V] || {K, V} <- Pairs]), "}"].

-define(BIN_SHOWN, 64).

%% Text when the binary is UTF-8 of printable characters (with "/utf8"
%% unless it is all ASCII) or else printable Latin-1; numbers otherwise.
%% Only the first 64 bytes are shown, cut between characters, then "...".
fmt_binary(<<>>) -> "<<>>";
fmt_binary(B) ->
    Utf8 = case unicode:characters_to_list(B) of
               Cs when is_list(Cs) -> io_lib:printable_unicode_list(Cs);
               _ -> false
           end,
    Latin1 = io_lib:printable_latin1_list(binary_to_list(B)),
    Shown = shown(B, Utf8),
    More = case byte_size(Shown) < byte_size(B) of true -> "..."; false -> "" end,
    if
        Utf8 ->
            Suffix = case length(unicode:characters_to_list(B)) < byte_size(B) of
                         true -> "/utf8"; false -> "" end,
            ["<<", utf8(io_lib:write_string(unicode:characters_to_list(Shown))), Suffix, More, ">>"];
        Latin1 -> ["<<", utf8(io_lib:write_string(binary_to_list(Shown))), More, ">>"];
        true -> ["<<", lists:join(",", [integer_to_list(C) || <<C>> <= Shown]), More, ">>"]
    end.

shown(B, _) when byte_size(B) =< ?BIN_SHOWN -> B;
shown(B, false) -> binary:part(B, 0, ?BIN_SHOWN);
shown(B, true) -> utf8_prefix(B, ?BIN_SHOWN).

utf8_prefix(B, N) ->
    case unicode:characters_to_list(binary:part(B, 0, N)) of
        Cs when is_list(Cs) -> binary:part(B, 0, N);
        _ -> utf8_prefix(B, N - 1)
    end.

%% Bit binary: bytes as numbers, the last one as Value:Bits.
fmt_bits(B, Bits) ->
    Full = binary:part(B, 0, byte_size(B) - 1),
    <<Last>> = binary:part(B, byte_size(B) - 1, 1),
    LastText = [integer_to_list(Last bsr (8 - Bits)), ":", integer_to_list(Bits)],
    ["<<", lists:join(",", [integer_to_list(C) || <<C>> <= Full] ++ [LastText]), ">>"].

fmt_pid(Node, Id, Ser, Cr) ->
    ["#Pid<", Node, ".", fmt_int(Id), ".", fmt_int(Ser), ".", fmt_int(Cr), ">"].

fmt_port(Node, Id, Cr) ->
    ["#Port<", Node, ".", fmt_int(Id), ".", fmt_int(Cr), ">"].

fmt_ref(Node, Words, Cr) ->
    ["#Ref<", Node, [[".", fmt_int(W)] || W <- Words], ".", fmt_int(Cr), ">"].

fmt_export(M, F, A) -> ["fun ", M, ":", F, "/", A].

fmt_local_fun(M, OldIndex, OldUniq) -> ["#Fun<", M, ".", OldIndex, ".", OldUniq, ">"].
