#include "tools/chunkstore_standin/standin_chunk_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "chunk_master.pb.h"
#include "chunk_server.pb.h"
#include "chunkstore_standin_admin.pb.h"
#include "common/buffer/checksum.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/server.h"
#include "tools/chunkstore_standin/fault_command.h"
#include "tools/chunkstore_standin/master_state.h"
#include "tools/standin_common/timer.h"

namespace zelbo::tolm::tools::chunkstore {

namespace rpc = common::rpc;
namespace pb = google::protobuf;
using common::ServerAddress;

namespace {

constexpr int kNotLeader = error::kErrorCmNotLeader;               // 12204
constexpr int kNoPool = error::kErrorCmPoolAlreadyDeleted;         // 12205
constexpr int kTooFew = error::kErrorCmAllocChunksTooFew;          // 12208
constexpr int kTooMany = error::kErrorCmAllocChunkCountTooLarge;   // 12211
constexpr int kBad = error::kErrorChunkClientWrongParameters;      // 12305
constexpr int kDiskFull = error::kErrorChunkDiskFull;              // 12107
constexpr int kConnectFail = error::kErrorChunkClientConnectFail;  // 12308
constexpr int kRefused = 22;                                       // an admin command refused
constexpr uint64_t kSeqMask = (uint64_t{1} << 56) - 1;

bool Loopback(const ServerAddress& a) { return (a.ip() >> 24) == 127; }

// The map's contents without its version: a change of contents moves the
// version on.
uint32_t MapFingerprint(store::ChunkDistributionMap map) {
  map.set_cdmap_ver(0);
  std::string bytes;
  map.SerializeToString(&bytes);
  return common::crc32v(bytes);
}

// Calls held back: delayed ones until their time, those of a hung server
// until it is released. Once stopped, everything held and everything handed
// in later runs at once, so no call is left without its answer.
class Holdback {
 public:
  ~Holdback() { Stop(); }

  void Start() { timer_.Start(); }

  void After(int64_t ms, std::function<void()> task) {
    timer_.Schedule(std::chrono::milliseconds(ms), std::move(task));
  }

  void Hold(uint32_t key, std::function<void()> task) {
    {
      common::MutexLock l(mu_);
      if (!stopped_) {
        held_[key].push_back(std::move(task));
        return;
      }
    }
    task();
  }

  // The key's calls go on, on the timer's thread. Handed over under the
  // lock, so that held() never misses one on its way. None runs here: Stop
  // empties held_ before it stops the timer.
  void Release(uint32_t key) {
    common::MutexLock l(mu_);
    auto it = held_.find(key);
    if (it == held_.end()) return;
    for (auto& task : it->second) timer_.Schedule(std::chrono::milliseconds(0), std::move(task));
    held_.erase(it);
  }

  size_t held() const {
    common::MutexLock l(mu_);
    size_t n = timer_.pending();
    for (const auto& [key, tasks] : held_) n += tasks.size();
    return n;
  }

  // The delayed calls are answered first, then the held ones.
  void Stop() {
    std::map<uint32_t, std::vector<std::function<void()>>> left;
    {
      common::MutexLock l(mu_);
      if (stopped_) return;
      stopped_ = true;
      left.swap(held_);
    }
    timer_.Stop();
    for (auto& [key, tasks] : left) {
      for (auto& task : tasks) task();
    }
  }

 private:
  standin_common::Timer timer_;
  mutable common::Mutex mu_;
  std::map<uint32_t, std::vector<std::function<void()>>> held_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Of each vdisk: the pool's own room, and what the pools without one share.
uint64_t OwnRoom(const StandinOptions& o, const PoolSpec& p) { return o.disk_bytes / 100 * p.room_percent; }

uint64_t SharedRoom(const StandinOptions& o) {
  uint64_t own = 0;
  for (const PoolSpec& p : o.pools) own += OwnRoom(o, p);
  return o.disk_bytes - std::min(own, o.disk_bytes);
}

}  // namespace

std::string CheckOptions(const StandinOptions& o) {
  ServerAddress listen;
  if (!ParseEndpoint(o.listen, &listen) || listen.ip() == 0) {
    return "listen: '" + o.listen + "' is no ip:port a client can reach";
  }
  if (!Loopback(listen) && !o.allow_remote) {
    return "listen: " + o.listen + " is not a loopback address; the stand-in has no authentication (--allow_remote)";
  }
  if (o.servers < 1 || o.servers > 64) return "servers: 1 to 64";
  if (o.followers > 8) return "followers: 0 to 8";
  if (o.server_ports_first != 0 || o.server_ports_last != 0) {
    const uint32_t needed = o.servers + o.followers;
    if (o.server_ports_first == 0 || o.server_ports_last < o.server_ports_first ||
        uint32_t{o.server_ports_last} - o.server_ports_first + 1 < needed) {
      return "server_ports: " + std::to_string(o.server_ports_first) + "-" + std::to_string(o.server_ports_last) +
             " must be a range of at least " + std::to_string(needed) + " ports (the servers, then the followers)";
    }
  }
  if (o.disk_bytes < (uint64_t{1} << 20)) return "disk_bytes: at least 1 MiB";
  if (o.reserve_bytes >= o.disk_bytes) return "reserve_bytes: below disk_bytes";
  if (o.cache_bytes > (uint64_t{1} << 40)) return "cache_bytes: at most 1 TiB";
  if (o.pools.empty()) return "pools: none";
  if (o.unsafe_ack_ms < 0) return "unsafe_ack_ms: 0 or more";
  if (o.unsafe_ack_ms > 0 && o.state_dir.empty()) return "unsafe_ack_ms: needs a state_dir (it delays its journals)";
  std::set<uint32_t> ids;
  uint32_t own_percent = 0;
  bool sharing = false;
  for (const PoolSpec& p : o.pools) {
    if (!ids.insert(p.pool_id).second) return "pools: pool " + std::to_string(p.pool_id) + " listed twice";
    if (std::string why = CheckPoolSpec(p, o.servers); !why.empty()) return why;
    own_percent += p.room_percent;
    sharing = sharing || p.room_percent == 0;
  }
  if (own_percent >= 100) return "pools: their room_percent add up to " + std::to_string(own_percent) + ", below 100";
  if (sharing && o.reserve_bytes >= SharedRoom(o)) {
    return "reserve_bytes: below the room the pools without one of their own share";
  }
  if (!o.admin_listen.empty()) {
    ServerAddress admin;
    if (!ParseEndpoint(o.admin_listen, &admin) || !Loopback(admin)) {
      return "admin_listen: '" + o.admin_listen + "' is no loopback ip:port; the admin service stays on this machine";
    }
  }
  store::ClusterInfoResponse probe;
  probe.set_wwn(o.wwn);
  std::string bytes;
  if (o.wwn.empty() || !probe.SerializeToString(&bytes) || !probe.ParseFromString(bytes)) {
    return "wwn: must be non-empty UTF-8 text";
  }
  for (const std::string& f : o.faults) {
    FaultCommand c;
    std::string why;
    if (!ParseFaultCommand(f, &c, &why)) return why;
  }
  return "";
}

struct StandinChunkStore::Core {
  explicit Core(StandinOptions o) : options(std::move(o)) {
    std::vector<uint32_t> vdisks;
    for (uint32_t v = 1; v <= options.servers; ++v) vdisks.push_back(v);
    std::map<uint32_t, uint64_t> rooms;
    for (const PoolSpec& p : options.pools) {
      if (p.room_percent != 0) rooms[p.pool_id] = OwnRoom(options, p);
    }
    shards =
        std::make_unique<ShardCore>(vdisks, options.disk_bytes, options.state_dir.empty() ? 0 : options.cache_bytes,
                                    options.reserve_bytes, std::move(rooms));
    // The shards live and die with this core.
    shards->set_allocated([this](uint64_t chunk_id) { return HandedOut(chunk_id); });
  }

