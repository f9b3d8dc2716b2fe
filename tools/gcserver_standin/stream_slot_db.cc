/*
 * Fetches one region's records from a slot database by running this same program as a child
 * process and reading framed records from a pipe. In the parent, ReadRegionOverStream starts the
 * child, collects its answer and its messages until both pipes end, and hands the answer to
 * ParseRecordFrames. In the child, RunSlotDbHelper sets up the read-only client and lets
 * ScanSlotDb pass each record to a buffer that is flushed to descriptor 3. The end frame with its
 * record count ties the two sides together: an answer without it, or with another count, is
 * refused as a whole.
 */
#include "tools/gcserver_standin/stream_slot_db.h"

#include <fcntl.h>
#include <poll.h>
#include <rocksdb/db.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <iostream>
#include <thread>
#include <utility>

#include "config/configs.h"
#include "kv/tolmdb/db/db.h"
#include "kv/tolmdb/env/env_files.h"
#include "kv/tolmdb/fs/fs.h"
#include "kv/tolmdb/fs/stream_client/vantrel_facade.h"
#include "kv/tolmdb/fs/vantrel.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tools/gcserver_standin/slot_records.h"

namespace zelbo::tolm::tools::gcserver {

namespace {

using Clock = std::chrono::steady_clock;
namespace kdb = kv::db;

// Stands where a key length would stand, so a record can never have a key of this length; the
// parser refuses the mark as a field length for the same reason.
constexpr uint32_t kEndMark = 0xffffffffu;
// With the 200 ms pause between attempts, a slot that never opens costs 4 x 200 = 800 ms of
// waiting on top of the attempts themselves.
constexpr int kOpenAttempts = 5;
// The helper writes its answer here.
constexpr int kAnswerFd = 3;

// Host names, IPv4 and bracketed IPv6 addresses with ports, comma-separated:
// nothing that could end a configuration line.
bool PlainAddressList(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    // A newline, a space, '=' and ';' are all outside this set, so a value pasted into the
    // configuration text cannot end its line or begin another key.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view(".:,-_[]").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Owns the wrapped client and forwards the calls that leave the file system as it is. The changing
// calls return a constant without touching c_, so a refusal does not depend on the state of the
// client.
class ReadOnlyOps final : public kdb::VantrelClientOps {
 public:
  explicit ReadOnlyOps(std::unique_ptr<kdb::VantrelClientOps> inner) : c_(std::move(inner)) {}

  int Init(const kdb::StopHook& stopping) override { return c_->Init(stopping); }
  void UnInit() override { c_->UnInit(); }
  int GetLeaseTime() override { return c_->GetLeaseTime(); }
  int MountFS(uint32_t pool_id, const std::string& name) override { return c_->MountFS(pool_id, name); }
  int UnMountFS(int fs_id) override { return c_->UnMountFS(fs_id); }
  int ListDirectory(int fs_id, const std::string& dir, std::vector<std::string>* names) override {
    return c_->ListDirectory(fs_id, dir, names);
  }
  int IsExist(int fs_id, const std::string& path) override { return c_->IsExist(fs_id, path); }
  int OpenFile(int fs_id, const std::string& path, uint32_t mode) override {
    // Mode 0 is the read-only open. Any other mode is refused here, before the call could create
    // or lock a file.
    return mode == 0 ? c_->OpenFile(fs_id, path, 0) : Refused();
  }
  int CloseFile(int fd) override { return c_->CloseFile(fd); }
  int GetFileStat(int fs_id, const std::string& path, kdb::FileStat* stat) override {
    return c_->GetFileStat(fs_id, path, stat);
  }
  int64_t Pread(int fd, uint64_t offset, uint64_t length, void* buffer) override {
    return c_->Pread(fd, offset, length, buffer);
  }
  int64_t Read(int fd, uint64_t length, void* buffer) override { return c_->Read(fd, length, buffer); }
  int Seek(int fd, uint64_t offset) override { return c_->Seek(fd, offset); }
  int64_t Tell(int fd) override { return c_->Tell(fd); }

  int CreateFS(uint32_t, const std::string&) override { return Refused(); }
  int DeleteFS(uint32_t, const std::string&) override { return Refused(); }
  int CreateDirectory(int, const std::string&) override { return Refused(); }
  int DeleteDirectory(int, const std::string&) override { return Refused(); }
  int CreateFile(int, const std::string&) override { return Refused(); }
  int DeleteFile(int, const std::string&) override { return Refused(); }
  int RenameFile(int, const std::string&, const std::string&) override { return Refused(); }
  int RenameDirectory(int, const std::string&, const std::string&) override { return Refused(); }
  int64_t Append(int, const void*, uint64_t) override { return Refused(); }

 private:
  static int Refused() { return -error::kErrorClientNotSupported; }

  std::unique_ptr<kdb::VantrelClientOps> c_;
};

// The facade takes a plain function pointer, so the wrapping needs a named function without
// captured state.
std::unique_ptr<kdb::VantrelClientOps> MakeReadOnlyFacadeOps() {
  return ReadOnlyClientOps(kdb::MakeVantrelFacadeOps());
}

// One read-only open of the database; the options keep the environment.
rocksdb::Status OpenReadOnly(kdb::Options* options, int32_t slot, std::vector<rocksdb::ColumnFamilyHandle*>* handles,
                             std::shared_ptr<kdb::DB>* db) {
  // The environment's logger: no info log file of RocksDB's own beside the
  // server's files.
  options->db_options.info_log = std::make_shared<kdb::VantrelLogger>("index-" + std::to_string(slot));
  // Both creation flags are off, so a missing database is an error and not a new empty one, which
  // would read as a region without records.
  options->db_options.create_if_missing = false;
  options->db_options.create_missing_column_families = false;
  // Only the default column family is named, which is why ScanOne can read through handles[0].
  return kdb::DB::OpenForReadOnly(
      *options, slot, {rocksdb::ColumnFamilyDescriptor(rocksdb::kDefaultColumnFamilyName, options->cf_options)},
      handles, db);
}

// Keeps the last n bytes as a single line: with n = 3, "a\nb\n" is cut to "\nb\n", loses its final
// newline and becomes " b".
std::string Tail(const std::string& s, size_t n) {
  std::string t = s.size() > n ? s.substr(s.size() - n) : s;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  for (char& c : t) {
    if (c == '\n') c = ' ';
  }
  return t;
}

}  // namespace

std::string CheckStreamDbOptions(const StreamDbOptions& o) {
  if (o.meta_pool_id < 1 || o.meta_pool_id > 255) return "meta_pool_id must be 1-255";
  const std::string& fs = o.meta_fs;
  if (fs.empty() || fs == "." || fs == ".." || fs.size() > 255) return "meta_fs must be one plain path element";
  for (char c : fs) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, compare
    // below 0x21 and be refused, while here they pass.
    if (c == '/' || static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
      return "meta_fs must be one plain path element, not '" + fs + "'";
    }
  }
  if (!PlainAddressList(o.fm_addr_list)) return "fm_addr_list must be ip:port[,ip:port...]";
  if (!PlainAddressList(o.cm_addr_list)) return "the chunk store address must be ip:port";
  return "";
}

// The two address lists go into the text unchanged, so CheckStreamDbOptions must have accepted the
// options first, as RunSlotDbHelper makes sure.
std::string StreamDbConfig(const StreamDbOptions& o) {
  return "; The GC server stand-in's stream file system client: read-only.\n"
         "[global]\n"
         "fm_addr_list = " +
         o.fm_addr_list +
         "\n"
         "cm_addr_list = " +
         o.cm_addr_list +
         "\n"
         "cc_fc_use_rdma = false\n"
         "db_fs_type = 0\n"
         "db_env_type = VantrelEnv\n"
         "qn_vantrel_client_num = 1\n";
}

std::unique_ptr<kdb::VantrelClientOps> ReadOnlyClientOps(std::unique_ptr<kdb::VantrelClientOps> inner) {
  return std::make_unique<ReadOnlyOps>(std::move(inner));
}

void RegisterReadOnlyStreamFacade() {
  kdb::VantrelFacade f;
  f.global_init = &kdb::GlobalInitVantrelClientLibrary;
  f.make_ops = &MakeReadOnlyFacadeOps;
  kdb::SetVantrelFacade(f);
}

namespace {

// The slot numbers of the "index-<N>" directories at the file system's root
// (the stream client names directories with a trailing '/').
std::vector<int32_t> SlotDbNames(const std::vector<std::string>& names) {
  std::vector<int32_t> slots;
  for (std::string name : names) {
    if (!name.empty() && name.back() == '/') name.pop_back();
    // A size of 6 is "index-" with no digits. At most 15 characters leaves nine digits, so the
    // number is no more than 999999999 and std::stoll cannot overflow.
    if (name.rfind("index-", 0) != 0 || name.size() == 6 || name.size() > 15) continue;
    if (name.find_first_not_of("0123456789", 6) != std::string::npos) continue;
    const long long n = std::stoll(name.substr(6));
    if (n >= 1 && n <= INT32_MAX) slots.push_back(static_cast<int32_t>(n));
  }
  std::sort(slots.begin(), slots.end());
  // "index-3" and "index-03" both give 3; without this step that slot would be scanned twice. The
  // sort before it is what std::unique needs, and it also gives the slot order the scan follows.
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

// Opens slot `slot`'s database read-only and runs `scans` (a prefix each;
// with true, the records of `region` are left out). `siblings` given: the
// other slot databases at the root are listed into it first. A failed
// mount, listing or open is tried again a few times (a file the server
// deleted meanwhile); a failed scan is not, since it has handed records on.
std::string ScanOne(int32_t pool, const std::string& fs, int32_t slot, int64_t region,
                    const std::vector<std::pair<std::string, bool>>& scans,
                    const std::function<void(std::string_view key, std::string_view value)>& each,
                    std::vector<int32_t>* siblings) {
  const std::string name = "index-" + std::to_string(slot);
  std::string why;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kdb::Options options(pool, fs);
    if (!options.env || options.env->err() != 0) {
      // Code -1 stands for having no environment at all; otherwise the environment's own error is
      // reported.
      why = "mount " + fs + " of pool " + std::to_string(pool) + ": code " +
            std::to_string(options.env ? options.env->err() : -1);
      // Every way out of an attempt releases the environment, since the next attempt builds new
      // Options and with them asks for the environment again.
      kdb::VantrelEnv::ReleaseEnv(options.env);
      continue;
    }
    if (siblings != nullptr) {
      std::vector<std::string> names;
      const rocksdb::Status listed = options.env->GetChildren("", &names);
      if (!listed.ok()) {
        why = "list the slot databases of " + fs + ": " + listed.ToString();
        kdb::VantrelEnv::ReleaseEnv(options.env);
        continue;
      }
      *siblings = SlotDbNames(names);
      // The slot itself is scanned by this call, so leaving it in the list would hand its other
      // regions' records on twice.
      siblings->erase(std::remove(siblings->begin(), siblings->end(), slot), siblings->end());
    }
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    std::shared_ptr<kdb::DB> db;
    const rocksdb::Status s = OpenReadOnly(&options, slot, &handles, &db);
    if (!s.ok()) {
      why = "open " + name + " read-only: " + s.ToString();
      kdb::VantrelEnv::ReleaseEnv(options.env);
      continue;
    }
    // An earlier attempt may have left its reason here; kept, it would turn this successful open
    // into a reported failure.
    why.clear();
    for (const auto& [prefix, skip_own] : scans) {
      rocksdb::ReadOptions ro;
      // Makes the iterator follow the full key order even if the column family has a prefix
      // extractor. Without it a scan over a one-byte prefix could miss keys.
      ro.total_order_seek = true;
      // The first byte of a prefix is the record kind, so this is the region's own range within
      // the kind being scanned. It is used only when skip_own is set.
      const std::string own = RegionPrefix(prefix[0], region);
      // Declared inside the loop body so that each iterator is destroyed before the database is
      // closed below.
      std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro, handles[0]));
      for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
        if (skip_own && it->key().starts_with(own)) continue;
        // The views point into the iterator and hold only until the next step, so the callback has
        // to copy what it wants to keep.
        each(it->key().ToStringView(), it->value().ToStringView());
      }
      // Valid() turns false at the end of the data and on a read error alike. Only the status
      // tells them apart, and without this test a broken scan would pass for a short one.
      if (!it->status().ok()) {
        why = std::string("scan '") + prefix[0] + "' of " + name + ": " + it->status().ToString();
        break;
      }
    }
    // The database is closed and dropped before its environment is released, because it works
    // through that environment.
    db->Close().PermitUncheckedError();
    db.reset();
    kdb::VantrelEnv::ReleaseEnv(options.env);
    return why;
  }
  // Reached when all attempts failed; the reason is that of the last one.
  return why;
}

}  // namespace

