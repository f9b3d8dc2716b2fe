#include "network/net_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelbo::tolm::network {
namespace {

TEST(NetTypes, WholeValueTestsIgnoreCaseButNotLengthOrBlanks) {
  using Test = std::function<bool(const std::string_view&)>;
  struct Case {
    const char* name;
    Test test;
    std::vector<std::string> yes;
    std::vector<std::string> no;
  };
  const Case cases[] = {
      {"IsRdmaNetwork", IsRdmaNetwork, {"rdma", "RDMA", "Rdma", "rDmA"}, {"rdma2", "rdm", "", " rdma", "rdma ", "rc"}},
      {"IsDpdkNetwork", IsDpdkNetwork, {"kovu-dpdk", "KOVU-DPDK"}, {"kovu_dpdk", "kovu-dpd", "dpdk", "kovu-dpdk,"}},
      {"IsTcpNetwork", IsTcpNetwork, {"kernel-tcp", "Kernel-TCP"}, {"kernel_tcp", "tcp", "kernel-tcp ", ""}},
      {"IsRdmaModeRc", IsRdmaModeRc, {"rc", "RC", "Rc"}, {"xrc", "r", "rc ", ""}},
      {"IsRdmaModeXrc", IsRdmaModeXrc, {"xrc", "XRC"}, {"rc", "xrc ", " xrc", "xr", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& v : c.yes) EXPECT_TRUE(c.test(v)) << "'" << v << "'";
    for (const std::string& v : c.no) EXPECT_FALSE(c.test(v)) << "'" << v << "'";
  }
}

TEST(NetTypes, ListsSplitAtCommasOnlyAndKeepEmptyTokens) {
  struct Case {
    std::string value;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"rdma", {"rdma"}},
      {"rdma, kernel-tcp", {"rdma", "kernel-tcp"}},
      {"rdma,,kernel-tcp", {"rdma", "", "kernel-tcp"}},
      {"rdma,", {"rdma", ""}},
      {",rdma", {"", "rdma"}},
      {"", {""}},
      {" rdma|kernel-tcp ", {"rdma|kernel-tcp"}},
      {"rdma;kovu-dpdk kernel-tcp", {"rdma;kovu-dpdk kernel-tcp"}},
      {" \t RDMA \n, Kernel-Tcp\t", {"RDMA", "Kernel-Tcp"}},
      {" , ", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    EXPECT_EQ(GetTypeList(c.value), c.tokens);
  }
}

TEST(NetTypes, ListTestsLookForTheirWordAmongTheTokens) {
  struct Case {
    std::string value;
    bool rdma;
    bool dpdk;
    bool tcp;
  };
  const Case cases[] = {
      {"rdma", true, false, false},
      {" RDMA , Kernel-Tcp", true, false, true},
      {"kernel-tcp,kovu-dpdk", false, true, true},
      {"rdma|kernel-tcp", false, false, false},
      {" rdma|kernel-tcp ", false, false, false},
      {"rdma,,kernel-tcp", true, false, true},
      {"", false, false, false},
      {",,", false, false, false},
      {"rdma2,kovu_dpdk,tcp", false, false, false},
      {"xrc,rc", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    EXPECT_EQ(IsSupportRDMA(c.value), c.rdma);
    EXPECT_EQ(IsSupportDpdk(c.value), c.dpdk);
    EXPECT_EQ(IsSupportTcp(c.value), c.tcp);
  }
}

TEST(NetTypes, AServerTakesWordsJoinedByCommasEachOnceAndRefusesAnyOtherForm) {
  struct Case {
    std::string value;
    std::string mode;
    std::string refused;  // a part of the line, "" when taken
  };
  const std::vector<Case> cases = {
      {"rdma", "XRC", ""},
      {"kovu-dpdk", "", ""},
      {"kernel-tcp", "bogus", ""},  // the mode matters with rdma only
      {" RDMA , Kernel-Tcp", "rc", ""},
      {"rdma,kovu-dpdk,kernel-tcp", "xrc", ""},
      {"rdma|kernel-tcp", "xrc", "'rdma|kernel-tcp' of 'rdma|kernel-tcp' is no transport"},
      {"rdma;kernel-tcp", "xrc", "is no transport"},
      {"rdma,,kernel-tcp", "xrc", "has an empty transport"},
      {"", "xrc", "has an empty transport"},
      {"kernel-tcp,", "xrc", "has an empty transport"},
      {"tcp", "xrc", "'tcp' of 'tcp' is no transport"},
      {"kernel-tcp,KERNEL-TCP", "xrc", "names KERNEL-TCP twice"},
      {"rdma", "roce", "rdma_transport_mode 'roce' is neither rc nor xrc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.value + "' mode '" + c.mode + "'");
    const common::Error err = CheckTypeList(c.value, c.mode);
    const std::string line = err.Message();
    if (c.refused.empty()) {
      EXPECT_TRUE(err.ok()) << line;
    } else {
      EXPECT_TRUE(err.Is(error::kErrorNetworkBadParameter)) << err.Code();
      EXPECT_NE(line.find(c.refused), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace zelbo::tolm::network
