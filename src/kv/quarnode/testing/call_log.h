// The calls the fakes of the server's neighbours saw, in order, across all
// of them: lets a test check the order in which the server drives them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace zelbo::tolm::kv::qn::test {

class CallLog {
 public:
  static CallLog& Get() {
    static CallLog* log = new CallLog;
    return *log;
  }
  void Add(std::string call) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Index of the first `call` in `calls`, -1 when absent.
inline int IndexOf(const std::vector<std::string>& calls, const std::string& call) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == call) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace zelbo::tolm::kv::qn::test
