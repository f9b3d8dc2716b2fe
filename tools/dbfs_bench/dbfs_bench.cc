// One slot database filled and read on the stream file system (the
// in-process stand-in fs master and chunk store on loopback) against the
// same on the local file system, in the same run: prints ops/s of each and
// the stream/local ratio, for fills with sync off (the slot databases'
// writes), with sync on (the same durability on both sides) and with eight
// concurrent writers, and the time of one WAL-record-sized append to each.
//
//   dbfs_bench [--keys N] [--reads N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rocksdb/options.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/configs.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/tolmdb/db/db.h"
#include "kv/tolmdb/fs/fs.h"
#include "kv/tolmdb/fs/stream_client/vantrel_facade.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tolm_log/tolm_log.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"
#include "tools/vantrel_standin/standin_fs.h"

namespace db = zelbo::tolm::kv::db;
namespace tools = zelbo::tolm::tools;

namespace {

constexpr int kPool = 1;
constexpr const char* kFsName = "standin_meta";

// One fill: `writers` threads Put their share of `keys` records with `wo`,
// then a flush.
struct Fill {
  const char* name;
  bool sync;
  int writers;
};

struct Figures {
  std::vector<double> fill_ops;  // one per Fill
  double read_ops = 0;
  // One WAL-record-sized append to a file of the backend, timed alone.
  double append_p50_us = 0;
  double append_p99_us = 0;
  double append_mean_us = 0;
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Slot-index-sized records: a one-byte kind and a big-endian id, a value of
// a region's index entry.
std::string Key(uint64_t i) {
  std::string k(1, 'R');
  for (int s = 56; s >= 0; s -= 8) k.push_back(static_cast<char>((i >> s) & 0xff));
  return k;
}

bool OpenDb(int index, std::shared_ptr<db::DB>* d) {
  db::Options o(kPool, kFsName);
  zelbo::tolm::kv::qn::AdjustOptions(&o);
  if (o.env->err() != 0) {
    std::fprintf(stderr, "dbfs_bench: env failed: %d\n", o.env->err());
    return false;
  }
  rocksdb::Status s = db::DB::Open(o, index, d);
  if (!s.ok()) std::fprintf(stderr, "dbfs_bench: open failed: %s\n", s.ToString().c_str());
  return s.ok();
}

double FillOnce(db::DB* d, const Fill& f, int keys, rocksdb::Status* status) {
  rocksdb::WriteOptions wo = db::kDefaultWriteOptions;
  wo.sync = f.sync;
  rocksdb::ColumnFamilyHandle* cf = d->DefaultColumnFamily();
  const std::string value(96, 'v');
  std::vector<rocksdb::Status> got(static_cast<size_t>(f.writers));
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < f.writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w; i < keys && got[w].ok(); i += f.writers) got[w] = d->Put(wo, cf, Key(i), 7, value);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const rocksdb::Status& g : got) {
    if (!g.ok() && status->ok()) *status = g;
  }
  if (status->ok()) *status = d->Flush(rocksdb::FlushOptions());
  return keys / Seconds(start);
}

// Appends of a WAL record's size to a file of its own, each timed: what
// one Put with its own WAL record pays the backend at least.
bool TimeAppends(int n, Figures* out) {
  std::shared_ptr<db::FS> fs = db::FS::GetFs();
  if (!fs) return false;
  const int fs_id = fs->MountFS(kPool, kFsName);
  const int fd = fs_id < 0 ? fs_id : fs->OpenFile(fs_id, "append_probe", db::kFileAuthWrite);
  bool ok = fd >= 1;
  std::vector<double> us;
  const std::string record(120, 'r');
  for (int i = 0; ok && i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    ok = fs->Append(fd, record.data(), record.size()) == static_cast<int64_t>(record.size());
    us.push_back(Seconds(start) * 1e6);
  }
  if (fd >= 1) fs->CloseFile(fd);
  if (fs_id >= 0) fs->DeleteFile(fs_id, "append_probe");
  db::FS::PutFs(fs);
  if (!ok || us.empty()) {
    std::fprintf(stderr, "dbfs_bench: the append probe failed\n");
    return false;
  }
  double sum = 0;
  for (double u : us) sum += u;
  out->append_mean_us = sum / static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  out->append_p50_us = us[us.size() / 2];
  out->append_p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return true;
}

// One fill on a new database of the backend; with `then_reads`, random
// reads of it and the append probe follow.
bool Run(int type, const zelbo::tolm::Configs& base, const Fill& fill, int index, int keys, int reads, bool then_reads,
         Figures* out) {
  db::FS::GlobalShut();
  if (db::FS::GlobalInit(base, type) != 0) {
    std::fprintf(stderr, "dbfs_bench: backend type %d does not start\n", type);
    return false;
  }
  rocksdb::Status s;
  std::shared_ptr<db::DB> d;
  if (!OpenDb(index, &d)) return false;
  out->fill_ops.push_back(FillOnce(d.get(), fill, keys, &s));
  if (s.ok() && then_reads) {
    rocksdb::ColumnFamilyHandle* cf = d->DefaultColumnFamily();
    std::mt19937_64 rng(5);
    std::string got;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reads && s.ok(); ++i) s = d->Get(db::kDefaultReadOptions, cf, Key(rng() % keys), 7, &got);
    out->read_ops = reads / Seconds(start);
  }
  if (!s.ok()) std::fprintf(stderr, "dbfs_bench: %s\n", s.ToString().c_str());
  d->Close().PermitUncheckedError();
  d.reset();
  return s.ok() && (!then_reads || TimeAppends(std::min(keys, 2000), out));
}

