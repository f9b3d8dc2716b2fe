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

common::Error Refused(const std::string& why) { return common::Error(error::kErrorNetworkBadParameter, why.c_str()); }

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

common::Error CheckTypeList(const std::string_view& value, const std::string_view& rdma_mode) {
  const std::string whole(value);
  const std::string form = "one of rdma, kovu-dpdk, kernel-tcp, or several joined by ',' (rdma,kernel-tcp)";
  bool seen[3] = {};
  for (const std::string& token : GetTypeList(value)) {
    int at = IsRdmaNetwork(token) ? 0 : IsDpdkNetwork(token) ? 1 : IsTcpNetwork(token) ? 2 : -1;
    if (at < 0) {
      return Refused(token.empty() ? "'" + whole + "' has an empty transport: " + form
                                   : "'" + token + "' of '" + whole + "' is no transport: " + form);
    }
    if (seen[at]) {
      return Refused("'" + whole + "' names " + token + " twice");
    }
    seen[at] = true;
  }
  if (seen[0] && !IsRdmaModeRc(rdma_mode) && !IsRdmaModeXrc(rdma_mode)) {
    return Refused("rdma_transport_mode '" + std::string(rdma_mode) + "' is neither rc nor xrc");
  }
  return common::Error();
}

bool IsSupportRDMA(const std::string_view& value) { return ListHas(value, kRdma); }
bool IsSupportDpdk(const std::string_view& value) { return ListHas(value, kDpdk); }
bool IsSupportTcp(const std::string_view& value) { return ListHas(value, kTcp); }

}  // namespace zelbo::tolm::network
