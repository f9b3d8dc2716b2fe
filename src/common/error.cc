#include "common/error.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "common/parallel_map.h"
#include "common/rpc_errno.h"

namespace zelbo::tolm::error {

namespace {

struct CatalogueEntry {
  int code;
  const char* text;
};

// The system's own codes and their texts, sorted by code. A constant table
// needs no initialisation, so lookups work from any static initialiser.
constexpr CatalogueEntry kCatalogue[] = {
    // 110xx
    {11001, "no memory available"},
    {11002, "info is not exist"},
    {11003, "I don't support"},
    {11004, "Unimplemented"},
    {11005, "unknown CPU architecture"},
    {11006, "invalid arguments"},
    // 112xx
    {11201, "coroutine collector empty"},
    {11202, "coroutine timeout"},
    {11203, "read config failed"},
    // 113xx
    {11301, "BRPC No Method"},
    // 118xx
    {11801, "invalid network header"},
    {11802, "not match network type"},
    {11803, "network header size is too short"},
    {11804, "network header size is too long"},
    {11805, "no support network type"},
    {11807, "block pool is not init yet"},
    {11808, "proxy pool is not init yet"},
    {11809, "network register memory failed"},
    {11810, "network parameter is wrong"},
    {11811, "network ip addr is wrong"},
    {11812, "failed to start network service"},
    {11813, "failed to open network connection"},
    {11815, "network head crc is wrong"},
    {11816, "network data crc is wrong"},
    {11817, "failed to set recieve callback function"},
    {11818, "failed to set recieve callback ctx"},
    {11819, "failed to set send callback function"},
    {11820, "memory is outof bounds"},
    {11821, "failed to init network"},
    {11822, "failed to register rdma memory"},
    {11823, "message is not in send buffer"},
    {11824, "message timeout"},
    {11825, "block pool is empty"},
    {11826, "network invalid msg"},
    {11827, "network head length is wrong"},
    {11828, "network data length is wrong"},
    {11829, "failed to register conn status"},
    {11830, "message header magic is wrong"},
    {11831, "message header version is wrong"},
    {11832, "message header tag is wrong"},
    {11833, "message header type is wrong"},
    {11834, "func is not implemented in server"},
    {11835, "data is modified in sending"},
    {11836, "network send data crc is wrong"},
    {11837, "network reply data crc is wrong"},
    {11838, "network can not get connection info"},
    {11839, "network is not inited"},
    {11840, "network unknown error"},
    // 119xx
    {11901, "coordinator: no watch"},
    {11902, "coordinator: lease keepalive fail"},
    {11903, "coordinator: lease closed by user"},
    {11904, "coordinator: lease expired closed"},
    {11905, "coordinator: lease closed by user revoke"},
    {11906, "coordinator: lock deadline exceeded"},
    // 121xx
    {12101, "offset does not match current chunk length"},
    {12102, "chunk is not exist"},
    {12103, "chunk disk is down"},
    {12104, "chunk read or write io error"},
    {12105, "chunkserver is overload"},
    {12106, "read exceeds the length of chunk"},
    {12107, "chunk disk is full"},
    {12108, "chunk disk location is error"},
    {12109, ""},
    {12110, "chunk scrub error"},
    {12111, ""},
    {12112, "chunk try again"},
    {12113, "chunk invalid parameter"},
    {12114, "chunk internal error, may have no journal space or memory"},
    {12115, "chunk is already sealed"},
    {12116, "chunk is not prepare seal yet"},
    {12117, "chunk is already deleted"},
    {12118, "shard count of provided insufficient."},
    {12119, ""},
    {12120, ""},
    {12121, "cma invalid parameter"},
    {12122, "cdmap check error"},
    {12123, ""},
    {12124, "cma rpc channel init failed"},
    {12125, "chunk check crc error"},
    {12126, "skip chunk in scrubbing"},
    {12127, "can not repair this chunk"},
    {12128, "spdk memory not enough"},
    {12129, "No chunk strategy support"},
    {12130, "EC chunk can not fix"},
    {12131, "Invalid seal_len"},
    {12132, "Chunk is already sealed"},
    {12133, "EC Code and Data not match"},
    {12134, "chunk is busy now, maybe writting/deleting"},
    {12135, "enqueue failed, queue maybe full"},
    {12136, "chunk sever pg ver check failed"},
    {12137, "Can not get pg version"},
    {12138, "Inconsisted chunk found in pg fast check"},
    {12139, "IO timeout"},
    {12140, "chunk ever write failed, can not write"},
    {12141, "chunk server acquire/verify recovery transaction fail"},
    {12142, "data from kv crc check failed"},
    {12143, "common error code for fastseal"},
    {12144, "common error code for queryseal"},
    {12145, "fastseal faild. try original seal process."},
    {12146, "failed to get protection level."},
    {12147, "failed to get vdisk info."},
    {12148, "found partially purged chunk which can't be fixed."},
    {12149, "Invalid source shards of recovering."},
    // 122xx
    {12201, "pool is not exist"},
    {12202, "alloc chunks Fails"},
    {12203, "cdmap is not exist"},
    {12204, "chunkmaster is not leader"},
    {12205, "pool is already deleted"},
    {12206, "conflict scrub task found"},
    {12207, "scrub task not found"},
    {12208, "alloc chunks less than wanted"},
    {12209, "cm has same cdmap version with request, don't need to update"},
    {12210, "CMA busy."},
    {12211, "alloc chunk count greater than config, default:512."},
    // 123xx
    {12300, "new object mem error"},
    {12301, "not enough chunk shard"},
    {12302, "no chunk to be appended"},
    {12303, "chunk is appending"},
    {12304, "exceed chunk length"},
    {12305, "wrong parameters"},
    {12306, "chunk need seal"},
    {12307, "chunk have inflighting io"},
    {12308, "connect fail"},
    {12310, "pool is not opened"},
    {12312, "last append chunk error"},
    // 124xx
    {12401, "ETCD abnormal"},
    {12402, "client is not exist"},
    {12403, "filesyste is not exist"},
    {12404, "mds is not exist"},
    {12407, "directory or file is invalid"},
    {12408, "directory or file is creating"},
    {12409, "failed to query the chunk"},
    {12410, "file is locked"},
    {12411, "applying cliend ID failed"},
    {12412, "parameter is error"},
    {12413, "seal chunk failed"},
    {12414, "write DB failed"},
    {12415, "names cannot carry the suffix _delete"},
    {12416, "open pool fail when creating filsystem"},
    {12417, "file is not locked"},
    {12418, "repeat chunk when allocating chunk"},
    {12419, "alloc node id failed"},
    {12420, "delete etcd failed"},
    {12421, "duvezedo is not leader"},
    {12422, "meta data encode fail"},
    {12423, "the client does not carry the absolute path"},
    {12424, "key is not exist"},
    {12425, "version is too old"},
    {12426, "split info is error"},
    {12427, "etcd read failed"},
    {12428, "applying for chunks Fails"},
    {12429, "directory or file is already deleted"},
    // 125xx
    {12501, "pool is opening"},
    {12502, "filesystem is mounting"},
    {12503, "filesystem is mounted"},
    {12504, "filesystem is not mounted"},
    {12505, "file is not closed"},
    {12506, "file is not opened"},
    {12507, "file is opening"},
    {12508, "file is closing"},
    {12509, "file have inflighting io"},
    {12510, "in allocating chunks"},
    {12511, "no chunk in metacache"},
    {12512, "seal length is wrong"},
    {12513, "chunk not need seal"},
    {12514, "no chunk to read"},
    {12515, "not inflight io"},
    {12516, "file is appending"},
    {12517, "file is reading"},
    {12518, "diretory is already existed"},
    {12519, "file is already existed"},
    {12520, "no write auth"},
    {12521, "no read auth"},
    {12522, "metacache is sealing"},
    {12523, "chunk is sealed"},
    {12524, "try again"},
    {12525, "input param not valid"},
    {12526, "vantrel client internal error"},
    {12527, "file is already opened"},
    {12528, "Reached the max limitation of files number."},
    {12529, "Client is already released."},
    {12530, "Client is busy."},
    {12531, "Reached max opened file number."},
    {12532, "Get mds info for particular inode shard failed."},
    {12533, "Get mds info for particular name shard failed."},
    {12534, "not supported by the client"},
    {12535, "op need to be retried."},
    {12536, "Can not open a inode with RW mode more than one times."},
    {12537, "Client is already dead."},
    {12538, "op need to be retried immediately."},
    {12539, "Bad read length."},
    // 126xx
    {12600, "mds local fs version is larger than received"},
    {12601, "mds local shard version is larger than received"},
    {12602, "same shard start but different end"},
    {12603, "shard already running in current shard"},
    {12604, "mds lost connection to duvezedo, redo in 1 sec"},
    {12605, "filesystem is deleteing, redo in 1 sec"},
    {12606, "alloc chunk failed, please check pool is OK"},
    {12607, "shard is not exist in mds"},
    {12608, "name is exist in filesystem"},
    {12609, "write inode to chunk failed, retry please"},
    {12610, "queue is full, retry later"},
    {12611, "filesystem is deleted"},
    {12612, "client fs version is larger than mds fs version, impossible"},
    {12613, "receive shard version is different mds shard_ver, retry"},
    {12614, "op is not support, illeagal parameter"},
    {12615, "client inode shard version is different mds shard_ver, retry"},
    {12616, "shard is not exist when load chunk info"},
    {12617, "chunk is not enough"},
    {12618, "file is exist"},
    {12619, "can't write to all log chunk, should retry"},
    {12620, "read config from master failed."},
    {12621, "Can not found log entry with given sequence number."},
    {12622, "iter has reached the end of wal."},
    {12623, "nameshard is already exist."},
    {12624, "seal chunk failed."},
    {12625, "file is not exist."},
    {12626, "diretory is already exist."},
    {12627, "diretory is not exist."},
    {12628, "inode is writing by other client."},
    {12629, "shard resume from log failed."},
    {12630, "shard resume from sst failed."},
    {12631, "target mds is error."},
    {12632, "shard is loading."},
    {12633, "checkpoint task is exist."},
    {12634, "the path is not a file."},
    {12635, "the path is not a directory."},
    {12636, "inode is not exist."},
    {12637, "the chunk to modify is not exist in inode."},
    {12638, "chunk len is error when read sst buffer from chunk."},
    {12639, "check sum is error when read sst buffer."},
    {12640, "MDS no mem."},
    {12641, "Failed when check wal entry."},
    {12642, "is deleting."},
    {12643, "check point chunk length is wrong."},
    {12645, "Internal error: task stage is not support."},
    {12646, "Internal error: task op is not support."},
    {12647, "fs is loading, redo later."},
    {12648, "shard is not belong to current mds."},
    {12649, "Wal log error, can't replay log."},
    {12650, "client ref error, less than 0."},
    {12651, "file is opened by other clientid"},
    {12652, "invalid fs op in log."},
    {12653, "the client id is not in the refs of inode."},
    {12654, "the client already got the read ref of inode."},
    {12655, "name shard should wait inode load."},
    {12656, "rollback op."},
    {12657, "fs is busy, please try later."},
    {12658, "load in wrong MDS."},
    {12659, "parse sst failed."},
    {12660, "new path of rename is a directory."},
    {12661, "IO error when read/write chunk."},
    {12662, "try to create a illeagal path name."},
    {12663, "MDS get a wrong FS ver different with the current FS."},
    {12664, "MDS get a client id not exit in the client map."},
    {12665, "try to modify chunk in inode but chunk id not exit."},
    {12666, "try to modify chunk in inode but inode meta different."},
    {12667, "wal log length error."},
    {12668, "wal log need change chunk."},
    {12669, "wal log deserialization failed."},
    {12670, "bad wal log version in DB."},
    // 130xx
    {13000, "kv layer received invalid parameters"},
    {13001, "kv layer not initialized"},
    {13002, "kv layer already initialized"},
    {13003, "da rurure shutdown"},
    {13004, "kv layer parse message failed"},
    {13005, "kv layer serialize failed"},
    {13006, "invalid brpc stream id"},
    // 131xx
    {13100, "da rurure cannot load master endpoint from config file"},
    {13101, "invalid new leader"},
    {13102, "da rurure master cooldown"},
    {13103, "slot server is not responsible for this subqueue"},
    {13110, "invalid meta pool"},
    {13111, "invalid data pool"},
    {13112, "index server index not found"},
    {13113, "index server index already open"},
    {13114, "index server index parallelly open"},
    {13115, "bad region index key"},
    {13116, "bad region index value"},
    {13117, "Too many regions."},
    {13118, "slot server: slot opening"},
    {13119, "slot server: slot closing"},
    {13120, "slot server: slot not ready"},
    {13121, "slot server: unexpected slot state"},
    {13122, "slot server: slot already closed"},
    {13123, "slot server: slot unwritable"},
    {13124, "slot server: slot already in emigration"},
    {13125, "slot server: slot already in immigration"},
    {13126, "slot server: wal load invalid header"},
    {13127, "slot server: wal load invalid region sn"},
    {13128, "slot server: wal load discontinuous lsn"},
    {13129, "slot server write buffer full"},
    {13130, "slot server write stall"},
    {13131, "slot server write rate limit"},
    {13132, "slot server: chunk list uninitialized"},
    {13133, "slot server write chunk limit"},
    {13140, "slot server: data need padding"},
    {13149, "slot server: invalid region meta"},
    {13150, "slot server pool not found"},
    {13151, "slot server slot not found"},
    {13152, "slot server slot already open"},
    {13153, "slot server region not found"},
    {13154, "slot server region already open"},
    {13155, "slot server region not ready"},
    {13156, "slot server region closed"},
    {13157, "slot server region is being deleted"},
    {13158, "slot server offset out of range"},
    {13159, "slot server length out of range"},
    {13160, "slot server offset unaligned"},
    {13161, "slot server length unaligned"},
    {13162, "slot server write zero length"},
    {13163, "slot server read zero length"},
    {13164, "slot server read incorrect meta"},
    {13165, "slot server read incorrect LBA"},
    {13166, "slot server read incorrect version"},
    {13167, "slot server read incorrect CRC"},
    {13168, "slot server: write version earlier than current version"},
    {13169, "slot server: write version growth too large"},
    {13170, "slot server: incomplete data in write cache, next flush"},
    {13171, "Invalid gc level"},
    {13172, "Record Gc chunk list failed"},
    {13173, "Record Gc delete chunk list failed"},
    {13174, "Update data index failed"},
    {13175, "rollback version less current version"},
    {13180, "slot server multiversion not found"},
    {13181, "slot server invalid region multi version"},
    {13182, "slot server region is updating version"},
    {13183, "slot server invalid region update version sn"},
    {13184, "slot server region update version failed"},
    {13185, "slot server compact region version not found"},
    {13186, "other version rollback is processing"},
    {13187, "other version copy is processing"},
    {13188, "other version capacity is processing"},
    {13189, "slot switch status off"},
    {13190, "slot flush db error"},
    // 132xx
    {13201, "region not exists"},
    {13202, "key already exists"},
    {13203, "invalid parameters"},
    {13204, "the slotserver is invalid"},
    {13205, "not all quarnode register itself to quarhead"},
    {13206, "The pool state is not available"},
    {13207, "quarhead get/write data from coodinator exception"},
    {13208, "this slotserver not register to quarhead"},
    {13209, "this slotserver had unregistered"},
    {13210, "quarhead election init repeated"},
    {13211, "quarhead keep election lease init repeated"},
    {13212, "current quarhead is not leader"},
    {13213, "get quarhead leader failed"},
    {13214, "the quarhead cluster abnormal"},
    {13215, "get view version failed"},
    {13216, "update view version failed"},
    {13217, "this slotserver was permanent failure"},
    {13218, "no active reapnode for gc task"},
    {13219, "no region need to be gc"},
    {13220, "no active slotserver in cluster"},
    {13221, "this slotserver is doing shrink task"},
    {13222, "slotserver is doing expand task"},
    {13223, "no pool info in coordinator"},
    {13224, "no gc info need to get"},
    {13225, "region already exist"},
    {13226, "region is creating"},
    {13227, "no slotserver manage this slot"},
    {13228, "quarhead is doing UpdateRegionsVersion"},
    {13229, "migrate slot's from server and target server is same"},
    {13230, "doing migrate slot"},
    {13231, "client no need to update view"},
    {13232, "image not exist, please check if create the image"},
    {13233, "notify ack timeout"},
    {13234, "invalid rollback request"},
    {13235, "cluster stop io and management operation"},
    {13236, "QuarHead rpc channel init failed"},
    {13237, "now forbid gc"},
    {13240, "invalid space name"},
    {13241, "space alreay exists"},
    {13242, "space not found"},
    {13243, "empty space list"},
    {13244, "no space available"},
    {13245, "invalid space config"},
    {13246, "query pools info failed"},
    {13247, "pools on multiple topologies"},
    {13248, "server indeterminate space"},
    {13249, "server alreay exists"},
    {13250, "server not found"},
    {13251, "last server fault"},
    {13252, "over half servers fault"},
    {13253, "slotserver and slot not in same space"},
    {13254, "slotserver already fault or offline"},
    {13255, "slot not in this slotserver"},
    {13256, "space has slot(s) down"},
    {13257, "space all slots down"},
    {13258, "client input regions not rgiht"},
    {13259, "invalid space id"},
    {13260, "space has slot(s) not report status"},
    {13261, "space has no any reapnode"},
    {13262, "reapnode not in space"},
    {13263, "not all reapnode response ListGCJobs"},
    {13264, "no normal slotserver"},
    {13265, "pool not exists"},
    {13266, "fs not exists or abnormal, please check"},
    // 133xx
    {13301, "create client failed"},
    {13302, "no region exist"},
    {13304, "no kv/slot server exist"},
    {13306, "read config failed"},
    {13309, "wrong parameters"},
    {13310, "kv client exception"},
    {13311, "no key exist"},
    {13312, "watch key failed"},
    {13317, "can not get sub queue map"},
    {13318, "kv client no global init"},
    {13319, "kv client no thread init"},
    {13320, "invalid region id"},
    {13321, "quarlink timeout"},
    {13322, "quarlink head crc is wrong"},
    {13323, "quarlink data crc is wrong"},
    {13324, "quarlink is not inited"},
    {13325, "not supported by the client type"},
    {13326, "key duplicated watch"},
    {13327, "watch key closed"},
    {13328, "wrong data length"},
    {13331, "quarlink slot view not match"},
    {13332, "cannot init quarlink success"},
    {13333, "there are some watch not time out, no delete with check watch"},
    {13335, "stream create fail"},
    {13336, "quarlink brpc cntl fail"},
    {13337, "notify ack num less than total watchers num"},
    {13338, "retry watch request time out"},
    {13339, "quarlink get view version error"},
    {13340, "quarlink no region cache info"},
    {13341, "quarlink no server addr view cache info"},
    {13342, "quarlink no subqueue cache info"},
    // 134xx
    {13400, "gc server shutdown"},
    {13401, "leader of quarhead not belong this cluster"},
    {13402, "error in gccallback cause by Stop Gc Task"},
    {13404, "max gc chunk_id not exist in wal_chunk_list"},
    {13405, "gc info for double check was wrong"},
    {13408, "can't stop all gc jobs in limited time"},
    {13409, "parese stream fail"},
    {13410, "meta pool id is mess"},
    {13411, "stream callback doesn't return in limited time"},
    // 135xx
    {13500, "TSO Not Leader"},
    // 136xx
    {13601, "index server db failed"},
    {13602, "index server shard not found"},
    {13603, "shard don't locate in current index server"},
    {13604, "index server db stopped"},
};

constexpr bool CatalogueSortedAndUnique() {
  for (size_t i = 1; i < std::size(kCatalogue); ++i) {
    if (kCatalogue[i - 1].code >= kCatalogue[i].code) return false;
  }
  return true;
}
static_assert(std::size(kCatalogue) == 444);
static_assert(CatalogueSortedAndUnique());

constexpr int kOwnCodeMin = 11000;
constexpr int kOwnCodeMax = 13999;

const CatalogueEntry* FindEntry(int code) {
  auto it = std::lower_bound(std::begin(kCatalogue), std::end(kCatalogue), code,
                             [](const CatalogueEntry& e, int c) { return e.code < c; });
  if (it == std::end(kCatalogue) || it->code != code) return nullptr;
  return it;
}

// |code| in 32-bit two's complement: the most negative int stays as it is.
int32_t Abs(int code) { return code < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(code)) : code; }

// Texts of operating-system error numbers, built once per number. Entries are
// never removed and each text lives in its own heap string, so the pointers
// handed out stay valid. Deliberately never destroyed: destructors of other
// statics may still ask for a text at exit.
using SystemMessages = common::ParallelFlatHashMap<int32_t, std::unique_ptr<std::string>>;

const char* SystemMessage(int32_t n) {
  static SystemMessages* const s_system_messages = new SystemMessages();
  const char* text = nullptr;
  s_system_messages->find_or_insert(
      n, [&](const auto& kv) { text = kv.second->c_str(); },
      [n] { return std::make_unique<std::string>(std::generic_category().message(n)); });
  return text;
}

}  // namespace