std::string ScanSlotDb(int32_t pool, const std::string& fs, int32_t slot, int64_t region,
                       const std::function<void(std::string_view key, std::string_view value)>& each, bool others) {
  if (slot < 1) return "no slot " + std::to_string(slot);
  // Without the environment the facade would make a directory of the local
  // disk.
  if (kdb::GetEnvType() != "VantrelEnv") return "db_env_type is not VantrelEnv";
  // The region's own kinds, then (others) every other region's.
  std::vector<std::pair<std::string, bool>> scans;
  for (char kind : kRegionRecordKinds) scans.emplace_back(RegionPrefix(kind, region), false);
  std::vector<std::pair<std::string, bool>> other_scans;
  // The one-byte prefix covers a kind for all regions, and true leaves out the region itself,
  // whose records the first group of scans has already handed on.
  for (char kind : kOtherRegionKinds) other_scans.emplace_back(std::string(1, kind), true);
  if (others) scans.insert(scans.end(), other_scans.begin(), other_scans.end());
  std::vector<int32_t> siblings;
  if (std::string why = ScanOne(pool, fs, slot, region, scans, each, others ? &siblings : nullptr); !why.empty()) {
    return why;
  }
  // A chunk can also be named by a region of another slot of the node: one
  // such database that cannot be read fails the whole read.
  for (int32_t sibling : siblings) {
    // Only the other regions' scans run on a sibling. For region 2 of slot 3, records of region 2
    // found in index-5 are therefore left out as well.
    if (std::string why = ScanOne(pool, fs, sibling, region, other_scans, each, nullptr); !why.empty()) {
      return "index-" + std::to_string(sibling) + ": " + why;
    }
  }
  return "";
}

