/*
 * Checks that a space configuration has the minimum needed to pick a pool, and turns it into a
 * JSON value by printing it with protobuf and parsing that text with Boost.JSON. ToJSON only
 * prints; JsonFromPrinted then chooses between the parsed value and an error object, so both kinds
 * of failure leave in one shape.
 */
#include "kv/communal/space.h"

#include <google/protobuf/util/json_util.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace zelbo::tolm::kv::communal::space {

namespace {

boost::json::value ErrorObject(int64_t code, std::string_view message) {
  boost::json::object error;
  error["err_code"] = code;
  // Copies the text, so a message held in a temporary, such as ec.message(), may be passed in.
  error["err_msg"] = boost::json::string(message);
  return error;
}

}  // namespace

bool IsValid(const slotmasterpb::SpaceConfig& config) {
  if (config.version() <= 0) {
    return false;
  }
  if (config.space_name().empty()) {
    return false;
  }
  return config.meta_pool_id() > 0 || config.data_pools_size() > 0;
}

boost::json::value ToJSON(const slotmasterpb::SpaceConfig& config) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = false;
  options.preserve_proto_field_names = true;
  std::string text;
  auto status = google::protobuf::util::MessageToJsonString(config, &text, options);
  auto message = status.message();
  return detail::JsonFromPrinted(static_cast<int64_t>(status.code()), std::string_view(message.data(), message.size()),
                                 text);
}

namespace detail {

boost::json::value JsonFromPrinted(int64_t status_code, std::string_view status_message, std::string_view text) {
  // Tested before the text is looked at, so a failed print reports its own cause and not a parse
  // error.
  if (status_code != 0) {
    return ErrorObject(status_code, status_message);
  }
  // Passing ec selects the parse overload that reports bad input instead of throwing.
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec) {
    return ErrorObject(ec.value(), ec.message());
  }
  return parsed;
}

}  // namespace detail

}  // namespace zelbo::tolm::kv::communal::space
