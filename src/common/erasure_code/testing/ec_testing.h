// Test helpers of the erasure-code library: aligned shard buffers, the SSE2
// flag hook, and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/aligned.h"
#include "common/crc32c.h"
#include "common/testing/log_capture.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common::test {

// `count` buffers of `length` bytes, each starting `offset` bytes past a
// 64-byte boundary, with their pointers as the raw-buffer calls take them.
class AlignedShards {
 public:
  AlignedShards(int count, uint32_t length, uint32_t offset = 0) : length_(length) {
    for (int i = 0; i < count; ++i) {
      void* mem = AlignedAlloc(64, length + offset + 64);
      storage_.emplace_back(mem, &AlignedFree);
      ptrs_.push_back(static_cast<char*>(mem) + offset);
    }
  }
  uint32_t length() const { return length_; }
  int count() const { return static_cast<int>(ptrs_.size()); }
  std::vector<void*>* ptrs() { return &ptrs_; }
  unsigned char* at(int i) { return static_cast<unsigned char*>(ptrs_[i]); }
  std::string bytes(int i) const { return std::string(static_cast<const char*>(ptrs_[i]), length_); }
  void set(int i, const std::string& bytes) { std::memcpy(ptrs_[i], bytes.data(), length_); }
  void fill(int i, int value) { std::memset(ptrs_[i], value, length_); }

 private:
  uint32_t length_;
  std::vector<std::unique_ptr<void, void (*)(void*)>> storage_;
  std::vector<void*> ptrs_;
};

// Sets the CPU probe's SSE2 flag for the scope and restores it.
class ScopedSse2Flag {
 public:
  explicit ScopedSse2Flag(int value) : saved_(tolm_arch_intel_sse2) { tolm_arch_intel_sse2 = value; }
  ~ScopedSse2Flag() { tolm_arch_intel_sse2 = saved_; }
  ScopedSse2Flag(const ScopedSse2Flag&) = delete;
  ScopedSse2Flag& operator=(const ScopedSse2Flag&) = delete;

 private:
  int saved_;
};

// Sets the logging core's minimum level for the scope and restores it. At
// info and above the codec takes its repeated-pattern shortcuts, which a
// debug level turns off so that every decode shows its path.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(int level) : saved_(Logger::GetCoreSeverityLvl()) { Logger::SetCoreSeverityLvl(level); }
  ~ScopedLogLevel() { Logger::SetCoreSeverityLvl(saved_); }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  int saved_;
};

// The captured messages that contain `text`, in order.
inline std::vector<std::string> LinesWith(tolm::test::ScopedCapture& capture, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& r : capture.Records()) {
    if (r.message.find(text) != std::string::npos) out.push_back(r.message);
  }
  return out;
}

// The captured error-severity messages are, in order, one containing each of
// `texts`.
inline void ExpectErrorLines(tolm::test::ScopedCapture& capture, const std::vector<const char*>& texts) {
  std::vector<std::string> errors;
  for (const auto& r : capture.Records()) {
    if (r.severity == 4) errors.push_back(r.message);
  }
  ASSERT_EQ(errors.size(), texts.size());
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_NE(errors[i].find(texts[i]), std::string::npos) << errors[i];
}

}  // namespace zelbo::tolm::common::test
