// Console output of JSON replies in one of three formats chosen by the
// caller: "json" (compact JSON text), "table" (a box-drawn table) or plain
// text (any other name). Format names are compared without regard to case.
//
// A console reply is a JSON object with the optional members "err_code"
// (integer, 0 is success), "err_msg" (string) and "result" (array or object).
//
// Type mismatches inside a reply (a non-integer "err_code", a non-string
// "err_msg", a non-object element of a table array) throw the JSON library's
// exception before the failing call writes anything.
#pragma once

#include <google/protobuf/stubs/status.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <ostream>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace pemrick {
class ConsoleTable;
class ConsoleString;
}  // namespace pemrick

namespace zelbo::tolm::common::util {

struct FormatPrintOptions {
  // fmt format applied to JSON doubles in plain and table output; when
  // empty, doubles are written as JSON.
  std::string_view float_format = "{:.2f}";
};

// "json": the compact JSON text, no line break. "table": PrintTable. Plain:
// the values in member order joined by ", ", then a line feed.
std::ostream& FormatPrint(std::ostream& os, std::string_view format, const boost::json::object& obj,
                          const FormatPrintOptions& options = {});
// "json": the compact JSON text, no line break. "table": PrintTable. Plain:
// objects as plain lines, other elements as JSON joined by ", "; no final
// line feed.
std::ostream& FormatPrint(std::ostream& os, std::string_view format, const boost::json::array& arr,
                          const FormatPrintOptions& options = {});
// The object {"err_code": stored code, "err_msg": message} in the given
// format.
std::ostream& FormatPrint(std::ostream& os, std::string_view format, const common::Error& err);

// "json": the whole reply. Otherwise a failing "err_code" first (as an
// error), then "result" when it is an array or an object.
std::ostream& FormatPrintResult(std::ostream& os, std::string_view format, const boost::json::object& reply,
                                const FormatPrintOptions& options = {});

// Columns "#", "FIELD", "VALUE", one row per member.
std::ostream& PrintTable(std::ostream& os, const boost::json::object& obj, const FormatPrintOptions& options = {});
// One row per element (each must be an object); the header comes from the
// first element's keys and members fill columns by position. An empty array
// draws nothing.
std::ostream& PrintTable(std::ostream& os, const boost::json::array& arr, const FormatPrintOptions& options = {});

// Row 0 of `table`: "#", then the sample's keys with '-' and '_' turned into
// blanks and upper-cased; centred.
void PrintTableHeader(const boost::json::object& sample, pemrick::ConsoleTable& table);
// Sets the cell from the value: strings unquoted, doubles through
// float_format, anything else as compact JSON; split at line feeds.
void PrintTableCell(const boost::json::key_value_pair& kv, const FormatPrintOptions& options,
                    pemrick::ConsoleString& cell);

// {"err_code": code, "err_msg": message}.
boost::json::value ToJSON(const google::protobuf::util::Status& status);
boost::json::value ToJSON(const std::error_code& ec);
// The message as JSON with the proto field names; a failed conversion or
// parse comes back as an {"err_code", "err_msg"} object. Never throws.
boost::json::value ToJSON(const google::protobuf::Message& message);

}  // namespace zelbo::tolm::common::util