// Both lengths must stay below kEndMark to fit their four bytes. A 17-byte key with an empty value
// makes 4 + 17 + 4 + 0 = 25 bytes.
void PutRecordFrame(std::string* out, std::string_view key, std::string_view value) {
  PutBe(out, key.size(), 4);
  out->append(key);
  PutBe(out, value.size(), 4);
  out->append(value);
}

// Always 12 bytes, 4 for the mark and 8 for the count, which is the size the parser insists on.
void PutEndFrame(std::string* out, uint64_t records) {
  PutBe(out, kEndMark, 4);
  PutBe(out, records, 8);
}

std::string ParseRecordFrames(std::string_view answer, int64_t region, RegionRecords* records, OtherRegions* others) {
  *records = RegionRecords();
  if (others != nullptr) *others = OtherRegions();
  size_t at = 0;
  uint64_t count = 0;
  auto take = [&](std::string_view* field) {
    // The position never passes the end of the answer, so this subtraction cannot wrap. Comparing
    // the rest with n, rather than at + n with the size, keeps a huge length from overflowing.
    if (answer.size() - at < 4) return false;
    const uint64_t n = GetBe(answer, at, 4);
    at += 4;
    if (n == kEndMark || answer.size() - at < n) return false;
    *field = answer.substr(at, n);
    at += n;
    return true;
  };
  for (;;) {
    // The mark is looked for only where a record would begin, so the same four bytes inside a key
    // or a value do no harm.
    if (answer.size() - at >= 4 && GetBe(answer, at, 4) == kEndMark) {
      // Exactly the end frame must remain. The test refuses trailing bytes and also an end frame
      // whose count was cut short.
      if (answer.size() - at != 12) return "its answer goes on after its end frame";
      if (GetBe(answer, at + 4, 8) != count) return "its answer lost records";
      return "";
    }
    std::string_view key, value;
    if (!take(&key) || !take(&value)) return "its answer ends without its end frame";
    // The size test comes first so that key[0] is never read from an empty key.
    const bool own = key.size() >= 9 && key.starts_with(RegionPrefix(key[0], region));
    // Without a place for other regions, a foreign record still goes to AddRegionRecord, whose
    // refusal then fails the answer.
    std::string why = own || others == nullptr ? AddRegionRecord(region, key, value, records)
                                               : AddOtherRegionRecord(region, key, value, others);
    // Records parsed so far stay in the output on failure; ReadRegionOverStream clears them before
    // it returns.
    if (!why.empty()) return why;
    ++count;
  }
}