  // Whether the id may have left an allocation: below the pool's next
  // sequence (after a restart, everything below what was reserved).
  bool HandedOut(uint64_t chunk_id) {
    const uint64_t seq = chunk_id & kSeqMask;
    common::MutexLock l(mu);
    auto it = pools.find(static_cast<uint32_t>(chunk_id >> 56));
    return it != pools.end() && seq >= 1 && seq < it->second.next_seq;
  }

  struct PoolRun {
    uint64_t next_seq = 1;
    uint64_t seq_limit = 0;  // with a state directory: reserved up to here
    uint64_t issued = 0;
  };
  struct ServerSlot {
    std::unique_ptr<pb::Service> service;
    std::unique_ptr<rpc::Server> rpc;  // null while gone
    ServerAddress address;
  };
  struct Injection {
    int code = 0;
    int times = 0;
  };

  const StandinOptions options;
  std::unique_ptr<ShardCore> shards;
  Holdback holdback;

  mutable common::Mutex mu;  // everything below
  bool started GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  uint32_t leader GUARDED_BY(mu) = 0;
  std::string state_path GUARDED_BY(mu);  // empty: nothing kept
  MasterState state GUARDED_BY(mu);
  std::map<uint32_t, PoolRun> pools GUARDED_BY(mu);
  std::set<uint32_t> down GUARDED_BY(mu);
  std::set<uint32_t> hung GUARDED_BY(mu);
  std::map<std::string, Injection> codes GUARDED_BY(mu);
  std::map<std::string, int64_t> delays GUARDED_BY(mu);
  std::map<std::string, int> shorts GUARDED_BY(mu);
  std::map<uint64_t, std::set<uint32_t>> flips GUARDED_BY(mu);
  std::map<std::string, int64_t> calls GUARDED_BY(mu);
  std::vector<std::string> notes GUARDED_BY(mu);
  std::vector<ServerAddress> masters GUARDED_BY(mu);
  std::vector<ServerSlot> servers GUARDED_BY(mu);  // index server - 1
  ServerAddress admin GUARDED_BY(mu);

  // Endpoints, destroyed before the services they serve.
  std::vector<std::unique_ptr<pb::Service>> master_services;
  std::unique_ptr<pb::Service> admin_service;
  std::vector<std::unique_ptr<rpc::Server>> master_rpcs;
  std::unique_ptr<rpc::Server> admin_rpc;
  common::Mutex log_mu;  // one line at a time to the log sink; guards no member

  void Log(const std::string& line) {
    common::MutexLock l(log_mu);
    if (options.log) {
      options.log(line);
    } else {
      std::cout << line << std::endl;
    }
  }

  std::shared_ptr<const MapSet> Maps() const { return shards->maps(); }

  // --- State. ---
  bool SaveLocked(std::string* why = nullptr) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (state_path.empty()) return true;
    std::string error;
    if (SaveMasterState(state_path, state, &error)) return true;
    Log("chunkstore: state not saved: " + error);
    if (why != nullptr) *why = error;
    return false;
  }

  std::vector<VdiskAddress> VdisksLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::vector<VdiskAddress> v;
    for (size_t i = 0; i < servers.size(); ++i) {
      const std::string control = servers[i].address.as_str();
      v.push_back({static_cast<uint32_t>(i + 1),
                   options.data_address.empty() ? control : options.data_address + "@0," + control});
    }
    return v;
  }

