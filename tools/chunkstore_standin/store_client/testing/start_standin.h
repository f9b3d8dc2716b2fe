// The chunk store client's tests' stand-in chunk store on loopback.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/chunkstore_standin/standin_chunk_store.h"

namespace zelbo::tolm::store::cc::test {

// A stand-in chunk store on free loopback ports that keeps its lines to
// itself; `followers` more master endpoints answer as followers.
inline std::unique_ptr<tools::chunkstore::StandinChunkStore> StartStandin(uint32_t followers = 0) {
  tools::chunkstore::StandinOptions o;
  o.listen = "127.0.0.1:0";
  o.servers = 3;
  o.followers = followers;
  o.log = [](std::string_view) {};
  auto store = std::make_unique<tools::chunkstore::StandinChunkStore>(std::move(o));
  const std::string why = store->Start();
  EXPECT_EQ(why, "");
  return store;
}

}  // namespace zelbo::tolm::store::cc::test