const char* GetErrorMessage(ErrorCode code) {
  const CatalogueEntry* e = FindEntry(static_cast<int>(code));
  return e ? e->text : "";
}

bool IsTolmError(int code) {
  int32_t n = Abs(code);
  if (n < kOwnCodeMin || n > kOwnCodeMax) return false;
  return FindEntry(n) != nullptr;
}

const char* GetErrorMessage(int code) {
  if (code == 0) return "";
  int32_t n = Abs(code);
  // Own codes win over RPC error numbers, which win over system numbers.
  if (IsTolmError(n)) return FindEntry(n)->text;
  if (const char* name = common::rpc::ErrnoName(n)) return name;
  return SystemMessage(n);
}

}  // namespace zelbo::tolm::error

namespace zelbo::tolm::common {

namespace {
int32_t Negated(int code) { return code < 0 ? code : static_cast<int32_t>(0u - static_cast<uint32_t>(code)); }
}  // namespace

Error::Error(error::ErrorCode code) : code_(Negated(code)) {}
Error::Error(int code) : code_(Negated(code)) {}
Error::Error(int code, const char* message)
    : code_(Negated(code)), message_(new Holder{std::make_shared<std::string>(message ? message : "")}) {}

Error::Error(const Error& other) : code_(other.code_) {
  if (other.message_) message_.reset(new Holder{other.message_->text});
}

Error::Error(Error&& other) noexcept : code_(other.code_), message_(std::move(other.message_)) { other.code_ = 0; }

Error& Error::operator=(const Error& other) {
  if (this == &other) return *this;
  code_ = other.code_;
  if (!other.message_) {
    message_.reset();
  } else if (!message_) {
    message_.reset(new Holder{other.message_->text});
  } else {
    message_->text = other.message_->text;
  }
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this == &other) return *this;
  code_ = other.code_;
  message_ = std::move(other.message_);
  other.code_ = 0;
  return *this;
}

Error::~Error() = default;

void Error::Clear() {
  code_ = 0;
  // Emptied in place: copies sharing the text see it empty as well.
  if (message_ && message_->text) message_->text->clear();
}

const char* Error::Message() const {
  if (code_ == 0) return "";
  if (!message_) message_.reset(new Holder{});
  if (!message_->text) message_->text = std::make_shared<std::string>(error::GetErrorMessage(code_));
  return message_->text->c_str();
}

}  // namespace zelbo::tolm::common

namespace std {
ostream& operator<<(ostream& os, const zelbo::tolm::common::Error& err) {
  os << "{code: " << err.Code();
  const char* m = err.Message();
  if (m[0] != '\0') os << ", message: \"" << m << "\"";
  return os << "}";
}
}  // namespace std

bool IsTolmError(int code) { return zelbo::tolm::error::IsTolmError(code); }
const char* ErrorMessage(int code) { return zelbo::tolm::error::GetErrorMessage(code); }
