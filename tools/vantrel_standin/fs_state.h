// The stand-in's whole state as values: client ids, file systems with their
// versions, namespaces and inodes, and the opens of each inode. Changes come
// only as batches of whole-value records (vantrel_standin_journal.proto), the
// same batches the journal keeps, so a replayed journal rebuilds exactly
// what was served. Not thread-safe: the owner locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "mds_client.pb.h"
#include "tools/vantrel_standin/records.h"
#include "vantrel_type.pb.h"

namespace zelbo::tolm::tools::vantrel_standin {

struct Entry {
  ::vantrel::FSMetaType type = ::vantrel::FILE;
  uint64_t i_no = 0;  // files only
};

struct Hold {
  uint32_t ro_count = 0;
  bool rw = false;
};

struct Inode {
  ::vantrel::MetaInodeInfo info;
  std::map<uint32_t, Hold> holds;  // by client id
  // Deleted: no name leads to it; its chunks are freed once nobody holds it.
  bool unlinked = false;
};

struct FileSystem {
  FsRecord record;
  // Full paths, compared byte by byte; the root (the file system's name)
  // is an entry of its own.
  std::map<std::string, Entry> names;
  std::map<uint64_t, Inode> inodes;
};

class FsState {
 public:
  // Applies every delta of the batch in order. False (and the reason) when
  // one does not fit the state; the deltas before it stay applied, so a
  // caller applies only batches it planned against this state.
  bool Apply(const Batch& batch, std::string* why);
  // One batch that rebuilds this state from an empty one; two states are
  // the same when their snapshots are.
  Batch Snapshot() const;

  uint32_t next_client_id() const { return next_client_id_; }
  const std::map<uint32_t, std::string>& clients() const { return clients_; }
  const std::map<uint32_t, FileSystem>& file_systems() const { return fss_; }
  const FileSystem* Find(uint32_t fs_id) const;
  const FileSystem* FindByName(const std::string& name) const;

 private:
  bool ApplyOne(const Delta& d, std::string* why);

  uint32_t next_client_id_ = 0;
  std::map<uint32_t, std::string> clients_;  // id -> wwn
  std::map<uint32_t, FileSystem> fss_;
};

}  // namespace zelbo::tolm::tools::vantrel_standin
