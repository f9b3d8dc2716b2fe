// Closure helpers in brpc's style.
#pragma once

#include <google/protobuf/service.h>
#include <google/protobuf/stubs/callback.h>

#include <functional>
#include <utility>

namespace zelbo::tolm::common::rpc {

using google::protobuf::NewCallback;
using google::protobuf::NewPermanentCallback;

// A closure that runs `fn` once; it frees itself first, so `fn` may free
// what the call used.
class FunctionClosure final : public google::protobuf::Closure {
 public:
  explicit FunctionClosure(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override {
    std::function<void()> fn = std::move(fn_);
    delete this;
    fn();
  }

 private:
  std::function<void()> fn_;
};

inline google::protobuf::Closure* NewClosure(std::function<void()> fn) { return new FunctionClosure(std::move(fn)); }

// Runs the closure when the guard goes out of scope, unless released first.
class ClosureGuard {
 public:
  ClosureGuard() = default;
  explicit ClosureGuard(google::protobuf::Closure* done) : done_(done) {}
  ClosureGuard(const ClosureGuard&) = delete;
  ClosureGuard& operator=(const ClosureGuard&) = delete;
  ~ClosureGuard() {
    if (done_ != nullptr) done_->Run();
  }
  // Runs the current closure (if any) and guards `done` instead.
  void reset(google::protobuf::Closure* done) {
    if (done_ != nullptr) done_->Run();
    done_ = done;
  }
  // Gives the closure back without running it.
  google::protobuf::Closure* release() {
    google::protobuf::Closure* d = done_;
    done_ = nullptr;
    return d;
  }
  bool empty() const { return done_ == nullptr; }

 private:
  google::protobuf::Closure* done_ = nullptr;
};

}  // namespace zelbo::tolm::common::rpc