  // Builds every pool's map from the current addresses and down vdisks; a
  // pool whose map changed moves one version on. The new maps are served in
  // one step, versions and maps together.
  void RebuildMapsLocked() EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const std::shared_ptr<const MapSet> old = Maps();
    auto next = std::make_shared<MapSet>();
    const std::vector<VdiskAddress> vdisks = VdisksLocked();
    for (PoolSpec params : options.pools) {
      params.capacity_mib = static_cast<uint32_t>(std::min<uint64_t>(
          UINT32_MAX, shards->pool_space(params.pool_id) * options.servers / params.shard_cnt() >> 20));
      MasterState::Pool& kept = state.pools[params.pool_id];
      auto view = std::make_shared<PoolView>();
      view->params = params;
      view->map = BuildMap(params, vdisks, down, 1);
      const uint32_t crc = MapFingerprint(view->map);
      uint64_t ver = 1;
      if (old) {
        const PoolView& before = *old->at(params.pool_id);
        ver = before.map.cdmap_ver() + (MapFingerprint(before.map) == crc ? 0 : 1);
      } else if (kept.cdmap_ver != 0) {
        ver = kept.cdmap_ver + (kept.map_crc == crc ? 0 : 1);
      }
      view->map.set_cdmap_ver(ver);
      kept.cdmap_ver = ver;
      kept.map_crc = crc;
      (*next)[params.pool_id] = std::move(view);
    }
    state.down_vdisks = down;
    SaveLocked();
    shards->SetMaps(std::move(next));
  }

  // --- Faults on the call path. ---
  int64_t CountAndDelay(const std::string& op) {
    common::MutexLock l(mu);
    ++calls[op];
    auto it = delays.find(op);
    return it == delays.end() ? 0 : it->second;
  }

  int TakeCode(const std::string& op) {
    common::MutexLock l(mu);
    auto it = codes.find(op);
    if (it == codes.end() || it->second.times <= 0) return 0;
    const int code = it->second.code;
    if (--it->second.times == 0) codes.erase(it);
    return code;
  }

  bool TakeShort(const std::string& op) {
    common::MutexLock l(mu);
    auto it = shorts.find(op);
    if (it == shorts.end() || it->second <= 0) return false;
    if (--it->second == 0) shorts.erase(it);
    return true;
  }

  // Runs task now, after the op's delay, or once the server is released.
  void Dispatch(const std::string& op, uint32_t server, std::function<void()> task) {
    const int64_t delay = CountAndDelay(op);
    auto delayed = [this, delay, task = std::move(task)]() mutable {
      if (delay > 0) {
        holdback.After(delay, std::move(task));
      } else {
        task();
      }
    };
    bool hold = false;
    {
      common::MutexLock l(mu);
      hold = server != 0 && hung.count(server) != 0;
    }
    if (hold) {
      holdback.Hold(server, std::move(delayed));
    } else {
      delayed();
    }
  }

  void ChunkCall(uint32_t server, pb::RpcController* base, const store::ChunkIORequest* req,
                 store::ChunkIOResponse* resp, pb::Closure* done) {
    auto* cntl = dynamic_cast<rpc::Controller*>(base);
    const std::string op(ChunkOpName(req->type()));
    Dispatch(op, server, [this, server, cntl, req, resp, done, op] {
      rpc::ClosureGuard guard(done);
      bool is_down = false;
      std::set<uint32_t> flip;
      {
        common::MutexLock l(mu);
        is_down = down.count(server) != 0;
        if (auto it = flips.find(req->chunk_id()); it != flips.end()) flip = it->second;
      }
      if (is_down || cntl == nullptr) {
        // Down: the call itself fails, as with a disk nobody answers for.
        if (cntl != nullptr) cntl->SetFailed(kConnectFail, "vdisk %u is down", server);
        return;
      }
      if (int code = op.empty() ? 0 : TakeCode(op); code != 0) {
        resp->set_r(code);
        if (auto maps = Maps()) {
          if (auto it = maps->find(static_cast<uint32_t>(req->chunk_id() >> 56)); it != maps->end()) {
            resp->set_cdmap_ver(it->second->map.cdmap_ver());
          }
        }
        return;
      }
      // An append is answered once forced, off this thread.
      auto reply = std::make_shared<std::string>();
      shards->Serve(server, *req, cntl->request_attachment().to_string(), resp, reply.get(),
                    flip.empty() ? nullptr : &flip, [this, cntl, reply, op, done = guard.release()] {
                      rpc::ClosureGuard answered(done);
                      if (!op.empty() && !reply->empty() && TakeShort(op)) reply->pop_back();
                      if (!reply->empty()) cntl->response_attachment().append(std::move(*reply));
                    });
    });
  }

  // Whether a call of `op` to `server` is held back: the op delayed, or
  // the server hung.
  bool HeldBack(const std::string& op, uint32_t server) {
    common::MutexLock l(mu);
    return delays.count(op) != 0 || (server != 0 && hung.count(server) != 0);
  }

  // The data path's calls meet the delays and hangs the RPC route's do.
  // The request's bytes are the transport's only until this returns: a
  // call held back keeps a copy of its own.
  void DataCall(const store::ChunkIORequest& req, std::string_view attachment, store::ChunkIOResponse* resp,
                std::string* reply, ShardCore::Done done) {
    const std::string op(ChunkOpName(req.type()));
    if (!HeldBack(op, req.disk_id())) {
      CountAndDelay(op);
      return ServeData(req, attachment, resp, reply, std::move(done));
    }
    Dispatch(op, req.disk_id(),
             [this, req, bytes = std::string(attachment), resp, reply, done = std::move(done)]() mutable {
               ServeData(req, bytes, resp, reply, std::move(done));
             });
  }

  void ServeData(const store::ChunkIORequest& req, std::string_view attachment, store::ChunkIOResponse* resp,
                 std::string* reply, ShardCore::Done done) {
    const uint32_t server = req.disk_id();
    const std::string op(ChunkOpName(req.type()));
    bool is_down = false;
    std::set<uint32_t> flip;
    {
      common::MutexLock l(mu);
      // A server gone answers on no route.
      const bool gone = server >= 1 && server <= servers.size() && !servers[server - 1].rpc;
      is_down = down.count(server) != 0 || gone;
      if (auto it = flips.find(req.chunk_id()); it != flips.end()) flip = it->second;
    }
    if (is_down) {
      resp->set_r(kConnectFail);
      return done();
    }
    if (int code = op.empty() ? 0 : TakeCode(op); code != 0) {
      resp->set_r(code);
      return done();
    }
    shards->Serve(server, req, attachment, resp, reply, flip.empty() ? nullptr : &flip,
                  [this, reply, op, done = std::move(done)] {
                    if (!op.empty() && !reply->empty() && TakeShort(op)) reply->pop_back();
                    done();
                  });
  }

  // A master method: the op's faults, then the handler. set_r answers a
  // code in the reply (null: the call itself fails, as Ask has no r).
  void MasterCall(const std::string& op, pb::RpcController* base, pb::Closure* done, std::function<void(int)> set_r,
                  std::function<void()> handle) {
    Dispatch(op, 0, [this, op, base, done, set_r = std::move(set_r), handle = std::move(handle)] {
      rpc::ClosureGuard guard(done);
      if (int code = TakeCode(op); code != 0) {
        if (set_r) {
          set_r(code);
        } else if (auto* cntl = dynamic_cast<rpc::Controller*>(base); cntl != nullptr) {
          cntl->SetFailed(code, "%s", error::GetErrorMessage(code));
        }
        return;
      }
      handle();
    });
  }

  bool LeaderLocked(uint32_t endpoint) const EXCLUSIVE_LOCKS_REQUIRED(mu) { return endpoint == leader; }

  // --- Master handlers. ---
  void Ask(uint32_t endpoint, store::AskChunkMasterResponse* resp) {
    {
      common::MutexLock l(mu);
      if (!LeaderLocked(endpoint)) {
        resp->set_success(false);
        return;
      }
    }
    resp->set_success(true);
    // The snapshot is held for the loop: a range over *Maps() would drop it
    // first, and a map rebuilt meanwhile would free what the loop reads.
    const std::shared_ptr<const MapSet> maps = Maps();
    for (const auto& [id, view] : *maps) {
      store::CDMapInfo* info = resp->add_cdmap_info();
      info->set_pool_id(id);
      info->set_cdmap_ver(view->map.cdmap_ver());
      info->set_pool_ver(view->map.pool().pool_ver());
    }
  }

  bool Leads(uint32_t endpoint) {
    common::MutexLock l(mu);
    return LeaderLocked(endpoint);
  }

  void PoolList(uint32_t endpoint, store::PoolListResponse* resp) {
    if (!Leads(endpoint)) return resp->set_r(kNotLeader);
    const std::shared_ptr<const MapSet> maps = Maps();
    for (const auto& [id, view] : *maps) *resp->add_pool_infos() = view->map.pool();
  }

  void MapRequest(uint32_t endpoint, const store::ChunkDistributionMapRequest& req,
                  store::ChunkDistributionMapResponse* resp) {
    if (!Leads(endpoint)) return resp->set_r(kNotLeader);
    const std::shared_ptr<const MapSet> maps = Maps();
    auto it = maps->find(req.pool_id());
    if (it == maps->end()) return resp->set_r(kNoPool);
    resp->set_req_pool_cdmap_ver(req.pool_cdmap_ver());
    resp->set_is_incremental(false);
    *resp->mutable_cdmap() = it->second->map;
  }

  // Where the pool's next chunk goes: the next group in turn, from the
  // sequence `seq`, whose every vdisk has room for a client's shard (a
  // whole shard, or a sixteenth of what clients may fill of a vdisk when
  // that is less, as on small test disks); a chunk with a shard on a vdisk
  // without it takes a client's append on its other shards while that one
  // refuses it, and the writer can neither retry the chunk nor use it. With
  // no such group, the group whose roomiest vdisk has the least room for
  // clients, so that a client's append meets a refusal on every shard and
  // stays retryable, while GC copies fill the reserve: an allocation does
  // not say who asks, and GC is what frees a full store. The sequence of
  // the chunk, or 0 when fewer vdisks than a chunk needs have room for a
  // block even in their reserve (the store is full for the pool).
  struct Placement {
    std::vector<bool> roomy;     // by group: every vdisk with room for a client's shard
    std::vector<uint64_t> most;  // by group: the most client room of its vdisks; UINT64_MAX: no room at all
  };
  Placement PlacementOf(const PoolView& view) const {
    const PoolSpec& params = view.params;
    const uint64_t shard = params.erasure_coded() ? params.chunk_size / params.data_shard_cnt : params.chunk_size;
    const uint64_t need = std::max<uint64_t>(1, std::min(shard, shards->client_space(params.pool_id) / 16));
    // A block of data with its metas.
    const uint64_t block = params.stripe_unit_size + params.stripe_unit_size / 64;
    std::vector<uint64_t> client(options.servers + 1, 0);
    std::vector<bool> any(options.servers + 1, false);
    for (uint32_t v = 1; v <= options.servers; ++v) {
      client[v] = shards->room(v, params.pool_id, false);
      any[v] = shards->room(v, params.pool_id, true) >= block;
    }
    Placement p{std::vector<bool>(params.total_pg_cnt, false), std::vector<uint64_t>(params.total_pg_cnt, UINT64_MAX)};
    const auto& pgs = view.map.pgs_set().pgs();
    for (uint32_t g = 0; g < params.avail_pg_cnt && g < static_cast<uint32_t>(pgs.size()); ++g) {
      bool roomy = true;
      bool placeable = true;
      uint64_t most = 0;
      for (const store::ShardInfo& s : pgs[static_cast<int>(g)].init_set()) {
        const uint32_t v = s.vdisk_id() <= options.servers ? s.vdisk_id() : 0;
        roomy = roomy && client[v] >= need;
        placeable = placeable && any[v];
        most = std::max(most, client[v]);
      }
      p.roomy[g] = roomy && placeable;
      if (placeable) p.most[g] = most;
    }
    return p;
  }
  static uint64_t Place(const Placement& p, uint64_t seq) {
    const uint64_t n = p.roomy.size();
    uint64_t best = 0;
    for (uint64_t s = seq; s < seq + n; ++s) {
      if (p.roomy[s % n]) return s;
      if (p.most[s % n] != UINT64_MAX && (best == 0 || p.most[s % n] < p.most[best % n])) best = s;
    }
    return best;
  }

  void Alloc(uint32_t endpoint, const store::ChunkAllocRequest& req, store::ChunkAllocResponse* resp) {
    common::MutexLock l(mu);
    if (!LeaderLocked(endpoint)) return resp->set_r(kNotLeader);
    if (req.chunk_cnt() == 0) return resp->set_r(kBad);
    if (req.chunk_cnt() > kMaxAllocCount) return resp->set_r(kTooMany);
    auto pit = pools.find(req.pool_id());
    const std::shared_ptr<const MapSet> maps = Maps();
    auto mit = maps->find(req.pool_id());
    if (pit == pools.end() || mit == maps->end()) return resp->set_r(kNoPool);
    PoolRun& run = pit->second;
    const PoolSpec& params = mit->second->params;
    const Placement placement = PlacementOf(*mit->second);
    const uint64_t issued_before = run.issued;
    for (uint32_t i = 0; i < req.chunk_cnt(); ++i) {
      if (params.alloc_cap != 0 && run.issued >= params.alloc_cap) return resp->set_r(kTooFew);
      // Groups that do not exist reach no shard, and are never placed on.
      const uint64_t seq = Place(placement, run.next_seq);
      if (seq == 0) {
        // Full for this pool: nothing of the answer is handed out.
        resp->clear_chunk_id();
        run.issued = issued_before;
        return resp->set_r(kDiskFull);
      }
      if (seq > kSeqMask) return resp->set_r(kTooFew);
      if (!state_path.empty() && seq >= run.seq_limit) {
        // The reservation is on disk before an id of it leaves.
        const uint64_t before = run.seq_limit;
        run.seq_limit = seq + kIdBlock;
        state.pools[params.pool_id].seq_limit = run.seq_limit;
        if (!SaveLocked()) {
          run.seq_limit = before;
          state.pools[params.pool_id].seq_limit = before;
          return resp->set_r(kTooFew);
        }
      }
      resp->add_chunk_id((uint64_t{params.pool_id} << 56) | seq);
      run.next_seq = seq + 1;
      ++run.issued;
    }
  }

  void PoolCap(uint32_t endpoint, const store::PoolCapacityRequest& req, store::PoolCapacityResponse* resp) {
    if (!Leads(endpoint)) return resp->set_r(kNotLeader);
    uint64_t used = 0;
    for (uint32_t v = 1; v <= options.servers; ++v) used += shards->used_bytes(v);
    const uint64_t total_mib = (options.disk_bytes * options.servers) >> 20;
    const uint64_t free_mib = total_mib - std::min(total_mib, used >> 20);
    resp->set_total_cluster_capacity(total_mib);
    resp->set_available_cluster_capacity(free_mib);
    const std::shared_ptr<const MapSet> maps = Maps();
    for (uint32_t id : req.pool_ids()) {
      auto it = maps->find(id);
      if (it == maps->end()) continue;
      // What clients can store: k of every n shards hold data (one of the
      // copies under replication).
      const uint64_t k = it->second->params.data_shard_cnt;
      const uint64_t n = it->second->params.shard_cnt();
      // What clients may fill and what their appends will still take: the
      // reserve is GC's, and a vdisk counts only while a group of it takes
      // appends, so a store that refuses every client reports no room.
      store::PoolCapInfo* info = resp->add_pool_cap_infos();
      info->set_pool_id(id);
      info->set_total_capacity((shards->client_space(id) * options.servers >> 20) * k / n);
      info->set_available_capacity((shards->client_room(it->second->map) >> 20) * k / n);
      info->set_topo_id(it->second->map.pool().topo_id());
    }
  }

  void ClusterInfo(uint32_t endpoint, store::ClusterInfoResponse* resp) {
    if (!Leads(endpoint)) return resp->set_r(kNotLeader);
    resp->set_wwn(options.wwn);
  }
};