// Exits with 2 when the options or the missing descriptor rule out a start, 1 when the work failed
// and 0 only when the whole answer was written.
int RunSlotDbHelper(const StreamDbOptions& o, int32_t slot, int64_t region, bool others) {
  if (std::string why = CheckStreamDbOptions(o); !why.empty()) {
    std::cerr << "gcserver_standin: " << why << std::endl;
    return 2;
  }
  // F_GETFD fails on a descriptor that is not open, which is how a start by hand is usually told
  // from one by ReadRegionOverStream.
  if (::fcntl(kAnswerFd, F_GETFD) < 0) {
    std::cerr << "gcserver_standin: --read_slot_db is the GC server's own helper (it answers on descriptor 3)"
              << std::endl;
    return 2;
  }
  // The client reads its settings from a file: one that lives as long as
  // the process and is nowhere on disk.
  const int conf_fd = ::memfd_create("gcserver_standin.conf", 0);
  const std::string text = StreamDbConfig(o);
  if (conf_fd < 0 || ::write(conf_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::cerr << "gcserver_standin: cannot make the client's configuration" << std::endl;
    return 1;
  }
  // Opening this path gives a new file description that begins at offset 0, although the write
  // above moved conf_fd to the end. The descriptor stays open so that the path keeps resolving.
  const std::string path = "/proc/self/fd/" + std::to_string(conf_fd);
  Configs conf("gcserver_standin");
  conf.ReadConfFile(path);
  conf.config_file = path;
  RegisterReadOnlyStreamFacade();
  // Chunk I/O over the RPC layer, as the server's with qn_use_rpc_chunk.
  store::cc::ChunkClientSetUseBrpc();
  if (const int rc = kdb::FS::GlobalInit(conf, 0); rc != 0) {
    std::cerr << "gcserver_standin: stream file system client: code " << rc << std::endl;
    return 1;
  }
  std::string out;
  uint64_t records = 0;
  bool written = true;
  // A pipe may take only part of the buffer, so the write goes on from where it stopped. After a
  // failure `written` stays false and later calls only empty the buffer, which keeps memory
  // bounded while the scan runs out.
  auto flush = [&] {
    size_t done = 0;
    while (written && done < out.size()) {
      const ssize_t n = ::write(kAnswerFd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) written = false;
      if (n > 0) done += static_cast<size_t>(n);
    }
    out.clear();
  };
  const std::string why = ScanSlotDb(
      o.meta_pool_id, o.meta_fs, slot, region,
      [&](std::string_view key, std::string_view value) {
        PutRecordFrame(&out, key, value);
        ++records;
        // Flushes between frames once 1 MiB has gathered, so the buffer holds little more than
        // that plus one record, however large the region is.
        if (out.size() >= (1u << 20)) flush();
      },
      others);
  // A failed scan may already have sent records. Leaving out the end frame makes that partial
  // answer impossible to take for a complete one.
  if (why.empty()) {
    PutEndFrame(&out, records);
    flush();
  }
  kdb::FS::GlobalShut();
  if (!why.empty()) {
    std::cerr << "gcserver_standin: " << why << std::endl;
    return 1;
  }
  return written ? 0 : 1;
}

std::vector<std::string> HelperArguments(const StreamDbOptions& o, int32_t slot, int64_t region, bool others) {
  std::vector<std::string> args = {o.program,
                                   "--read_slot_db",
                                   "--slot=" + std::to_string(slot),
                                   "--region=" + std::to_string(region),
                                   "--meta_pool_id=" + std::to_string(o.meta_pool_id),
                                   "--meta_fs=" + o.meta_fs,
                                   "--fm_addr_list=" + o.fm_addr_list,
                                   "--chunkstore=" + o.cm_addr_list};
  if (others) args.emplace_back("--other_regions");
  return args;
}

std::string ReadRegionOverStream(const StreamDbOptions& o, int32_t slot, int64_t region, const std::atomic<bool>* stop,
                                 RegionRecords* out, OtherRegions* others) {
  if (o.program.empty()) return "reader: no program";
  const std::vector<std::string> args = HelperArguments(o, slot, region, others != nullptr);
  // Built before the fork because allocating memory in the child of a threaded process may
  // deadlock. The pointers refer to the strings in args, which must not change from here on.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of programs started by other threads; a stray copy of a
  // write end would hold back the end of file the read loop waits for.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return "reader: no pipe";
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return "reader: no pipe";
  }
  // The child installs this empty mask just before the exec. A signal mask survives execv, so
  // signals blocked in the calling thread would otherwise stay blocked in the helper.
  sigset_t none;
  sigemptyset(&none);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until the exec. The reader dies with the
    // thread that waits for it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between the fork and the prctl, the death signal would never come; a
    // changed parent id shows that case.
    if (::getppid() != parent) ::_exit(126);
    // The answer on its own descriptor; whatever else it prints (an
    // assertion's line goes to stdout) joins its reasons.
    int answer_fd = out_pipe[1], errors_fd = err_pipe[1];
    // If the error pipe happens to sit on descriptor 3, it moves to 4 or higher first, since
    // placing the answer there would overwrite it.
    if (errors_fd == kAnswerFd) errors_fd = ::fcntl(errors_fd, F_DUPFD_CLOEXEC, kAnswerFd + 1);
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand. A real dup2 copy comes without the flag.
    if (answer_fd == kAnswerFd) {
      ::fcntl(kAnswerFd, F_SETFD, 0);
    } else {
      ::dup2(answer_fd, kAnswerFd);
    }
    ::dup2(errors_fd, STDOUT_FILENO);
    ::dup2(errors_fd, STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::close_range(kAnswerFd + 1, ~0u, 0);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Checked only after the parent closed its write ends, which it must do in both cases: while it
  // held one, the pipe would never report its end.
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return "reader: cannot start " + o.program;
  }
  std::string answer, errors;
  const auto deadline = Clock::now() + std::chrono::milliseconds(o.timeout_ms);
  // Entry 0 is the answer and entry 1 the messages. A finished pipe gets fd -1, which poll skips.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  std::string cut;
  char buf[65536];
  while (open_fds > 0) {
    if (stop != nullptr && stop->load()) {
      cut = "stopped";
      break;
    }
    if (Clock::now() > deadline) {
      cut = "timed out after " + std::to_string(o.timeout_ms) + " ms";
      break;
    }
    // Waits at most 100 ms, so a stop request or a passed deadline is noticed soon even when the
    // helper is silent.
    const int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) {
      cut = "poll failed";
      break;
    }
    for (int i = 0; i < 2 && n > 0; ++i) {
      // POLLHUP is read too, because data can still be waiting after the writer has closed; the
      // pipe is done only when read returns 0.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? answer : errors).append(buf, static_cast<size_t>(got));
        // Only the end of the reasons is kept.
        if (errors.size() > 65536) errors.erase(0, errors.size() - 4096);
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // A read error other than EINTR also ends up here. An answer cut short by it has no end
        // frame and fails in the parser.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Has to come before waitpid, which would otherwise wait for as long as a hanging helper lives.
  if (!cut.empty()) ::kill(pid, SIGKILL);
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string ended;
  // The cut is looked at first, since a helper killed above would otherwise be reported as "killed
  // by signal 9" without the real cause.
  if (!cut.empty()) {
    ended = cut;
  } else if (WIFSIGNALED(status)) {
    ended = "killed by signal " + std::to_string(WTERMSIG(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    // 127 means the exec failed and 126 that the parent was already gone; other codes come from
    // the program itself.
    ended = "exit " + std::to_string(WEXITSTATUS(status));
  }
  // The answer is parsed only after an exit status of 0, so a complete-looking answer from a
  // failed helper does not count.
  if (ended.empty()) {
    if (std::string why = ParseRecordFrames(answer, region, out, others); !why.empty()) ended = why;
  }
  if (ended.empty()) return "";
  *out = RegionRecords();
  if (others != nullptr) *others = OtherRegions();
  const std::string said = Tail(errors, 400);
  return "reader: " + ended + (said.empty() ? "" : ": " + said);
}

}  // namespace zelbo::tolm::tools::gcserver
