// A client's first steps against an fs master, in miniature: what the probe
// mode of vantrel_standin runs.
#pragma once

#include <chrono>
#include <string>

#include "master_client.pb.h"
#include "vantrel_type.pb.h"

namespace zelbo::tolm::tools::vantrel_standin {

struct ProbeOptions {
  std::string master;   // "ip:port"
  std::string fs_name;  // the file system looked up
  std::chrono::milliseconds timeout{5000};
  // Mutual TLS with the master when all three are given.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_ca;
};

// Looks the file system up by name, then fetches its map (only after a
// lookup answered 0; *map_asked tells). "" when both calls came back with
// r = 0, else what failed; the replies received are in *info and *map.
std::string RunProbe(const ProbeOptions& options, ::vantrel::GetFSInfoResponse* info, ::vantrel::GetFsMapResponse* map,
                     bool* map_asked);

}  // namespace zelbo::tolm::tools::vantrel_standin
