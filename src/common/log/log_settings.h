// Readers of the logging settings file's values, and the Boost.Log types the
// front end is built on. Used by the logger and its tests only.
#pragma once

#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>
#include <cstdint>
#include <string>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm {

namespace logger {

class ModuleLogger
    : public boost::log::sources::severity_channel_logger_mt<boost::log::trivial::severity_level, std::string> {
 public:
  using base_type = boost::log::sources::severity_channel_logger_mt<boost::log::trivial::severity_level, std::string>;
  explicit ModuleLogger(const std::string& channel) : base_type(boost::log::keywords::channel = channel) {}
};

// The level + 1, fatal at most.
boost::log::trivial::severity_level AdvanceLogLevel(boost::log::trivial::severity_level level);

// The minimum level named by a "Filter" value: the word after ">=", or after
// ">" raised by one, else the last word. Unknown names (matched with case)
// give trace.
int ParseFilterLevel(const std::string& value);

// "true"/"false" in any case, else an unsigned 32-bit number (non-zero is
// true). Used by "DisableLogging" and "AutoFlush".
bool ParseSwitch(const char* name, const std::string& value);

// The service name that starts the program's log file names ("" if unknown).
const char* ServiceName(log_service_type type);

// Wakes the feeding thread of every file sink, as a flush does; the thread
// then writes what is queued and carries out a flush it was asked for.
void WakeSinks();
// For tests: the next `count` wake-ups of the file sinks' feeding threads
// (by a flush, a stop or WakeSinks) are lost.
void LoseSinkWakeupsForTest(int count);
// For tests: while a file sink's feeding thread is in its wait for records
// (where only a wake-up makes it see a flush), the number of such waits
// begun so far; -1 while none is.
int64_t SinkFeederWaitForTest();

}  // namespace logger

// The whole value must be an unsigned decimal number in T's range; otherwise
// std::runtime_error "invalid value of<name>:<value>".
template <typename T, typename CharT>
T param_cast_to_int(const char* name, const std::basic_string<CharT>& value);
extern template unsigned long param_cast_to_int<unsigned long, char>(const char*, const std::string&);
extern template unsigned int param_cast_to_int<unsigned int, char>(const char*, const std::string&);

// A parsed "RotationTimePoint": "Sun 02:00:00" or "Sunday02:00:00" rotates
// weekly, "15 02:00:00" monthly on day 15, "02:00:00" daily.
struct RotationTimeSpec {
  enum Kind { kDaily, kWeekly, kMonthly };
  Kind kind = kDaily;
  int day = 0;  // weekday (Sunday 0) or day of the month
  int hour = 0;
  int minute = 0;
  int second = 0;
};
RotationTimeSpec ParseRotationTimeSpec(const char* name, const std::string& value);

template <typename CharT>
boost::log::sinks::file::rotation_at_time_point param_cast_to_rotation_time_point(
    const char* name, const std::basic_string<CharT>& value);
extern template boost::log::sinks::file::rotation_at_time_point param_cast_to_rotation_time_point<char>(
    const char*, const std::string&);

}  // namespace zelbo::tolm
