// The broadcast channel of JSON values that host and dashboard streams listen
// on, and the pruning every map of per-id channels shares.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "base/src/async/broadcast.hpp"

namespace korvend::daemon {

using JsonBroadcast = Broadcast<nlohmann::json>;

// Drops the entries of a map of channels (id -> Broadcast) that nobody
// receives from any more; returns their ids.
template <class Channels>
std::vector<typename Channels::key_type> prune_idle_channels(Channels& channels) {
  std::vector<typename Channels::key_type> dropped;
  std::erase_if(channels, [&dropped](const auto& entry) {
    if (entry.second.receiver_count() != 0) return false;
    dropped.push_back(entry.first);
    return true;
  });
  return dropped;
}

}  // namespace korvend::daemon
