/*
 * Checks how settings travel from a configuration file into the process-wide object, the chunk
 * store client's options and new clients. Each case writes a file of its own, names it before
 * anything reads it, and then looks at the result. The case bodies run inside
 * ExpectWithFreshSettings and return a string: empty when the checks held, otherwise the first
 * difference found. Flags and files outlive a single check, so the order of naming, set-up and
 * finish matters throughout.
 */
#include "vantrel/client/client/client_configs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/rpc/settings.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "config/configs.h"
#include "config/member_attr.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/testing/fresh_settings.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::ExpectWithFreshSettings;

// Writes `text` as the configuration file (none for null), points the
// client (and the chunk store client's set-up) at it and returns the path.
std::string UseConfig(const char* text) {
  // The cases' directories go when the binary ends, not before: the client
  // may read its file again until then.
  static struct Made {
    std::vector<std::string> dirs;
    ~Made() {
      for (const std::string& dir : dirs) ::zelbo::tolm::test::RemoveTempDir(dir);
    }
  } made;
  made.dirs.push_back(::zelbo::tolm::test::MakeTempDir("vtl-config"));
  const std::string path = made.dirs.back() + "/tolm.conf";
  // The temporary stream closes at the end of the statement, so the whole text is in the file
  // before anyone reads it. With null the path names a file that does not exist, and the default
  // file is still not used.
  if (text != nullptr) std::ofstream(path) << text;
  // Sets only the name that ClientConfigs reads. A case that runs the chunk store client's set-up
  // passes the returned path on itself.
  ClientConfigs::SetConfigFile(path);
  return path;
}

// Empty when the two are equal, so calls can be chained on r.empty() and the first failure is the
// one kept. Values of 24 and 25 for "keys" give "keys: got 24, want 25". Both types must be
// printable to a stream.
template <typename A, typename B>
std::string Mismatch(const char* what, const A& got, const B& want) {
  if (got == want) return {};
  std::ostringstream os;
  os << what << ": got " << got << ", want " << want;
  return os.str();
}

// Looks for the text NoZero logs, the key followed directly by "=0", anywhere in the message. A
// change to that wording has to be made here too.
int CountWarningsNaming(const std::vector<::zelbo::tolm::test::CapturedRecord>& records, const std::string& key) {
  int n = 0;
  for (const auto& r : records) {
    if (r.severity == 3 && r.channel == "vantrelclient" && r.message.find(key + "=0") != std::string::npos) ++n;
  }
  return n;
}

