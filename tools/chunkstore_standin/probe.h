// The probe mode of chunkstore_standin: one Ask, as the chunk store client
// sends it when it looks for the leading master.
#pragma once

#include <chrono>
#include <string>

#include "chunk_master.pb.h"

namespace zelbo::tolm::tools::chunkstore {

// Asks the master at "ip:port". "" with the reply in *reply, else what failed.
std::string RunProbe(const std::string& master, std::chrono::milliseconds timeout,
                     ::store::AskChunkMasterResponse* reply);

// Sends one admin command to the stand-in's admin service at "ip:port" (a
// loopback address). "" with its message in *message, else why it failed.
std::string RunAdmin(const std::string& admin, const std::string& command, std::chrono::milliseconds timeout,
                     std::string* message);

}  // namespace zelbo::tolm::tools::chunkstore