namespace {

// One master endpoint; `endpoint` 0 leads unless the lead was moved.
class MasterFront : public store::ChunkMasterService {
 public:
  MasterFront(StandinChunkStore::Core* core, uint32_t endpoint) : core_(core), endpoint_(endpoint) {}

  void DealAskRequest(pb::RpcController* cntl, const store::AskChunkMasterRequest*, store::AskChunkMasterResponse* resp,
                      pb::Closure* done) override {
    core_->MasterCall("ask", cntl, done, nullptr, [this, resp] { core_->Ask(endpoint_, resp); });
  }
  void DealPoolListRequest(pb::RpcController* cntl, const store::PoolListRequest*, store::PoolListResponse* resp,
                           pb::Closure* done) override {
    core_->MasterCall(
        "pool_list", cntl, done, [resp](int r) { resp->set_r(r); }, [this, resp] { core_->PoolList(endpoint_, resp); });
  }
  void DealChunkDistributionMapRequest(pb::RpcController* cntl, const store::ChunkDistributionMapRequest* req,
                                       store::ChunkDistributionMapResponse* resp, pb::Closure* done) override {
    core_->MasterCall(
        "map", cntl, done, [resp](int r) { resp->set_r(r); },
        [this, req, resp] { core_->MapRequest(endpoint_, *req, resp); });
  }
  void DealChunkAllocRequest(pb::RpcController* cntl, const store::ChunkAllocRequest* req,
                             store::ChunkAllocResponse* resp, pb::Closure* done) override {
    core_->MasterCall(
        "alloc", cntl, done, [resp](int r) { resp->set_r(r); },
        [this, req, resp] { core_->Alloc(endpoint_, *req, resp); });
  }
  void DealPoolCapRequest(pb::RpcController* cntl, const store::PoolCapacityRequest* req,
                          store::PoolCapacityResponse* resp, pb::Closure* done) override {
    core_->MasterCall(
        "pool_cap", cntl, done, [resp](int r) { resp->set_r(r); },
        [this, req, resp] { core_->PoolCap(endpoint_, *req, resp); });
  }
  void DealClusterInfoRequest(pb::RpcController* cntl, const store::ClusterInfoRequest*,
                              store::ClusterInfoResponse* resp, pb::Closure* done) override {
    core_->MasterCall(
        "cluster_info", cntl, done, [resp](int r) { resp->set_r(r); },
        [this, resp] { core_->ClusterInfo(endpoint_, resp); });
  }

