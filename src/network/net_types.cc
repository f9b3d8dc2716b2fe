#include "network/net_types.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <locale>

namespace zelbo::tolm::network {

namespace {

constexpr std::string_view kRdma = "rdma";
constexpr std::string_view kDpdk = "kovu-dpdk";
constexpr std::string_view kTcp = "kernel-tcp";
constexpr std::string_view kRc = "rc";
constexpr std::string_view kXrc = "xrc";

// Equal lengths and equal characters after upper-casing with the global
// locale.
bool SameWord(const std::string_view& value, std::string_view word) {
  return boost::algorithm::iequals(value, word, std::locale());
}

bool ListHas(const std::string_view& value, std::string_view word) {
  for (const std::string& token : GetTypeList(value)) {
    if (SameWord(token, word)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsRdmaNetwork(const std::string_view& value) { return SameWord(value, kRdma); }
bool IsDpdkNetwork(const std::string_view& value) { return SameWord(value, kDpdk); }
bool IsTcpNetwork(const std::string_view& value) { return SameWord(value, kTcp); }
bool IsRdmaModeRc(const std::string_view& value) { return SameWord(value, kRc); }
bool IsRdmaModeXrc(const std::string_view& value) { return SameWord(value, kXrc); }

std::vector<std::string> GetTypeList(const std::string_view& value) {
  std::vector<std::string> tokens;
  boost::algorithm::split(tokens, value, boost::algorithm::is_any_of(","), boost::algorithm::token_compress_off);
  const std::locale loc;
  for (std::string& token : tokens) {
    boost::algorithm::trim_right(token, loc);
    boost::algorithm::trim_left(token, loc);
  }
  return tokens;
}

bool IsSupportRDMA(const std::string_view& value) { return ListHas(value, kRdma); }
bool IsSupportDpdk(const std::string_view& value) { return ListHas(value, kDpdk); }
bool IsSupportTcp(const std::string_view& value) { return ListHas(value, kTcp); }

}  // namespace zelbo::tolm::network
