/*
 * Writes JSON values and errors to a stream as compact JSON, a table or plain text, and turns
 * statuses, error codes and protobuf messages into JSON. The format name is tested for "json",
 * then for "table", and anything else falls through to plain text. An error is first made into an
 * object with a code and a message, so it takes the same path as other objects. Tables are built
 * completely in memory and streamed last, so an exception while filling one leaves the stream
 * untouched.
 */
#include "common/console/format_print.h"

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <locale>
#include <string>

#include "common/console/console_table.h"

namespace zelbo::tolm::common::util {

namespace json = boost::json;

namespace {

// Case-insensitive comparison, upper-casing with the global locale.
bool FormatIs(std::string_view format, std::string_view name) {
  // Equal lengths also keep name[i] in range in the loop below.
  if (format.size() != name.size()) return false;
  const std::locale loc;
  for (size_t i = 0; i < format.size(); ++i) {
    if (std::toupper(format[i], loc) != std::toupper(name[i], loc)) return false;
  }
  return true;
}

bool UseFloatFormat(const json::value& v, const FormatPrintOptions& options) {
  // Integers are a different JSON kind and do not take the float format: with {:.2f}, 5 stays 5
  // while 5.0 becomes 5.00.
  return v.is_double() && !options.float_format.empty();
}

std::string FormatDouble(double d, const FormatPrintOptions& options) {
  // The format is known only at run time, so fmt checks it here and throws fmt::format_error when
  // it does not suit a double.
  return fmt::format(fmt::runtime(options.float_format), d);
}

void PrintPlainLine(std::ostream& os, const json::object& obj, const FormatPrintOptions& options) {
  bool first = true;
  for (const auto& kv : obj) {
    if (!first) os << ", ";
    first = false;
    if (UseFloatFormat(kv.value(), options)) {
      os << FormatDouble(kv.value().get_double(), options);
    } else {
      // Strings keep their quotes and escapes here, unlike in table cells.
      os << json::serialize(kv.value());
    }
  }
  os << '\n';
}

}  // namespace

std::ostream& FormatPrint(std::ostream& os, std::string_view format, const json::object& obj,
                          const FormatPrintOptions& options) {
  if (FormatIs(format, "json")) return os << json::serialize(obj);
  if (FormatIs(format, "table")) return PrintTable(os, obj, options);
  PrintPlainLine(os, obj, options);
  return os;
}

std::ostream& FormatPrint(std::ostream& os, std::string_view format, const json::array& arr,
                          const FormatPrintOptions& options) {
  if (FormatIs(format, "json")) return os << json::serialize(arr);
  if (FormatIs(format, "table")) return PrintTable(os, arr, options);
  for (size_t i = 0; i < arr.size(); ++i) {
    if (arr[i].is_object()) {
      PrintPlainLine(os, arr[i].get_object(), options);
      continue;
    }
    if (i != 0) os << ", ";
    os << json::serialize(arr[i]);
  }
  return os;
}

std::ostream& FormatPrint(std::ostream& os, std::string_view format, const common::Error& err) {
  json::object obj;
  obj["err_code"] = err.Code();
  obj["err_msg"] = err.Message();
  static const FormatPrintOptions kDefaultOptions;
  return FormatPrint(os, format, obj, kDefaultOptions);
}

std::ostream& FormatPrintResult(std::ostream& os, std::string_view format, const json::object& reply,
                                const FormatPrintOptions& options) {
  // Returns before any member is looked at, so a wrongly typed err_code is written out as it came.
  if (FormatIs(format, "json")) return os << json::serialize(reply);
  if (const json::value* code = reply.if_contains("err_code")) {
    // Throws unless the value is held as a signed 64-bit integer. A reply without the member skips
    // this block, as a success does.
    const int64_t c = code->as_int64();
    if (c != 0) {
      const json::value* msg = reply.if_contains("err_msg");
      // Read before the error is printed, so a non-string err_msg throws with nothing written.
      const std::string text = msg ? std::string(msg->as_string()) : std::string();
      FormatPrint(os, format, common::Error(static_cast<int>(c), text.c_str()));
    }
  }
  if (const json::value* result = reply.if_contains("result")) {
    if (result->is_array()) {
      FormatPrint(os, format, result->get_array(), options);
    } else if (result->is_object()) {
      FormatPrint(os, format, result->get_object(), options);
    }
  }
  return os;
}

std::ostream& PrintTable(std::ostream& os, const json::object& obj, const FormatPrintOptions& options) {
  pemrick::ConsoleTable table;
  table[0][0] = "#";
  table[0][1] = "FIELD";
  table[0][2] = "VALUE";
  table[0].SetAlignment(pemrick::Alignment::centre);
  // Row 0 is the header, so j is both the row index and the number shown.
  size_t j = 1;
  for (const auto& kv : obj) {
    auto& row = table[j];
    row[0] = j;
    row[0].SetAlignment(pemrick::Alignment::right);
    row[1] = std::string_view(kv.key());
    PrintTableCell(kv, options, row[2]);
    ++j;
  }
  return os << table;
}

std::ostream& PrintTable(std::ostream& os, const json::array& arr, const FormatPrintOptions& options) {
  // Must come first: the header is taken from arr[0].
  if (arr.empty()) return os;
  pemrick::ConsoleTable table;
  PrintTableHeader(arr[0].as_object(), table);
  for (const json::value& element : arr) {
    const json::object& obj = element.as_object();
    // Read before table[n] creates the row. The header makes the count 1, so the first element
    // gets row 1 and the number 1.
    const size_t n = table.row_count();
    auto& row = table[n];
    row[0] = n;
    row[0].SetAlignment(pemrick::Alignment::right);
    size_t i = 1;
    for (const auto& kv : obj) {
      // Keys are not compared with the header: an element's second member goes to column 2
      // whatever its name.
      auto& cell = row[i++];
      PrintTableCell(kv, options, cell);
      // Decided cell by cell, so a number and a word in the same column may align differently.
      if (kv.value().is_number()) cell.SetAlignment(pemrick::Alignment::right);
    }
  }
  return os << table;
}

void PrintTableHeader(const json::object& sample, pemrick::ConsoleTable& table) {
  auto& header = table[0];
  header[0] = "#";
  size_t i = 1;
  for (const auto& kv : sample) {
    std::string title(kv.key());
    for (char& ch : title) {
      if (ch == '-' || ch == '_') ch = ' ';
      // Where char is signed, bytes above 127 would be negative without the cast, and toupper does
      // not allow such arguments.
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    header[i++] = title;
  }
  header.SetAlignment(pemrick::Alignment::centre);
}

void PrintTableCell(const json::key_value_pair& kv, const FormatPrintOptions& options, pemrick::ConsoleString& cell) {
  const json::value& v = kv.value();
  if (v.is_string()) {
    // The raw text keeps real line feeds, which split the cell into lines; serialize would give
    // quotes and escaped line feeds.
    cell = std::string_view(v.get_string());
  } else if (UseFloatFormat(v, options)) {
    cell = FormatDouble(v.get_double(), options);
  } else {
    cell = json::serialize(v);
  }
}

json::value ToJSON(const google::protobuf::util::Status& status) {
  json::object obj;
  obj["err_code"] = static_cast<int>(status.code());
  obj["err_msg"] = std::string_view(status.message().data(), status.message().size());
  return obj;
}

json::value ToJSON(const std::error_code& ec) {
  json::object obj;
  obj["err_code"] = ec.value();
  obj["err_msg"] = ec.message();
  return obj;
}

json::value ToJSON(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = false;
  opts.always_print_primitive_fields = false;
  opts.always_print_enums_as_ints = false;
  // Gives type_url rather than typeUrl.
  opts.preserve_proto_field_names = true;
  std::string text;
  auto status = google::protobuf::util::MessageToJsonString(message, &text, opts);
  if (!status.ok()) return ToJSON(status);
  boost::system::error_code ec;
  // This overload reports malformed text through ec instead of throwing.
  json::value v = json::parse(text, ec);
  if (ec) return ToJSON(std::error_code(ec));
  return v;
}

}  // namespace zelbo::tolm::common::util
