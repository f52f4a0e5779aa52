#pragma once
// How often a synchronous server stream that is waiting for something to
// send asks whether its client went away: gRPC's sync API cannot tell it,
// and each question is a poll of the call's completion queue. Whatever the
// stream waits for wakes it at once; only a client that leaves is noticed
// this late, and the server's stop releases every such stream first.
#include <chrono>

namespace kv::sdk::grpcplugin {

inline constexpr std::chrono::milliseconds kStreamCancelCheckInterval{1000};

}  // namespace kv::sdk::grpcplugin
