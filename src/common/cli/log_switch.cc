/*
 * Passes the logging switches on to the Boost.Log core; the on/off state and the level are
 * independent, so a disabled log keeps its level.
 */
#include "common/cli/log_switch.h"

#include <atomic>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>

namespace zelbo::tolm::common::console {

namespace {
// Holds the last level set, since the core does not give its filter back.
std::atomic<int> g_level{0};
}

void SetLogEnabled(bool enabled) { boost::log::core::get()->set_logging_enabled(enabled); }
bool LogEnabled() { return boost::log::core::get()->get_logging_enabled(); }
void SetLogLevel(int level) {
  g_level.store(level);
  boost::log::core::get()->set_filter(boost::log::trivial::severity >=
                                      static_cast<boost::log::trivial::severity_level>(level));
}
int GetLogLevel() { return g_level.load(); }

}  // namespace zelbo::tolm::common::console
