// One slot database filled and read on the stream file system (the
// in-process stand-in fs master and chunk store on loopback) against the
// same on the local file system, in the same run: prints ops/s of each and
// the stream/local ratio.
//
//   dbfs_bench [--keys N] [--reads N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rocksdb/options.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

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

struct Figures {
  double fill_ops = 0;
  double read_ops = 0;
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

bool Run(int type, const zelbo::tolm::Configs& base, int keys, int reads, Figures* out) {
  db::FS::GlobalShut();
  if (db::FS::GlobalInit(base, type) != 0) {
    std::fprintf(stderr, "dbfs_bench: backend type %d does not start\n", type);
    return false;
  }
  db::Options o(kPool, kFsName);
  zelbo::tolm::kv::qn::AdjustOptions(&o);
  if (o.env->err() != 0) {
    std::fprintf(stderr, "dbfs_bench: env of type %d failed: %d\n", type, o.env->err());
    return false;
  }
  std::shared_ptr<db::DB> d;
  rocksdb::Status s = db::DB::Open(o, 31, &d);
  if (!s.ok()) {
    std::fprintf(stderr, "dbfs_bench: open failed: %s\n", s.ToString().c_str());
    return false;
  }
  rocksdb::ColumnFamilyHandle* cf = d->DefaultColumnFamily();
  const std::string value(96, 'v');
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < keys && s.ok(); ++i) s = d->Put(db::kDefaultWriteOptions, cf, Key(i), 7, value);
  if (s.ok()) s = d->Flush(rocksdb::FlushOptions());
  out->fill_ops = keys / Seconds(start);
  std::mt19937_64 rng(5);
  std::string got;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < reads && s.ok(); ++i) s = d->Get(db::kDefaultReadOptions, cf, Key(rng() % keys), 7, &got);
  out->read_ops = reads / Seconds(start);
  if (!s.ok()) std::fprintf(stderr, "dbfs_bench: %s\n", s.ToString().c_str());
  d->Close().PermitUncheckedError();
  d.reset();
  return s.ok();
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

  Figures local;
  Figures stream;
  const bool ok = Run(1, c, keys, reads, &local) && Run(0, c, keys, reads, &stream);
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
  std::printf("dbfs fill (%d records, then a flush): local %.0f ops/s, stream %.0f ops/s, stream/local %.3f\n", keys,
              local.fill_ops, stream.fill_ops, stream.fill_ops / local.fill_ops);
  std::printf("dbfs random reads (%d): local %.0f ops/s, stream %.0f ops/s, stream/local %.3f\n", reads, local.read_ops,
              stream.read_ops, stream.read_ops / local.read_ops);
  return 0;
}
