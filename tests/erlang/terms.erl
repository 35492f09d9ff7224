%% Seeded random terms of every kind that distpeek prints as Erlang does, sent
%% from one node to a registered process of another. The sender writes its own
%% ~tp text of each term (one line, UTF-8) to OUTDIR/terms.txt, in order.
%% Pids, references, ports and local funs are left out: their text is not
%% the one on the wire.
-module(terms).
-export([sink_main/0, send_main/1]).

-define(COUNT, 400).

sink_main() ->
    register(sink, self()),
    sink_loop().

sink_loop() ->
    receive
        stop -> erlang:halt(0);
        _ -> sink_loop()
    end.

send_main([Out, Peer, Seed]) ->
    Node = list_to_atom(Peer),
    true = peers:wait_connect(Node, 50),
    rand:seed(exsss, {list_to_integer(Seed), 17, 29}),
    Terms = [gen(3) || _ <- lists:seq(1, ?COUNT)],
    Lines = [[io_lib:format("~100000000tp", [T]), $\n] || T <- Terms],
    ok = file:write_file(filename:join(Out, "terms.txt"), unicode:characters_to_binary(Lines)),
    lists:foreach(fun(T) -> {sink, Node} ! T, timer:sleep(2) end, Terms),
    {sink, Node} ! stop,
    timer:sleep(500),
    erlang:halt(0).

pick(L) -> lists:nth(rand:uniform(length(L)), L).

gen(0) -> leaf();
gen(D) ->
    case rand:uniform(10) of
        N when N =< 5 -> leaf();
        6 -> list_to_tuple(gen_n(D));
        7 -> no_unicode_text(gen_n(D));
        8 -> maps:from_list([{gen(D - 1), gen(D - 1)} || _ <- lists:seq(1, rand:uniform(4) - 1)]);
        9 -> improper(D);
        10 -> pick([list_to_tuple([leaf() || _ <- lists:seq(1, 300)]), [gen(D - 1)], {gen(D - 1)}])
    end.

gen_n(D) -> [gen(D - 1) || _ <- lists:seq(1, rand:uniform(5) - 1)].

improper(D) ->
    case gen_n(D) of
        [] -> [gen(D - 1) | leaf_not_list()];
        L -> L ++ leaf_not_list()
    end.

leaf_not_list() ->
    case leaf() of
        L when is_list(L) -> atom();
        T -> T
    end.

%% A list of integers that is printable beyond Latin-1 prints as text in
%% Erlang but is a list of integers on the wire: it is made a tuple.
no_unicode_text(L) ->
    case io_lib:printable_unicode_list(L) andalso lists:any(fun(C) -> C > 255 end, L) of
        true -> list_to_tuple(L);
        false -> L
    end.

leaf() ->
    case rand:uniform(9) of
        1 -> atom();
        2 -> integer();
        3 -> float();
        4 -> string();
        5 -> binary();
        6 -> bits();
        7 -> pick([fun lists:map/2, fun erlang:'++'/2, erlang:make_fun('Elixir.A', 'b c', 1)]);
        8 -> atom();
        9 -> pick([[], {}, #{}, <<>>, ""])
    end.

integer() ->
    pick([rand:uniform(256) - 1, rand:uniform(1 bsl 31) - (1 bsl 30),
          -rand:uniform(1 bsl 64), rand:uniform(1 bsl 200), -(1 bsl 27), 1 bsl 27]).

float() ->
    pick([rand:uniform() * 1000, -rand:uniform() * 1.0e-10, rand:uniform() * 1.0e300,
          float(rand:uniform(1000)), 0.0, 1.0e15, 0.1, 123456789.0]).

%% Characters: ASCII letters and marks, quotes, backslashes, controls, DEL, C1
%% controls, Latin-1 letters, and beyond Latin-1.
char() ->
    pick([rand:uniform(26) + $a - 1, rand:uniform(26) + $A - 1, rand:uniform(10) + $0 - 1,
          $_, $@, $., $\s, $', $", $\\, $$, $\n, $\t, $\e, 127, 1, 133,
          rand:uniform(96) + 159, $é, $ß, $Æ, 16#20AC, 16#65E5, 16#1F600]).

chars(Max) -> [char() || _ <- lists:seq(1, rand:uniform(Max + 1) - 1)].

atom() ->
    case rand:uniform(6) of
        1 -> pick(['', '$gen_cast', 'EXIT', 'Elixir.Foo', ok, 'a b', 'it\'s', 'receive', 'after',
                   andy, 'hé', 'ærø', 'Ærø', '日本', 'a@h', 'x_Y9@z']);
        2 -> list_to_atom(lists:duplicate(255, pick([$é, 16#65E5, $q])));
        _ -> list_to_atom([pick([$a, $b, $z, $ß]) | [C || C <- chars(12)]])
    end.

string() ->
    case rand:uniform(3) of
        1 -> [C || C <- chars(20), C =< 255];            % STRING_EXT
        2 -> [rand:uniform(26) + $a - 1 || _ <- lists:seq(1, rand:uniform(10))];
        3 -> no_unicode_text(chars(10))
    end.

binary() ->
    case rand:uniform(4) of
        1 -> utf8_upto(chars(30), 64);
        2 -> list_to_binary([C || C <- chars(40), C =< 255]);
        3 -> << <<(rand:uniform(256) - 1)>> || _ <- lists:seq(1, rand:uniform(64))>>;
        4 -> list_to_binary([rand:uniform(95) + 31 || _ <- lists:seq(1, rand:uniform(64))])
    end.

%% Binaries are kept to the 64 bytes distpeek shows of them.
utf8_upto(Chars, Max) ->
    B = unicode:characters_to_binary(Chars),
    case byte_size(B) > Max of
        true -> utf8_upto(lists:droplast(Chars), Max);
        false -> B
    end.

bits() ->
    N = rand:uniform(7),
    B = binary:part(binary(), 0, 0),
    <<B/binary, (rand:uniform(200)):8, (rand:uniform(1 bsl N) - 1):N>>.