// Whether something still accepts connections at "ip:port".
bool Listening(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  int keys = 200000;
  int reads = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--keys") keys = std::atoi(argv[i + 1]);
    if (a == "--reads") reads = std::atoi(argv[i + 1]);
  }
  if (keys < 1 || reads < 1) {
    std::fprintf(stderr, "usage: dbfs_bench [--keys N] [--reads N]\n");
    return 2;
  }
  zelbo::tolm::Logger::SetCoreSeverityLvl(zelbo::tolm::logger::level::info);
  std::printf("log level: info\n");
  db::RegisterVantrelFacade();

  char tmpl[] = "/tmp/dbfs_bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::filesystem::current_path(dir);

  tools::chunkstore::StandinOptions cmso;
  cmso.listen = "127.0.0.1:0";
  cmso.servers = 3;
  cmso.log = [](std::string_view) {};
  tools::chunkstore::StandinChunkStore cms(std::move(cmso));
  tools::vantrel_standin::StandinFsOptions fmo;
  fmo.listen = "127.0.0.1:0";
  fmo.file_systems = {{kFsName, 1, kPool}};
  fmo.log = [](std::string_view) {};
  tools::vantrel_standin::StandinFs master(std::move(fmo));
  if (!cms.Start().empty() || !master.Start().empty()) {
    std::fprintf(stderr, "dbfs_bench: the stand-ins do not start\n");
    return 1;
  }
  zelbo::tolm::store::cc::ChunkClientOptions::GetInstance()->use_brpc = true;
  const std::string conf = dir + "/tolm.conf";
  std::ofstream(conf) << "[global]\nfm_addr_list = " << master.listen_address().as_str()
                      << "\ncm_addr_list = " << cms.master_address().as_str()
                      << "\n[chunkclient]\ncc_fc_use_rdma = false\n";
  zelbo::tolm::Configs c("");
  c.db_fs_type = 0;
  c.qn_vantrel_client_num = 1;
  c.config_file = conf;

  // What each side has made durable when a Put returns: the local tree's
  // write(2) survives the process but not the machine until fdatasync; the
  // stream file system's append is at every replica when it returns, so
  // Sync has nothing left to do there.
  const std::vector<Fill> fills = {
      {"sync=false, 1 writer (the slot databases' writes)", false, 1},
      {"sync=true, 1 writer (each Put durable on both sides)", true, 1},
      {"sync=false, 8 writers (concurrent Puts share a WAL record)", false, 8},
  };
  Figures local;
  Figures stream;
  // Each row runs on both sides one after the other, so that both meet the
  // same load of the machine.
  bool ok = true;
  for (size_t i = 0; ok && i < fills.size(); ++i) {
    const bool last = i + 1 == fills.size();
    const int index = 31 + static_cast<int>(i);
    ok =
        Run(1, c, fills[i], index, keys, reads, last, &local) && Run(0, c, fills[i], index, keys, reads, last, &stream);
  }
  db::FS::GlobalShut();
  const std::string master_addr = master.listen_address().as_str();
  const std::string cms_addr = cms.master_address().as_str();
  master.Stop();
  cms.Stop();
  if (Listening(master_addr) || Listening(cms_addr)) {
    std::fprintf(stderr, "dbfs_bench: a stand-in is still listening after its stop\n");
    return 1;
  }
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  if (!ok) return 1;
  std::printf(
      "when a Put returns: local: sync=false in the page cache (a machine crash may lose it), sync=true "
      "after fdatasync; stream: held by every replica of the chunk store either way (this stand-in keeps "
      "them in memory)\n");
  for (size_t i = 0; i < fills.size(); ++i) {
    std::printf("dbfs fill %s (%d records, then a flush): local %.0f ops/s, stream %.0f ops/s, stream/local %.3f\n",
                fills[i].name, keys, local.fill_ops[i], stream.fill_ops[i], stream.fill_ops[i] / local.fill_ops[i]);
  }
  std::printf("dbfs random reads (%d): local %.0f ops/s, stream %.0f ops/s, stream/local %.3f\n", reads, local.read_ops,
              stream.read_ops, stream.read_ops / local.read_ops);
  std::printf(
      "one 120-byte append (a WAL record) after the last fill: local p50 %.1f us p99 %.1f us, stream p50 %.1f "
      "us p99 %.1f us mean %.1f us; one writer with sync off pays one such append per Put on the stream side: "
      "at most about %.0f Puts/s\n",
      local.append_p50_us, local.append_p99_us, stream.append_p50_us, stream.append_p99_us, stream.append_mean_us,
      1e6 / stream.append_mean_us);
  return 0;
}