 private:
  StandinChunkStore::Core* core_;
  const uint32_t endpoint_;
};

// The chunk server of one vdisk.
class ServerFront : public store::ChunkServerService {
 public:
  ServerFront(StandinChunkStore::Core* core, uint32_t server) : core_(core), server_(server) {}

  void DealChunkIORequest(pb::RpcController* cntl, const store::ChunkIORequest* req, store::ChunkIOResponse* resp,
                          pb::Closure* done) override {
    core_->ChunkCall(server_, cntl, req, resp, done);
  }

 private:
  StandinChunkStore::Core* core_;
  const uint32_t server_;
};

class AdminFront : public chunkstore_standin::StandinAdminService {
 public:
  explicit AdminFront(StandinChunkStore* store) : store_(store) {}

  void Apply(pb::RpcController*, const chunkstore_standin::AdminRequest* req, chunkstore_standin::AdminResponse* resp,
             pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    std::string message;
    const std::string why = store_->ApplyFault(req->command(), &message);
    resp->set_r(why.empty() ? 0 : kRefused);
    resp->set_message(why.empty() ? message : why);
  }

 private:
  StandinChunkStore* store_;
};

// Starts a server for `service` on ip:port; a taken port falls back to a
// free one when `may_move`. Null when it cannot listen.
std::unique_ptr<rpc::Server> Listen(pb::Service* service, const ServerAddress& at, bool may_move,
                                    const rpc::ServerOptions* options, ServerAddress* bound) {
  for (const uint16_t port : {at.port(), uint16_t{0}}) {
    auto server = std::make_unique<rpc::Server>();
    if (server->AddService(service) != 0) return nullptr;
    ServerAddress a = at;
    a.set_port(port);
    if (server->Start(a, options) == 0) {
      *bound = a;
      bound->set_port(static_cast<uint16_t>(server->listen_port()));
      return server;
    }
    if (!may_move || port == 0) break;
  }
  return nullptr;
}

}  // namespace

