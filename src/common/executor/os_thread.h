// Thread-naming helpers shared by the executors, timers and the thread pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelbo::tolm::common::os_thread {

// Names the calling thread. Names longer than 15 characters are refused by
// the kernel; the thread then keeps the name it had.
void SetSelfName(const std::string& name);

// The calling thread's name as the kernel holds it.
std::string GetSelfName();

}  // namespace zelbo::tolm::common::os_thread

namespace zelbo::tolm::common::os_thread {
// The part of a source path after its last '/', or the whole path.
inline std::string_view BaseName(std::string_view path) {
  auto pos = path.rfind('/');
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}
}  // namespace zelbo::tolm::common::os_thread
