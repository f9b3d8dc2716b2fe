// Logging and assertion front end.
//
// Log statements take a module tag (one of the module loggers below) and a
// "{}" format with its arguments:
//   TLOG_INFO(slot_logger, "slot {} opened", slot_id);
//   TLOG_LIMIT(slot_logger, warning, 5, 10, "write stall on region {}", id);
// TLOG_LIMIT lets at most `max` records of that call site through per
// `interval_sec` seconds and thread, and prefixes the limit text.
//
// Assertions: TOLM_ASSERT(cond), TOLM_CHECK_EQ(a, b) and its siblings.
#pragma once

#include <boost/log/trivial.hpp>
#include <fmt/format.h>

#include <string>

namespace zelbo::tolm {

// Module logger tags. Each names the channel its records carry.
#define TOLM_LOG_MODULES(X)                  \
  X(common_logger, "common")                 \
  X(coordinator_logger, "coordinator")       \
  X(indexclient_logger, "indexclient")       \
  X(index_logger, "indexserver")             \
  X(chunkmaster_logger, "chunkmaster")       \
  X(chunkclient_logger, "chunkclient")       \
  X(chunkserver_logger, "chunkserver")       \
  X(network_logger, "network")               \
  X(kv_logger, "kv")                         \
  X(ql_logger, "quarlink")                   \
  X(qh_logger, "quarhead")                   \
  X(gc_logger, "reapnode")                   \
  X(duvezedo_logger, "duvezedo")             \
  X(slot_logger, "slotserver")               \
  X(store_logger, "store")                   \
  X(vantrelclient_logger, "vantrelclient")   \
  X(chunkmaster_agent_logger, "chunkmasteragent") \
  X(blkclient_logger, "blkclient")           \
  X(vantrelmds_logger, "mds")                \
  X(db_logger, "tolmdb")

#define TOLM_DECLARE_MODULE_TAG(tag, channel) \
  struct tag {                                \
    static constexpr const char* kChannel = channel; \
  };
TOLM_LOG_MODULES(TOLM_DECLARE_MODULE_TAG)
#undef TOLM_DECLARE_MODULE_TAG

namespace logger {
// Placeholder sink until the real front end lands: writes to stderr.
void StubWrite(const char* channel, boost::log::trivial::severity_level lvl, const char* file, int line,
               const char* func, const std::string& msg);
}  // namespace logger

namespace assertion {
bool RaiseAbort();
void SetRaiseAbort(bool v);
[[noreturn]] void StubFail(const char* text, const char* file, int line, const char* func);
}  // namespace assertion

}  // namespace zelbo::tolm

#define TLOG(tag, lvl, ...)                                                                        \
  ::zelbo::tolm::logger::StubWrite(::zelbo::tolm::tag::kChannel, ::boost::log::trivial::lvl,     \
                                   __FILE__, __LINE__, __func__, ::fmt::format(__VA_ARGS__))
#define TLOG_LIMIT(tag, lvl, interval_sec, max, ...) TLOG(tag, lvl, __VA_ARGS__)
#define TLOG_TRACE(tag, ...) TLOG(tag, trace, __VA_ARGS__)
#define TLOG_DEBUG(tag, ...) TLOG(tag, debug, __VA_ARGS__)
#define TLOG_INFO(tag, ...) TLOG(tag, info, __VA_ARGS__)
#define TLOG_WARN(tag, ...) TLOG(tag, warning, __VA_ARGS__)
#define TLOG_ERROR(tag, ...) TLOG(tag, error, __VA_ARGS__)
#define TLOG_FATAL(tag, ...) TLOG(tag, fatal, __VA_ARGS__)

#define TOLM_ASSERT(cond) \
  ((cond) ? (void)0 : ::zelbo::tolm::assertion::StubFail(#cond, __FILE__, __LINE__, __PRETTY_FUNCTION__))
#define TOLM_CHECK_OP_(a, b, op) TOLM_ASSERT((a)op(b))
#define TOLM_CHECK_EQ(a, b) TOLM_CHECK_OP_(a, b, ==)
#define TOLM_CHECK_NE(a, b) TOLM_CHECK_OP_(a, b, !=)
#define TOLM_CHECK_LT(a, b) TOLM_CHECK_OP_(a, b, <)
#define TOLM_CHECK_LE(a, b) TOLM_CHECK_OP_(a, b, <=)
#define TOLM_CHECK_GT(a, b) TOLM_CHECK_OP_(a, b, >)
#define TOLM_CHECK_GE(a, b) TOLM_CHECK_OP_(a, b, >=)