StandinChunkStore::StandinChunkStore(StandinOptions options) : impl_(std::make_shared<Core>(std::move(options))) {}

StandinChunkStore::~StandinChunkStore() { Stop(); }

ShardCore& StandinChunkStore::core() { return *impl_->shards; }

// The set-up writes the state without the lock, which it cannot hold: it
// starts servers whose handlers take it, and stops them again on a failure.
// Nothing reads that state before `started` is set under the lock (the
// accessors are for a started store).
std::string StandinChunkStore::Start() NO_THREAD_SAFETY_ANALYSIS {
  Core& c = *impl_;
  {
    common::MutexLock l(c.mu);
    if (c.started) return "already started";
  }
  if (std::string why = CheckOptions(c.options); !why.empty()) return why;
  ServerAddress listen;
  ParseEndpoint(c.options.listen, &listen);

  bool found = false;
  if (!c.options.state_dir.empty()) {
    std::string error;
    if (!PrepareStateDir(c.options.state_dir, &error)) return error;
    c.state_path = MasterStatePath(c.options.state_dir);
    if (!LoadMasterState(c.state_path, &c.state, &found, &error)) return error;
    // Journals first: nothing is served before the shards are back.
    if (!c.shards->OpenJournals(c.options.state_dir, &c.notes, &error,
                                std::chrono::milliseconds(c.options.unsafe_ack_ms))) {
      return error;
    }
  } else if (std::string error; !c.shards->OpenMemoryJournals(&error)) {
    return error;
  }
  const uint64_t now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  for (const PoolSpec& p : c.options.pools) {
    Core::PoolRun run;
    if (c.state_path.empty()) {
      // Kept nowhere: ids start from the clock, so a restart does not repeat them.
      run.next_seq = now_ms;
    } else if (auto it = c.state.pools.find(p.pool_id); it != c.state.pools.end()) {
      run.next_seq = std::max<uint64_t>(1, it->second.seq_limit);
      run.seq_limit = it->second.seq_limit;
    }
    c.pools[p.pool_id] = run;
  }
  c.down.clear();
  for (uint32_t v : c.state.down_vdisks) {
    if (v >= 1 && v <= c.options.servers) c.down.insert(v);
  }

  auto fail = [&](const std::string& why) NO_THREAD_SAFETY_ANALYSIS {
    for (auto& s : c.master_rpcs) s->Stop(0), s->Join();
    for (auto& s : c.servers) {
      if (s.rpc) s.rpc->Stop(0), s.rpc->Join();
    }
    if (c.admin_rpc) c.admin_rpc->Stop(0), c.admin_rpc->Join();
    c.master_rpcs.clear();
    c.admin_rpc.reset();
    c.servers.clear();
    return why;
  };

  // Chunk servers, each on its port of before when it is free.
  c.servers.resize(c.options.servers);
  for (uint32_t n = 1; n <= c.options.servers; ++n) {
    Core::ServerSlot& slot = c.servers[n - 1];
    slot.service = std::make_unique<ServerFront>(&c, n);
    ServerAddress at = listen;
    const bool fixed = c.options.server_ports_first != 0;
    auto kept = fixed ? c.state.ports.end() : c.state.ports.find(n);
    at.set_port(fixed ? static_cast<uint16_t>(c.options.server_ports_first + n - 1)
                      : (kept == c.state.ports.end() ? 0 : kept->second));
    slot.rpc = Listen(slot.service.get(), at, !fixed, nullptr, &slot.address);
    if (!slot.rpc) {
      return fail("server " + std::to_string(n) + ": cannot listen on " +
                  (fixed ? at.as_str() + " (--server_ports)" : listen.ip_str()));
    }
    if (kept != c.state.ports.end() && kept->second != slot.address.port()) {
      c.notes.push_back("server " + std::to_string(n) + ": port " + std::to_string(kept->second) + " taken, moved to " +
                        std::to_string(slot.address.port()));
    }
    c.state.ports[n] = slot.address.port();
  }
  {
    common::MutexLock l(c.mu);
    c.RebuildMapsLocked();
  }

  // Master endpoints: the leader where asked (its port of before when the
  // port asked is 0), followers on free ports.
  for (uint32_t e = 0; e <= c.options.followers; ++e) {
    c.master_services.push_back(std::make_unique<MasterFront>(&c, e));
    ServerAddress at = listen;
    bool may_move = false;
    if (e == 0 && listen.port() == 0) {
      if (auto kept = c.state.ports.find(0); kept != c.state.ports.end()) {
        at.set_port(kept->second);
        may_move = true;
      }
    } else if (e > 0) {
      at.set_port(c.options.server_ports_first == 0
                      ? 0
                      : static_cast<uint16_t>(c.options.server_ports_first + c.options.servers + e - 1));
    }
    ServerAddress bound;
    auto server = Listen(c.master_services.back().get(), at, may_move, nullptr, &bound);
    if (!server) return fail("listen: cannot listen on " + at.as_str());
    if (e == 0) c.state.ports[0] = bound.port();
    c.masters.push_back(bound);
    c.master_rpcs.push_back(std::move(server));
  }
  // The data path's port, which the next start listens at again: a client
  // redials the address it had, and learns a new one only from a map.
  if (ServerAddress data; !c.options.data_address.empty() && ParseEndpoint(c.options.data_address, &data)) {
    c.state.data_port = data.port();
  }
  if (!c.options.admin_listen.empty()) {
    ServerAddress at;
    ParseEndpoint(c.options.admin_listen, &at);
    c.admin_service = std::make_unique<AdminFront>(this);
    rpc::ServerOptions so;
    // Loopback peers only, whatever the address.
    so.accept_peer = [](const ServerAddress& peer) { return Loopback(peer); };
    c.admin_rpc = Listen(c.admin_service.get(), at, false, &so, &c.admin);
    if (!c.admin_rpc) return fail("admin_listen: cannot listen on " + c.options.admin_listen);
  }
  {
    common::MutexLock l(c.mu);
    std::string why;
    if (!c.SaveLocked(&why)) return fail("state_dir " + c.options.state_dir + ": " + why);
    c.started = true;
  }
  c.holdback.Start();
  for (const std::string& f : c.options.faults) {
    if (std::string why = ApplyFault(f); !why.empty()) {
      Stop();
      return why;
    }
  }
  return "";
}

