#include "network/ustk/ip/ip_out.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "common/testing/temp_dir.h"
#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/config.h"
#include "network/ustk/ip/neighbour.h"
#include "network/ustk/testing/eal.h"
#include "network/ustk/testing/kernel_files.h"

namespace zelbo::tolm::network::ustk {
namespace {

struct RouteCase {
  const char* name;
  const char* daddr;
  const char* saddr;  // null: none given
  int nif;
  const char* gateway;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// Static routes 10.0.0.0/8 (port 1) before 10.1.0.0/16 (port 2), a route to
// 192.168.0.0/16 naming no port, a default route through 10.0.0.254
// (port 3); the kernel routes 192.168.0.0/16 through port 4.
class OutputInterfaceTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::StartEal());
    dir_ = zelbo::tolm::test::MakeTempDir("ustk-route");
    test::AddPortEntry("p1", 1, "10.0.0.1");
    test::AddPortEntry("p2", 2, "10.1.0.1");
    test::AddPortEntry("kp", 4, "192.168.0.1");
    CONFIG.rtable = static_cast<route_entry*>(calloc(kUstkMaxRoutes, sizeof(route_entry)));
    AddRoute("10.0.0.0", 8, "10.0.0.1", 1, "0.0.0.0");
    AddRoute("10.1.0.0", 16, "10.1.0.1", 2, "0.0.0.0");
    AddRoute("192.168.0.0", 16, "192.168.0.1", -1, "0.0.0.0");
    CONFIG.gateway = AddRoute("0.0.0.0", 0, "10.0.0.1", 3, "10.0.0.254");
    init_neighbour();
    test::WriteKernelRoutes(dir_ + "/route", {{"kp", "192.168.0.0", "0.0.0.0", "255.255.0.0"}});
    neighbour_set_files((dir_ + "/arp").c_str(), (dir_ + "/route").c_str());
  }
  void TearDown() override {
    destory_neighbour();
    neighbour_set_files(nullptr, nullptr);
    free(CONFIG.rtable);
    CONFIG.rtable = nullptr;
    CONFIG.routes = 0;
    CONFIG.gateway = nullptr;
    CONFIG.eth_nums = 0;
    zelbo::tolm::test::RemoveTempDir(dir_);
  }
  static route_entry* AddRoute(const char* daddr, int prefix, const char* saddr, int nif, const char* gw) {
    route_entry& r = CONFIG.rtable[CONFIG.routes++];
    r.daddr = inet_addr(daddr);
    r.prefix = prefix;
    r.netmask = UstkPrefixToNetmask(prefix);
    r.masked = r.daddr & r.netmask;
    r.saddr = inet_addr(saddr);
    r.nif = nif;
    r.gwaddr = inet_addr(gw);
    return &r;
  }

  std::string dir_;
};

TEST_P(OutputInterfaceTest, TheStaticRoutesThenTheKernelsThenTheDefaultRouteAnswer) {
  const RouteCase& c = GetParam();
  uint8_t via = 9;
  uint32_t gw = 1;
  EXPECT_EQ(GetOutputInterface(inet_addr(c.daddr), c.saddr != nullptr ? inet_addr(c.saddr) : 0, &via, &gw), c.nif);
  EXPECT_EQ(gw, inet_addr(c.gateway));
  EXPECT_EQ(via, gw != 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, OutputInterfaceTest,
    ::testing::Values(RouteCase{"TheFirstMatchWithAPrefixWins", "10.1.2.3", nullptr, 1, "0.0.0.0"},
                      RouteCase{"TheSourceAddressPicksItsRoute", "10.1.2.3", "10.1.0.1", 2, "0.0.0.0"},
                      RouteCase{"ARouteWithoutPortAsksTheKernel", "192.168.7.7", nullptr, 4, "0.0.0.0"},
                      RouteCase{"TheDefaultRouteComesLast", "8.8.8.8", nullptr, 3, "10.0.0.254"},
                      RouteCase{"WithASourceTheDefaultRouteIsOneOfTheRoutes", "8.8.8.8", "10.0.0.1", 3, "10.0.0.254"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutputInterfaceTest, WithoutADefaultRouteAnUnknownDestinationHasNoPort) {
  CONFIG.gateway = nullptr;
  CONFIG.routes = 2;
  uint8_t via = 9;
  uint32_t gw = 0;
  test::LogLines log;
  EXPECT_EQ(GetOutputInterface(inet_addr("8.8.8.8"), 0, &via, &gw), -1);
  EXPECT_EQ(via, 0);
  EXPECT_EQ(log.Count("No route to 8.8.8.8, from 0.0.0.0"), 1u);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
