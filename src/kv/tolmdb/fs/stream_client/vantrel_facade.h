// The stream file system backend's client: store::fc::VantrelClient behind
// kv::db::VantrelClientOps. A library of its own: it brings the real chunk
// store client, so only the server program and the tests that run against
// the stand-ins link it. They call RegisterVantrelFacade once at start,
// before the file-system pool's GlobalInit; without it db_fs_type 0 fails
// to start with -12534.
#pragma once

#include <memory>
#include <string>

#include "kv/tolmdb/fs/vantrel.h"

namespace zelbo::tolm::kv::db {

// The facade: one stream client.
std::unique_ptr<VantrelClientOps> MakeVantrelFacadeOps();

// The client library's process-wide start with the given configuration
// file (the facade's global_init).
int GlobalInitVantrelClientLibrary(const std::string& config_file);

// Registers the facade and the client library's process-wide start with the
// backend (kv::db::SetVantrelFacade).
void RegisterVantrelFacade();

}  // namespace zelbo::tolm::kv::db
