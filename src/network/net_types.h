// Network type words and lists. A word names the transport of the data
// path: "rdma" (its mode "rc" or "xrc" chosen apart), "kovu-dpdk" (the
// user-space TCP/IP stack), "kernel-tcp". Words compare without regard to
// case but nothing is trimmed: ' rdma' names no type. A list separates its
// tokens by commas only ("rdma|kernel-tcp" is one token) and trims the
// blanks around each token; empty tokens are kept and never match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zelbo::tolm::network {

// Whole-value tests.
bool IsRdmaNetwork(const std::string_view& value);
bool IsDpdkNetwork(const std::string_view& value);
bool IsTcpNetwork(const std::string_view& value);
bool IsRdmaModeRc(const std::string_view& value);
bool IsRdmaModeXrc(const std::string_view& value);

// The trimmed tokens of a list, in order; an empty value gives one empty
// token.
std::vector<std::string> GetTypeList(const std::string_view& value);

// The form a server takes (qn_data_network_type with rdma_transport_mode):
// words joined by ',' only, each a transport named once, blanks around a
// word allowed, and with "rdma" a mode of "rc" or "xrc" (any case). OK, or
// kErrorNetworkBadParameter with a line naming what is refused.
common::Error CheckTypeList(const std::string_view& value, const std::string_view& rdma_mode);

// True when some token of the list is the word.
bool IsSupportRDMA(const std::string_view& value);
bool IsSupportDpdk(const std::string_view& value);
bool IsSupportTcp(const std::string_view& value);

}  // namespace zelbo::tolm::network
