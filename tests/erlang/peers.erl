%% What the real-node scripts' nodes share.
-module(peers).
-export([wait_connect/2]).

%% Connects to Node, trying N times 100 ms apart; false when it never answered.
wait_connect(_, 0) -> false;
wait_connect(Node, N) ->
    case net_kernel:connect_node(Node) of
        true -> true;
        _ -> timer:sleep(100), wait_connect(Node, N - 1)
    end.
