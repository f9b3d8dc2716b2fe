// Helpers of the chunk store client's tests: options, masters that are gone,
// log lines and answers that come on other threads (the stand-in chunk store
// of the tests that start one: tools/chunkstore_standin/store_client/testing).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/log_capture.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace zelbo::tolm::store::cc::test {

// Options as the set-up would give them, for these masters, with short
// chunk master time-outs so that unreachable masters fail fast.
inline ChunkClientOptions TestOptions(std::vector<std::string> masters, int64_t cm_rpc_timeout_ms = 1000) {
  ChunkClientOptions o;
  o.cm_addr_list = std::move(masters);
  o.cm_rpc_timeout_ms = cm_rpc_timeout_ms;
  o.cs_rpc_timeout_ms = 1000;
  return o;
}

// Loopback addresses of masters that are gone: ports bound but not
// listening, so that a connection is refused and no other process can take
// the port while this lives.
class DeadAddresses {
 public:
  explicit DeadAddresses(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(a);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
      fds_.push_back(fd);
      addresses_.push_back("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    }
  }
  ~DeadAddresses() {
    for (int fd : fds_) ::close(fd);
  }
  DeadAddresses(const DeadAddresses&) = delete;
  DeadAddresses& operator=(const DeadAddresses&) = delete;

  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  std::vector<int> fds_;
  std::vector<std::string> addresses_;
};

// Captured messages (their text after the record prefix) that contain `text`.
inline std::vector<std::string> LinesWith(zelbo::tolm::test::ScopedCapture& capture, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& r : capture.Records()) {
    if (r.message.find(text) != std::string::npos) out.push_back(r.message);
  }
  return out;
}

// One answer delivered on another thread: Set from there, Wait here.
template <typename T>
class Delivered {
 public:
  void Set(T value) {
    std::lock_guard<std::mutex> l(mu_);
    values_.push_back(std::move(value));
    cv_.notify_all();
  }
  // The first answer; fails the test when none comes within 10 s.
  T Wait(size_t count = 1) {
    std::unique_lock<std::mutex> l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(10), [&] { return values_.size() >= count; }));
    return values_.empty() ? T() : values_.front();
  }
  std::vector<T> All() {
    std::lock_guard<std::mutex> l(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

}  // namespace zelbo::tolm::store::cc::test