void StandinChunkStore::Stop() {
  Core& c = *impl_;
  std::vector<std::unique_ptr<rpc::Server>> rpcs;
  {
    common::MutexLock l(c.mu);
    if (!c.started || c.stopping) return;
    c.stopping = true;
  }
  // Held and delayed calls are answered now, so every server can join.
  c.holdback.Stop();
  {
    common::MutexLock l(c.mu);
    for (auto& s : c.master_rpcs) rpcs.push_back(std::move(s));
    for (auto& s : c.servers) {
      if (s.rpc) rpcs.push_back(std::move(s.rpc));
    }
    if (c.admin_rpc) rpcs.push_back(std::move(c.admin_rpc));
  }
  for (auto& s : rpcs) s->Stop(0);
  for (auto& s : rpcs) s->Join();
}

void StandinChunkStore::ServeDataRequest(const store::ChunkIORequest& request, std::string_view attachment,
                                         store::ChunkIOResponse* response, std::string* reply,
                                         std::function<void()> done) {
  impl_->DataCall(request, attachment, response, reply, std::move(done));
}

std::vector<ServerAddress> StandinChunkStore::master_addresses() const {
  common::MutexLock l(impl_->mu);
  return impl_->masters;
}

ServerAddress StandinChunkStore::server_address(uint32_t server) const {
  common::MutexLock l(impl_->mu);
  if (server < 1 || server > impl_->servers.size()) return ServerAddress();
  return impl_->servers[server - 1].address;
}

ServerAddress StandinChunkStore::admin_address() const {
  common::MutexLock l(impl_->mu);
  return impl_->admin;
}

std::vector<std::string> StandinChunkStore::start_notes() const {
  common::MutexLock l(impl_->mu);
  return impl_->notes;
}

std::shared_ptr<const MapSet> StandinChunkStore::maps() const { return impl_->Maps(); }

std::optional<store::ChunkDistributionMap> StandinChunkStore::Map(uint32_t pool_id) const {
  const std::shared_ptr<const MapSet> m = maps();
  if (!m) return std::nullopt;
  auto it = m->find(pool_id);
  if (it == m->end()) return std::nullopt;
  return it->second->map;
}

bool StandinChunkStore::VerifyParity(uint64_t chunk_id, std::string* why) const {
  std::string ignored;
  return impl_->shards->VerifyParity(chunk_id, why != nullptr ? why : &ignored);
}

void StandinChunkStore::SetReplyCode(const std::string& op, int code, int times) {
  common::MutexLock l(impl_->mu);
  if (times <= 0 || code == 0) {
    impl_->codes.erase(op);
  } else {
    impl_->codes[op] = Core::Injection{code < 0 ? -code : code, times};
  }
}

void StandinChunkStore::SetDelay(const std::string& op, int64_t ms) {
  common::MutexLock l(impl_->mu);
  if (ms <= 0) {
    impl_->delays.erase(op);
  } else {
    impl_->delays[op] = ms;
  }
}

void StandinChunkStore::SetShortReplies(const std::string& op, int times) {
  common::MutexLock l(impl_->mu);
  if (times <= 0) {
    impl_->shorts.erase(op);
  } else {
    impl_->shorts[op] = times;
  }
}

void StandinChunkStore::SetServerHung(uint32_t server, bool hung) {
  {
    common::MutexLock l(impl_->mu);
    if (hung) {
      impl_->hung.insert(server);
      return;
    }
    impl_->hung.erase(server);
  }
  impl_->holdback.Release(server);
}

std::string StandinChunkStore::SetServerGone(uint32_t server, bool gone) {
  Core& c = *impl_;
  std::unique_ptr<rpc::Server> stopping;
  {
    common::MutexLock l(c.mu);
    if (!c.started || c.stopping) return "not serving";
    if (server < 1 || server > c.servers.size()) return "no server " + std::to_string(server);
    Core::ServerSlot& slot = c.servers[server - 1];
    if (gone) {
      if (!slot.rpc) return "";
      stopping = std::move(slot.rpc);
    } else {
      if (slot.rpc) return "";
      ServerAddress bound;
      slot.rpc = Listen(slot.service.get(), slot.address, c.options.server_ports_first == 0, nullptr, &bound);
      if (!slot.rpc) return "server " + std::to_string(server) + ": cannot listen again";
      if (bound != slot.address) {
        // Its port was taken meanwhile: the maps name the new one.
        slot.address = bound;
        c.state.ports[server] = bound.port();
        c.RebuildMapsLocked();
      }
      return "";
    }
  }
  // New calls are refused first; then its held calls go on, and the server
  // joins once every call is answered.
  stopping->Stop(0);
  c.holdback.Release(server);
  stopping->Join();
  return "";
}

