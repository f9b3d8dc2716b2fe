#include "tools/vantrel_standin/fs_state.h"

namespace zelbo::tolm::tools::vantrel_standin {

const FileSystem* FsState::Find(uint32_t fs_id) const {
  auto it = fss_.find(fs_id);
  return it == fss_.end() ? nullptr : &it->second;
}

const FileSystem* FsState::FindByName(const std::string& name) const {
  for (const auto& [id, fs] : fss_) {
    if (fs.record.name() == name) return &fs;
  }
  return nullptr;
}

bool FsState::Apply(const Batch& batch, std::string* why) {
  for (const Delta& d : batch.deltas()) {
    if (!ApplyOne(d, why)) return false;
  }
  return true;
}

bool FsState::ApplyOne(const Delta& d, std::string* why) {
  auto fs_of = [&](uint32_t id) -> FileSystem* {
    auto it = fss_.find(id);
    if (it == fss_.end()) {
      *why = "no file system " + std::to_string(id);
      return nullptr;
    }
    return &it->second;
  };
  switch (d.change_case()) {
    case Delta::kNextClientId:
      next_client_id_ = d.next_client_id();
      return true;
    case Delta::kPutClient:
      clients_[d.put_client().id()] = d.put_client().wwn();
      return true;
    case Delta::kDropClient:
      clients_.erase(d.drop_client());
      for (auto& [id, fs] : fss_) {
        for (auto& [ino, inode] : fs.inodes) inode.holds.erase(d.drop_client());
      }
      return true;
    case Delta::kPutFs: {
      fss_[d.put_fs().fs_id()].record = d.put_fs();
      return true;
    }
    case Delta::kPutEntry: {
      FileSystem* fs = fs_of(d.put_entry().fs_id());
      if (fs == nullptr) return false;
      fs->names[d.put_entry().path()] = Entry{d.put_entry().type(), d.put_entry().i_no()};
      return true;
    }
    case Delta::kDropEntry: {
      FileSystem* fs = fs_of(d.drop_entry().fs_id());
      if (fs == nullptr) return false;
      fs->names.erase(d.drop_entry().path());
      return true;
    }
    case Delta::kPutInode: {
      FileSystem* fs = fs_of(d.put_inode().fs_id());
      if (fs == nullptr) return false;
      fs->inodes[d.put_inode().inode().i_no()].info = d.put_inode().inode();
      return true;
    }
    case Delta::kDropInode: {
      FileSystem* fs = fs_of(d.drop_inode().fs_id());
      if (fs == nullptr) return false;
      fs->inodes.erase(d.drop_inode().inode().i_no());
      return true;
    }
    case Delta::kUnlinkInode: {
      FileSystem* fs = fs_of(d.unlink_inode().fs_id());
      if (fs == nullptr) return false;
      auto it = fs->inodes.find(d.unlink_inode().inode().i_no());
      if (it == fs->inodes.end()) {
        *why = "unlink of inode " + std::to_string(d.unlink_inode().inode().i_no()) + " that does not exist";
        return false;
      }
      it->second.unlinked = true;
      return true;
    }
    case Delta::kPutHold: {
      const HoldRecord& h = d.put_hold();
      FileSystem* fs = fs_of(h.fs_id());
      if (fs == nullptr) return false;
      auto it = fs->inodes.find(h.i_no());
      if (it == fs->inodes.end()) {
        *why = "hold on inode " + std::to_string(h.i_no()) + " that does not exist";
        return false;
      }
      if (h.ro_count() == 0 && !h.rw()) {
        it->second.holds.erase(h.client_id());
      } else {
        it->second.holds[h.client_id()] = Hold{h.ro_count(), h.rw()};
      }
      return true;
    }
    case Delta::CHANGE_NOT_SET:
      break;
  }
  *why = "a record without a change";
  return false;
}

Batch FsState::Snapshot() const {
  Batch b;
  b.add_deltas()->set_next_client_id(next_client_id_);
  for (const auto& [id, wwn] : clients_) {
    auto* c = b.add_deltas()->mutable_put_client();
    c->set_id(id);
    c->set_wwn(wwn);
  }
  for (const auto& [fs_id, fs] : fss_) {
    *b.add_deltas()->mutable_put_fs() = fs.record;
    for (const auto& [path, e] : fs.names) {
      auto* r = b.add_deltas()->mutable_put_entry();
      r->set_fs_id(fs_id);
      r->set_path(path);
      r->set_type(e.type);
      r->set_i_no(e.i_no);
    }
    for (const auto& [ino, inode] : fs.inodes) {
      auto* r = b.add_deltas()->mutable_put_inode();
      r->set_fs_id(fs_id);
      *r->mutable_inode() = inode.info;
      if (inode.unlinked) {
        auto* u = b.add_deltas()->mutable_unlink_inode();
        u->set_fs_id(fs_id);
        u->mutable_inode()->set_i_no(ino);
      }
    }
    for (const auto& [ino, inode] : fs.inodes) {
      for (const auto& [client, hold] : inode.holds) {
        auto* r = b.add_deltas()->mutable_put_hold();
        r->set_fs_id(fs_id);
        r->set_i_no(ino);
        r->set_client_id(client);
        r->set_ro_count(hold.ro_count);
        r->set_rw(hold.rw);
      }
    }
  }
  return b;
}

}  // namespace zelbo::tolm::tools::vantrel_standin
