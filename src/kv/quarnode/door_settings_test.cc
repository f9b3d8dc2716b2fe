// The door settings read from the environment.
#include "kv/quarnode/door_settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <string>

namespace zelbo::tolm::kv::qn {
namespace {

// Feeds ReadDoorSettings from a map instead of the process environment, so variables set on the
// test host cannot change a result. A missing name gives nullptr, as getenv does. The pointers
// lead into the map's strings, which outlive the call, and the settings keep copies.
DoorSettings Read(const std::map<std::string, std::string>& env) {
  return ReadDoorSettings([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// Goes from no variables at all, through one field with good and bad values, to several fields set
// together and then a table of the remaining limits.
TEST(DoorSettings, ValuesAndRefusedValues) {
  const DoorSettings none = Read({});
  EXPECT_EQ(0, none.max_connections);
  EXPECT_EQ(256, none.max_connections_per_peer);
  EXPECT_EQ(kDefaultMaxRequestBytes, none.max_request_bytes);
  EXPECT_EQ(8 * kDefaultMaxRequestBytes, none.max_held_request_bytes);
  EXPECT_FALSE(none.tls());
  EXPECT_FALSE(none.console_remote_changes);
  EXPECT_EQ(0, none.memory_quota_bytes);
  EXPECT_EQ(128, none.max_streams_per_connection);
  EXPECT_EQ(30000, none.request_body_timeout_ms);
  EXPECT_EQ(120000, none.idle_timeout_ms);
  EXPECT_EQ(10000, none.handshake_timeout_ms);
  EXPECT_EQ(kDefaultQueuePollers, none.queue_pollers);
  EXPECT_EQ(kDefaultDoorQueues, none.door_queues);

  // One field stands for the number parsing that all the counts share.
  struct Case {
    const char* value;
    int want;  // max_connections_per_peer
  };
  // With the range 1..1048576, "0" and "-3" fall below it and "99999999999" above it, "12x" has
  // text left over, and "" counts as unset. Each of these leaves the default of 256.
  for (const Case& c :
       {Case{"8", 8}, Case{"0", 256}, Case{"-3", 256}, Case{"12x", 256}, Case{"", 256}, Case{"99999999999", 256}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.want, Read({{"QUARNODE_RPC_MAX_CONNECTIONS_PER_PEER", c.value}}).max_connections_per_peer);
  }
  // Numbers and paths set side by side must each reach their own field. The paths are only stored,
  // so the files need not exist.
  const DoorSettings set = Read({{"QUARNODE_RPC_MAX_CONNECTIONS", "100"},
                                 {"QUARNODE_RPC_MAX_REQUEST_BYTES", "1048576"},
                                 {"QUARNODE_RPC_MAX_HELD_REQUEST_BYTES", "4194304"},
                                 {"QUARNODE_RPC_TLS_CERT", "/c.pem"},
                                 {"QUARNODE_RPC_TLS_KEY", "/k.pem"},
                                 {"QUARNODE_RPC_TLS_CA", "/ca.pem"},
                                 {"QUARNODE_CONSOLE_REMOTE_CHANGES", "1"}});
  EXPECT_EQ(100, set.max_connections);
  EXPECT_EQ(1048576, set.max_request_bytes);
  EXPECT_EQ(4194304, set.max_held_request_bytes);
  EXPECT_TRUE(set.tls());
  EXPECT_EQ("/ca.pem", set.tls_ca);
  // The door's TLS is the door's: the server's own channels have theirs.
  EXPECT_FALSE(set.client_tls());
  // The reverse of the case above: client files alone must not turn on the door's TLS. With no
  // QUARNODE_RPC_CLIENT_TLS_TO, all four kinds stay selected, 1 | 2 | 4 | 8 = 15.
  const DoorSettings client = Read({{"QUARNODE_RPC_CLIENT_TLS_CERT", "/cc.pem"},
                                    {"QUARNODE_RPC_CLIENT_TLS_KEY", "/ck.pem"},
                                    {"QUARNODE_RPC_CLIENT_TLS_CA", "/cca.pem"}});
  EXPECT_FALSE(client.tls());
  EXPECT_TRUE(client.client_tls());
  EXPECT_EQ("/cc.pem", client.client_tls_cert);
  EXPECT_EQ(kAllClientChannels, client.client_tls_to);
  EXPECT_TRUE(set.console_remote_changes);
  // The limits of connections and calls; out of range (a quota below
  // 16 MiB, no body limit, an idle limit below a second, a handshake limit
  // below 100 ms) keeps the default.
  struct Limit {
    const char* name;
    const char* value;
    int64_t want;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    // They widen int fields to int64_t so that one table can hold fields of both widths.
    int64_t (*get)(const DoorSettings&);
  };
  const auto quota = [](const DoorSettings& d) { return d.memory_quota_bytes; };
  const auto streams = [](const DoorSettings& d) { return int64_t{d.max_streams_per_connection}; };
  const auto body = [](const DoorSettings& d) { return int64_t{d.request_body_timeout_ms}; };
  const auto idle = [](const DoorSettings& d) { return int64_t{d.idle_timeout_ms}; };
  const auto handshake = [](const DoorSettings& d) { return int64_t{d.handshake_timeout_ms}; };
  const auto pollers = [](const DoorSettings& d) { return int64_t{d.queue_pollers}; };
  const auto queues = [](const DoorSettings& d) { return int64_t{d.door_queues}; };
  const auto spin = [](const DoorSettings& d) { return int64_t{d.reply_spin_us}; };
  const auto evict = [](const DoorSettings& d) { return int64_t{d.evict_idle_after_ms}; };
  const auto tls_to = [](const DoorSettings& d) { return int64_t{d.client_tls_to}; };
  // Most variables have an accepted value and one just outside or well outside the range, whose
  // want is the default: 65 pollers against a limit of 64, 1001 us against 1000. For the channel
  // list, "storage,master," gives 8 | 1 = 9 since the empty piece after the last comma is skipped,
  // while "," names nothing and "masters" is unknown, so both keep every kind.
  const Limit limits[] = {
      {"QUARNODE_RPC_MEMORY_QUOTA_BYTES", "33554432", 33554432, quota},
      {"QUARNODE_RPC_MEMORY_QUOTA_BYTES", "4096", 0, quota},
      {"QUARNODE_RPC_MAX_STREAMS_PER_CONNECTION", "16", 16, streams},
      {"QUARNODE_RPC_MAX_STREAMS_PER_CONNECTION", "0", 128, streams},
      {"QUARNODE_RPC_REQUEST_BODY_TIMEOUT_MS", "5000", 5000, body},
      {"QUARNODE_RPC_REQUEST_BODY_TIMEOUT_MS", "0", 30000, body},
      {"QUARNODE_RPC_IDLE_TIMEOUT_MS", "60000", 60000, idle},
      {"QUARNODE_RPC_IDLE_TIMEOUT_MS", "10", 120000, idle},
      {"QUARNODE_RPC_HANDSHAKE_TIMEOUT_MS", "2000", 2000, handshake},
      {"QUARNODE_RPC_HANDSHAKE_TIMEOUT_MS", "5", 10000, handshake},
      {"QUARNODE_RPC_QUEUE_POLLERS", "1", 1, pollers},
      {"QUARNODE_RPC_QUEUE_POLLERS", "4", 4, pollers},
      {"QUARNODE_RPC_QUEUE_POLLERS", "0", kDefaultQueuePollers, pollers},
      {"QUARNODE_RPC_QUEUE_POLLERS", "65", kDefaultQueuePollers, pollers},
      {"QUARNODE_RPC_DOOR_QUEUES", "2", 2, queues},
      {"QUARNODE_RPC_DOOR_QUEUES", "8", 8, queues},
      {"QUARNODE_RPC_DOOR_QUEUES", "65", kDefaultDoorQueues, queues},
      {"QUARNODE_RPC_DOOR_QUEUES", "-1", kDefaultDoorQueues, queues},
      {"QUARNODE_RPC_REPLY_SPIN_US", "50", 50, spin},
      {"QUARNODE_RPC_REPLY_SPIN_US", "1000", 1000, spin},
      {"QUARNODE_RPC_REPLY_SPIN_US", "1001", kDefaultReplySpinUs, spin},
      {"QUARNODE_RPC_REPLY_SPIN_US", "-1", kDefaultReplySpinUs, spin},
      {"QUARNODE_RPC_FULL_EVICT_IDLE_MS", "0", 0, evict},  // a full door refuses
      {"QUARNODE_RPC_FULL_EVICT_IDLE_MS", "250", 250, evict},
      {"QUARNODE_RPC_FULL_EVICT_IDLE_MS", "-1", kDefaultEvictIdleMs, evict},
      {"QUARNODE_RPC_CLIENT_TLS_TO", "master", kClientMaster, tls_to},
      {"QUARNODE_RPC_CLIENT_TLS_TO", "peers, gc", kClientPeers | kClientGc, tls_to},
      {"QUARNODE_RPC_CLIENT_TLS_TO", "storage,master,", kClientStorage | kClientMaster, tls_to},
      {"QUARNODE_RPC_CLIENT_TLS_TO", "masters", kAllClientChannels, tls_to},  // no such kind
      {"QUARNODE_RPC_CLIENT_TLS_TO", ",", kAllClientChannels, tls_to},
  };
  // Each row is read from an environment holding that variable alone, so rows cannot affect one
  // another. The trace names the row when a check fails.
  for (const Limit& l : limits) {
    SCOPED_TRACE(std::string(l.name) + "=" + l.value);
    EXPECT_EQ(l.want, l.get(Read({{l.name, l.value}})));
  }
  // Only "1" allows; a request above 256 MiB is refused (default kept).
  EXPECT_FALSE(Read({{"QUARNODE_CONSOLE_REMOTE_CHANGES", "yes"}}).console_remote_changes);
  // One byte past the upper bound, which is 256 << 20 = 268435456.
  EXPECT_EQ(kDefaultMaxRequestBytes, Read({{"QUARNODE_RPC_MAX_REQUEST_BYTES", "268435457"}}).max_request_bytes);
}

// A TLS door never leaves the server's own channels in plain text unasked.
TEST(DoorSettings, ClientChannelsFollowATlsDoorOrAskForPlainText) {
  const std::map<std::string, std::string> door = {
      {"QUARNODE_RPC_TLS_CERT", "/c.pem"}, {"QUARNODE_RPC_TLS_KEY", "/k.pem"}, {"QUARNODE_RPC_TLS_CA", "/ca.pem"}};
  const std::map<std::string, std::string> client = {{"QUARNODE_RPC_CLIENT_TLS_CERT", "/cc.pem"},
                                                     {"QUARNODE_RPC_CLIENT_TLS_KEY", "/ck.pem"},
                                                     {"QUARNODE_RPC_CLIENT_TLS_CA", "/cca.pem"}};
  // Takes its first map by value, so door and client stay as they are for the next case. insert
  // keeps an existing key: if both maps had one, the value from a would win.
  auto with = [](std::map<std::string, std::string> a, const std::map<std::string, std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const std::map<std::string, std::string> plain = {{"QUARNODE_RPC_CLIENT_PLAINTEXT", "1"}};
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    // Otherwise a piece of text the error message must contain.
    const char* problem;  // "" when the start may go on
  };
  // Covers both refusals of ClientTlsProblem and the ways past them. "yes" is read as 0, so it
  // does not count as asking for plain text and the TLS door is refused as if the variable were
  // unset. Client TLS to the master only passes, because the check looks at whether client files
  // are given, not at which channels use them. A plain door passes with or without the plain-text
  // setting.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"tls door alone", door, "QUARNODE_RPC_CLIENT_PLAINTEXT=1"},
      {"tls door, client tls", with(door, client), ""},
      {"tls door, plain text asked", with(door, plain), ""},
      {"tls door, client tls to the master only", with(with(door, client), {{"QUARNODE_RPC_CLIENT_TLS_TO", "master"}}),
       ""},
      {"tls door, plain text taken as 0", with(door, {{"QUARNODE_RPC_CLIENT_PLAINTEXT", "yes"}}),
       "QUARNODE_RPC_CLIENT_PLAINTEXT=1"},
      {"plain text beside client tls", with(client, plain), "set one of the two"},
      {"plain door, plain text asked", plain, ""},
  };
  for (const Case& c : cases) {
    const common::Error err = ClientTlsProblem(Read(c.env));
    const std::string problem = err.Message();
    if (c.problem[0] == '\0') {
      EXPECT_TRUE(err.ok()) << c.what << ": " << problem;
    } else {
      // Both refusals carry the same code, so the text has to tell them apart: "set one of the
      // two" occurs only in the one for plain text beside client TLS.
      EXPECT_TRUE(err.Is(error::kErrorInvalidArguments)) << c.what << ": " << err.Code();
      EXPECT_NE(std::string::npos, problem.find(c.problem)) << c.what << ": " << problem;
    }
  }
}

// Works on the real limit of the test process, so the old values are kept and put back at the end.
TEST(DoorSettings, DescriptorLimitRaisedToTheHardLimit) {
  rlimit old{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &old));
  if (old.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = old;
  // Halving the soft limit makes sure there is something to raise, even where it already equals
  // the hard one. The hard limit stays untouched, since a process without privileges could not
  // raise that again.
  low.rlim_cur = old.rlim_max / 2;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  EXPECT_EQ(old.rlim_max, RaiseDescriptorLimit());
  // Asks the system again, so that the returned number is checked against the limit really in
  // force.
  rlimit now{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &now));
  EXPECT_EQ(old.rlim_max, now.rlim_cur);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
