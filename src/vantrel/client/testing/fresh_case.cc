// Every case of a test binary over the stream client starts as a case alone
// in its process would: no client of an earlier case still alive, the
// client's settings as a fresh process reads them (no file named) and the
// chunk store client's options as they were when the binary started. Cases
// change both in place (fast retries, addresses of their own masters), and
// a client whose last reference an earlier case's loop or completion still
// held would lend its number and its settings to the next case.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "store/client/chunkclient/libchunkclient.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"

namespace zelbo::tolm::vantrel::client::test {
namespace {

// How long an earlier case's client may take to go after its case ended.
constexpr auto kClientGoneWait = std::chrono::seconds(10);

class FreshCase : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    options_ = *store::cc::ChunkClientOptions::GetInstance();
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    const auto deadline = std::chrono::steady_clock::now() + kClientGoneWait;
    while (Client::instance_num_.load() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (const int alive = Client::instance_num_.load(); alive != 0) {
      // Settings are not touched under a running client; the case meets it.
      std::fprintf(stderr, "%d stream client(s) of the case before %s.%s still alive after %lld s\n", alive,
                   info.test_suite_name(), info.name(), static_cast<long long>(kClientGoneWait.count()));
      return;
    }
    if (options_) *store::cc::ChunkClientOptions::GetInstance() = *options_;
    ClientConfigs::SetConfigFile("");
    ClientConfigs::Forget();
    ClientConfigs::ReadAgain();
  }

 private:
  std::optional<store::cc::ChunkClientOptions> options_;
};

[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshCase);
  return true;
}();

}  // namespace
}  // namespace zelbo::tolm::vantrel::client::test