TEST(VtlClientConfig, SectionsAndZerosTable) {
  struct Case {
    const char* name;
    const char* file;  // null: no file at all
    std::function<std::string(ClientConfigs*, const std::vector<::zelbo::tolm::test::CapturedRecord>&)> check;
  };
  const Case cases[] = {
      {"no file: every key at its default", nullptr,
       [](ClientConfigs* c, const auto&) -> std::string {
         const Configs defaults("vantrel_client");
         int keys = 0;
         for (const auto& [key, attr] : Configs::ValAttrMap()) {
           // With position 0, rfind can match only at the start, which makes this a prefix test.
           if (key.rfind("vtl_client_", 0) != 0) continue;
           ++keys;
           if (c->configs->GetRawVal(key) != defaults.GetRawVal(key)) return key + " is not at its default";
         }
         // Without the count, the loop would pass even if no key had the prefix. A new vtl_client_
         // key has to raise this number.
         std::string r = Mismatch("keys", keys, 25);
         // The loop compares two objects with the same defaults and cannot notice a default that
         // changed; the literals here can.
         if (r.empty()) r = Mismatch("polling_count_cc", c->configs->vtl_client_polling_count_cc, 10ul);
         if (r.empty()) r = Mismatch("perf period", c->configs->vtl_client_perf_collect_period_sec, 60ul);
         if (r.empty()) r = Mismatch("seal at close", c->configs->vtl_client_seal_at_close, false);
         if (r.empty()) r = Mismatch("section", c->configs->SectionName(), std::string("vantrel_client"));
         return r;
       }},
      {"global only", "[global]\nvtl_client_polling_count_cc = 3\n",
       [](ClientConfigs* c, const auto&) {
         return Mismatch("polling_count_cc", c->configs->vtl_client_polling_count_cc, 3ul);
       }},
      {"global and vantrel_client: the client's section wins",
       "[global]\nvtl_client_polling_count_cc = 3\nvtl_client_op_max_retry = 4\n"
       "[vantrel_client]\nvtl_client_polling_count_cc = 7\n[other]\nvtl_client_op_max_retry = 9\n",
       [](ClientConfigs* c, const auto&) {
         // The client's own 7 beats the global 3. For the retries the client's section says
         // nothing, so the global 4 holds, and the 9 under [other] is ignored although it comes
         // last.
         std::string r = Mismatch("polling_count_cc", c->configs->vtl_client_polling_count_cc, 7ul);
         if (r.empty()) r = Mismatch("op_max_retry", c->configs->vtl_client_op_max_retry, 4ul);
         return r;
       }},
      {"the client-id retry pause is in milliseconds", "[vantrel_client]\nvtl_client_apply_id_retry_msec = 5\n",
       [](ClientConfigs* c, const auto&) {
         return Mismatch("apply_id_retry_msec", c->configs->vtl_client_apply_id_retry_msec, 5ul);
       }},
      {"zeros the client cannot work with are warned of and get their defaults",
       "[vantrel_client]\nvtl_client_polling_count_cc = 0\nvtl_client_polling_count_wq = 0\n"
       "vtl_client_max_list_count = 0\nvtl_client_op_max_retry = 0\n",
       [](ClientConfigs* c, const std::vector<::zelbo::tolm::test::CapturedRecord>& records) {
         std::string r = Mismatch("polling_count_cc", c->configs->vtl_client_polling_count_cc, 10ul);
         if (r.empty()) r = Mismatch("polling_count_wq", c->configs->vtl_client_polling_count_wq, 10ul);
         if (r.empty()) r = Mismatch("max_list_count", c->configs->vtl_client_max_list_count, 4096ul);
         // This key does not go through NoZero, so its 0 stays as the file has it and no warning
         // is expected below.
         if (r.empty()) r = Mismatch("op_max_retry (0 is workable)", c->configs->vtl_client_op_max_retry, 0ul);
         for (const char* key :
              {"vtl_client_polling_count_cc", "vtl_client_polling_count_wq", "vtl_client_max_list_count"}) {
           if (r.empty()) r = Mismatch(key, CountWarningsNaming(records, key), 1);
         }
         if (r.empty())
           r = Mismatch("op_max_retry warnings", CountWarningsNaming(records, "vtl_client_op_max_retry"), 0);
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectWithFreshSettings([&c]() {
      ::zelbo::tolm::test::ScopedCapture capture;
      // The capture is already open at this point because the warnings are logged while
      // GetInstance reads the file.
      UseConfig(c.file);
      ClientConfigs* configs = ClientConfigs::GetInstance();
      std::string r = c.check(configs, capture.Records());
      if (r.empty() && ClientConfigs::GetInstance() != configs) r = "a second GetInstance made another object";
      return r;
    });
  }
  ::zelbo::tolm::test::RemoveTempDir("");
}

// fm_addr_list, cc_fc_use_rdma and cm_rpc_timeout_ms come from the chunk
// store client's options, filled by its set-up from the same file.
TEST(VtlClientConfig, ChunkStoreOptionsComeFromTheChunkClientSetUp) {
  ExpectWithFreshSettings([]() {
    const std::string path = UseConfig(
        "[global]\nfm_addr_list = ,a:1,,b:2,\ncm_rpc_timeout_ms = 2500\n"
        "[chunkclient]\ncc_fc_use_rdma = false\n");
    // The transport and the file are chosen before GlobalInit, which fills the options from that
    // file.
    store::cc::ChunkClientSetUseBrpc();
    store::cc::ChunkClientSetConfigFile(path);
    store::cc::ChunkClient::GlobalInit(1);
    const store::cc::ChunkClientOptions* o = ClientConfigs::GetInstance()->options;
    // Compares addresses: the client must point at the chunk store client's own object, not at a
    // copy.
    std::string r = Mismatch("options", o, store::cc::ChunkClientOptions::GetInstance());
    // The stray commas yield no empty entries: ",a:1,,b:2," gives just the two addresses. Vectors
    // cannot be streamed, so Mismatch does not serve here.
    if (r.empty() && o->fm_addr_list != std::vector<std::string>{"a:1", "b:2"}) {
      r = "fm_addr_list has " + std::to_string(o->fm_addr_list.size()) + " entries, not a:1 and b:2";
    }
    if (r.empty()) r = Mismatch("use rdma", o->vantrelclient_use_rdma, false);
    if (r.empty()) r = Mismatch("cm_rpc_timeout_ms", o->cm_rpc_timeout_ms, int64_t{2500});
    return r;
  });
  ::zelbo::tolm::test::RemoveTempDir("");
}

// The client's process set-up: the RPC layer reconnects every second, and
// the chunk store client's set-up reads the fs masters from the file; a
// client made after it copies them.
TEST(ClientSetUpTest, GlobalInitSetsTheReconnectIntervalAndTheChunkStoreClient) {
  ExpectWithFreshSettings([]() {
    const std::string path = UseConfig("[global]\nfm_addr_list = 127.0.0.1:9401,127.0.0.2:9402\n");
    store::cc::ChunkClientSetUseBrpc();
    store::cc::ChunkClientSetConfigFile(path);
    std::string before;
    common::rpc::GetFlag("health_check_interval", &before);
    // A value other than the expected 1, so that finding 1 afterwards proves GlobalInit set it.
    // Failed checks only fill `r` and do not return, so the old value is still put back at the
    // end.
    common::rpc::SetFlag("health_check_interval", "7");
    std::string r = Mismatch("GlobalInit", Client::GlobalInit(1), 0);
    std::string interval;
    common::rpc::GetFlag("health_check_interval", &interval);
    if (r.empty()) r = Mismatch("health_check_interval", interval, std::string("1"));
    const std::vector<std::string> masters{"127.0.0.1:9401", "127.0.0.2:9402"};
    // The client is a temporary that is gone when the condition ends; it is never started.
    if (r.empty() && Client::CreateInstance("host")->fm_addr_list() != masters) r = "the client's fs masters differ";
    // The RPC layer's flags are the process's: the next cases start from
    // what this one found.
    common::rpc::SetFlag("health_check_interval", before);
    return r;
  });
  ::zelbo::tolm::test::RemoveTempDir("");
}

// A set-up after the library's finish reads the settings and the fs masters
// from the file then named, as a second run in one process needs; without
// a finish a second set-up keeps what the first read.
TEST(ClientSetUpTest, ASetUpAfterTheFinishReadsTheSettingsAgain) {
  ExpectWithFreshSettings([]() {
    // Each call writes a new file in a new directory, so a second set-up names a different path
    // even for the same text.
    const auto set_up = [](const char* text) {
      const std::string path = UseConfig(text);
      store::cc::ChunkClientSetUseBrpc();
      store::cc::ChunkClientSetConfigFile(path);
      return Client::GlobalInit(1);
    };
    std::string r = Mismatch("first GlobalInit",
                             set_up("[global]\nfm_addr_list = 127.0.0.1:9401\n[vantrel_client]\n"
                                    "vtl_client_op_max_retry = 3\n"),
                             0);
    // Follows the values through three places: the options pointer and its addresses, the
    // section's retry count, and the addresses a newly made client has copied.
    const auto seen = [](const char* when, const std::string& master, unsigned long retries) -> std::string {
      ClientConfigs* c = ClientConfigs::GetInstance();
      std::string m = Mismatch(when, c->options, store::cc::ChunkClientOptions::GetInstance());
      if (m.empty() && c->options->fm_addr_list != std::vector<std::string>{master}) {
        m = std::string(when) + ": the fs masters are not " + master;
      }
      if (m.empty()) m = Mismatch(when, c->configs->vtl_client_op_max_retry, retries);
      if (m.empty() && Client::CreateInstance("host")->fm_addr_list() != std::vector<std::string>{master}) {
        m = std::string(when) + ": a new client's fs masters are not " + master;
      }
      return m;
    };
    if (r.empty()) r = seen("first", "127.0.0.1:9401", 3);
    const char* second = "[global]\nfm_addr_list = 127.0.0.2:9402\n[vantrel_client]\nvtl_client_op_max_retry = 9\n";
    if (r.empty()) r = Mismatch("second GlobalInit", set_up(second), 0);
    // The second file is already named here, but no finish came before the set-up, so the first
    // file's address and its 3 retries must remain.
    if (r.empty()) r = seen("without a finish", "127.0.0.1:9401", 3);
    // Called even after a failed check. The clients made in `seen` were temporaries and are gone
    // by now, as the finish requires.
    Client::GlobalFinit();
    if (r.empty()) r = Mismatch("GlobalInit after the finish", set_up(second), 0);
    // The same text that changed nothing before now takes effect: the address ends in 9402 and the
    // retries go from 3 to 9.
    if (r.empty()) r = seen("after the finish", "127.0.0.2:9402", 9);
    return r;
  });
  ::zelbo::tolm::test::RemoveTempDir("");
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