std::string StandinChunkStore::SetVdiskDown(uint32_t vdisk, bool down) {
  common::MutexLock l(impl_->mu);
  if (vdisk < 1 || vdisk > impl_->options.servers) return "no vdisk " + std::to_string(vdisk);
  const bool changed = down ? impl_->down.insert(vdisk).second : impl_->down.erase(vdisk) != 0;
  if (changed) impl_->RebuildMapsLocked();
  return "";
}

std::string StandinChunkStore::MoveLeader(uint32_t endpoint) {
  common::MutexLock l(impl_->mu);
  if (endpoint > impl_->options.followers) return "no master endpoint " + std::to_string(endpoint);
  impl_->leader = endpoint;
  return "";
}

void StandinChunkStore::SetFlipBlock(uint64_t chunk_id, uint32_t block, bool flip) {
  common::MutexLock l(impl_->mu);
  if (flip) {
    impl_->flips[chunk_id].insert(block);
  } else if (auto it = impl_->flips.find(chunk_id); it != impl_->flips.end()) {
    it->second.erase(block);
    if (it->second.empty()) impl_->flips.erase(it);
  }
}

void StandinChunkStore::SetCheckShardVer(bool check) { impl_->shards->set_check_shard_ver(check); }

void StandinChunkStore::ClearFaults() {
  std::set<uint32_t> hung;
  std::set<uint32_t> down;
  {
    common::MutexLock l(impl_->mu);
    impl_->codes.clear();
    impl_->delays.clear();
    impl_->shorts.clear();
    impl_->flips.clear();
    impl_->leader = 0;
    hung.swap(impl_->hung);
    down = impl_->down;
  }
  for (uint32_t s : hung) impl_->holdback.Release(s);
  for (uint32_t n = 1; n <= impl_->options.servers; ++n) SetServerGone(n, false);
  for (uint32_t v : down) SetVdiskDown(v, false);
  SetCheckShardVer(true);
}

std::string StandinChunkStore::ApplyFault(std::string_view text, std::string* message) {
  FaultCommand c;
  std::string why;
  if (!ParseFaultCommand(text, &c, &why)) return why;
  std::string done = std::string(text);
  switch (c.kind) {
    case FaultCommand::kCode:
      SetReplyCode(c.op, static_cast<int>(c.value), static_cast<int>(c.times));
      break;
    case FaultCommand::kDelay:
      SetDelay(c.op, c.value);
      break;
    case FaultCommand::kShort:
      SetShortReplies(c.op, static_cast<int>(c.times));
      break;
    case FaultCommand::kHang:
    case FaultCommand::kRelease:
      if (c.value > impl_->options.servers) return "no server " + std::to_string(c.value);
      SetServerHung(static_cast<uint32_t>(c.value), c.kind == FaultCommand::kHang);
      break;
    case FaultCommand::kGone:
    case FaultCommand::kBack:
      why = SetServerGone(static_cast<uint32_t>(c.value), c.kind == FaultCommand::kGone);
      break;
    case FaultCommand::kDown:
    case FaultCommand::kUp:
      why = SetVdiskDown(static_cast<uint32_t>(c.value), c.kind == FaultCommand::kDown);
      break;
    case FaultCommand::kLeader:
      why = MoveLeader(static_cast<uint32_t>(c.value));
      break;
    case FaultCommand::kFlip:
    case FaultCommand::kUnflip:
      SetFlipBlock(c.chunk_id, static_cast<uint32_t>(c.value), c.kind == FaultCommand::kFlip);
      break;
    case FaultCommand::kShardVerCheck:
      SetCheckShardVer(c.value != 0);
      break;
    case FaultCommand::kClear:
      ClearFaults();
      break;
    case FaultCommand::kStatus: {
      common::MutexLock l(impl_->mu);
      done = "leader " + std::to_string(impl_->leader);
      if (auto maps = impl_->Maps()) {
        for (const auto& [id, view] : *maps) {
          done += " pool " + std::to_string(id) + " cdmap_ver " + std::to_string(view->map.cdmap_ver());
        }
      }
      for (uint32_t v : impl_->down) done += " down " + std::to_string(v);
      for (uint32_t s : impl_->hung) done += " hung " + std::to_string(s);
      done += " held " + std::to_string(impl_->holdback.held());
      // Each pool's free room on every vdisk together (raw, the reserve in),
      // then what it may still add on each vdisk, in KiB: a client's append,
      // then a GC copy's (the reserve too).
      if (auto maps = impl_->Maps()) {
        done += " free_mib";
        for (const auto& [id, view] : *maps) {
          uint64_t room = 0;
          for (uint32_t v = 1; v <= impl_->options.servers; ++v) room += impl_->shards->room(v, id, true);
          done += " " + std::to_string(id) + ":" + std::to_string(room >> 20);
        }
        for (const auto& [id, view] : *maps) {
          for (uint32_t v = 1; v <= impl_->options.servers; ++v) {
            done += fmt::format(" room {}:{} {}/{}", id, v, impl_->shards->room(v, id, false) >> 10,
                                impl_->shards->room(v, id, true) >> 10);
          }
        }
      }
      break;
    }
    case FaultCommand::kMemory: {
      const ShardCore::Footprint f = impl_->shards->footprint();
      done = fmt::format(
          "shards {} tombstones {} pieces {} chunks {} index_bytes {} cache_bytes {} cache_capacity {} "
          "used_bytes {} journal_bytes {}",
          f.shards, f.tombstones, f.pieces, f.chunks, f.index_bytes, f.cache_bytes, f.cache_capacity, f.used_bytes,
          f.journal_bytes);
      break;
    }
  }
  if (!why.empty()) return why;
  if (message != nullptr) *message = done;
  return "";
}

int64_t StandinChunkStore::CallCount(const std::string& op) const {
  common::MutexLock l(impl_->mu);
  auto it = impl_->calls.find(op);
  return it == impl_->calls.end() ? 0 : it->second;
}

size_t StandinChunkStore::HeldCalls() const { return impl_->holdback.held(); }

}  // namespace zelbo::tolm::tools::chunkstore
