/*
 * Writes small configuration files, loads them through BrpcOptions and checks the stored
 * time-outs, the returned code and the RPC layer's flags. The options object and the flags belong
 * to the process and outlive each case, so a case that changes a flag has it put back, either in
 * TearDown or in its own last lines.
 */
#include "common/rpc/brpc_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/rpc/settings.h"
#include "config/configs.h"

namespace zelbo::tolm::common {
namespace {

// An unknown flag fails the test but does not stop it; the caller then gets the string as GetFlag
// left it.
std::string Flag(const char* name) {
  std::string v;
  EXPECT_TRUE(rpc::GetFlag(name, &v));
  return v;
}

class BrpcOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("brpc_options_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    rpc::SetFlag("bvar_dump_interval", "0");
  }
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(BrpcOptionsTest, ReadsTimeoutsAndSetsTheDumpOnlyWhenPositive) {
  BrpcOptions* o = BrpcOptions::GetInstance();
  ASSERT_EQ(o, BrpcOptions::GetInstance());
  EXPECT_FALSE(o->use_rdma());

  Configs cfg("chunkclient");
  cfg.config_file = Write("a.conf",
                          "[global]\nconnect_timeout_ms=1234\ntimeout_ms=4321\nbvar_dump_interval=0\n"
                          "[chunkclient]\ntimeout_ms=999\n");
  ASSERT_TRUE(rpc::SetFlag("bvar_dump_interval", "0"));
  EXPECT_EQ(0, o->SetBrpcOption(cfg));
  EXPECT_EQ(1234, o->connect_timeout_ms());
  EXPECT_EQ(999, o->timeout_ms());  // the reader's own section wins
  EXPECT_EQ("0", Flag("bvar_dump_interval"));

  // This file names neither time-out, yet 1234 and 999 do not survive: SetBrpcOption copies both
  // fields from the fresh Configs whether or not the file set them.
  Configs cfg2("chunkclient");
  cfg2.config_file = Write("b.conf", "[chunkclient]\nbvar_dump_interval=7\n");
  EXPECT_EQ(0, o->SetBrpcOption(cfg2));
  EXPECT_EQ("7", Flag("bvar_dump_interval"));
  EXPECT_EQ(5000, o->connect_timeout_ms());  // the defaults
  EXPECT_EQ(10000, o->timeout_ms());
}

TEST_F(BrpcOptionsTest, UnreadableConfigurationGivesReadConfigFailed) {
  BrpcOptions* o = BrpcOptions::GetInstance();
  // One text has a value that is not a number, the other a section header without its closing
  // bracket.
  for (const char* text : {"[global]\nconnect_timeout_ms=abc\n", "[global\nconnect_timeout_ms=1\n"}) {
    Configs cfg("chunkclient");
    cfg.config_file = Write("bad.conf", text);
    EXPECT_EQ(11203, o->SetBrpcOption(cfg)) << text;
  }
}

TEST_F(BrpcOptionsTest, SettersIgnoreValuesBelowOne) {
  BrpcOptions* o = BrpcOptions::GetInstance();
  // The current values are read rather than assumed; they serve for the comparison and, for the
  // two flags changed below, for the restore.
  const std::string threads = Flag("bthread_concurrency");
  const std::string interval = Flag("health_check_interval");
  const std::string unwritten = Flag("socket_max_unwritten_bytes");
  o->SetClientThreadNum(-1);
  o->SetHealthCheckInterval(0);
  o->SetSocketMaxUnwrittenBytes(0);
  EXPECT_EQ(threads, Flag("bthread_concurrency"));
  EXPECT_EQ(interval, Flag("health_check_interval"));
  EXPECT_EQ(unwritten, Flag("socket_max_unwritten_bytes"));
  o->SetHealthCheckInterval(1);
  // 128 << 20 is 134217728, which still fits an int, and the flag holds it as that decimal text.
  o->SetSocketMaxUnwrittenBytes(128 << 20);
  EXPECT_EQ("1", Flag("health_check_interval"));
  EXPECT_EQ(std::to_string(128 << 20), Flag("socket_max_unwritten_bytes"));
  o->SetHealthCheckInterval(std::stoi(interval));
  o->SetSocketMaxUnwrittenBytes(std::stoll(unwritten));
}

}  // namespace
}  // namespace zelbo::tolm::common
