#include "kv/quarnode/cli/health.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chunk_master.pb.h"
#include "common/perf_clock/perf_clock.h"
#include "common/rpc/server.h"
#include "common/testing/log_capture.h"
#include "common/testing/refusing_port.h"
#include "common/testing/silent_listener.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/cluster/context.h"
#include "kv/quarnode/gc/mgr/gc_server_reach.h"
#include "kv/quarnode/gc/testing/gc_server_standin.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/failing_opens.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// A server that can serve: both doors open, the master's lease renewed,
// every slot ready, room in its memory store.
HealthFacts Serving() {
  HealthFacts f;
  f.rpc.serving = true;
  f.rpc.open = 2;
  f.data.listening = true;
  f.master = {.masters = "127.0.0.1:9001",
              .leader = "127.0.0.1:9001",
              .contact_age_ms = 500,
              .lease_ms = 12000,
              .slot_stream = true};
  f.slots = {.held = 4, .ready = 4};
  f.memory = {.budget = 8 * kGiB, .held = kGiB};
  return f;
}

// The state and its reasons follow what the server can serve and write:
// unhealthy when nothing can be served (no slot ready; none held and no
// master to give one) or written (the store full), and for either door.
TEST(HealthTest, UnhealthyWhenNothingCanBeServedOrWritten) {
  const struct {
    const char* what;
    void (*change)(HealthFacts*);
    const char* starts;  // the answer's first words
  } cases[] = {
      {"serving", [](HealthFacts*) {}, "fine; open connections: 2; data door: open connections: 0"},
      {"no slot and never a master's lease",
       [](HealthFacts* f) {
         f->slots = {};
         f->master.contact_age_ms = -1;
         f->master.leader.clear();
       },
       "unhealthy: no slot and no contact with the master (127.0.0.1:9001); open connections: 2"},
      {"no slot, the lease run out",
       [](HealthFacts* f) {
         f->slots = {};
         f->master.contact_age_ms = 12000;
       },
       "unhealthy: no slot and no contact with the master"},
      {"no slot and no master client",
       [](HealthFacts* f) {
         f->slots = {};
         f->master = {};
       },
       "unhealthy: no slot and no master to give one"},
      // The master gave it none: the node itself works.
      {"no slot, the master in contact", [](HealthFacts* f) { f->slots = {}; }, "fine; "},
      {"slots held, none ready", [](HealthFacts* f) { f->slots.ready = 0; }, "unhealthy: none of its 4 slots is ready"},
      // The master gave it slots it cannot open: between the master's tries
      // it holds none, yet it is in contact.
      {"slots failing to open, none held",
       [](HealthFacts* f) {
         f->slots = {.failing_to_open = 2, .open_error = "IO error: index-1/000010.sst: No space left on device"};
       },
       "unhealthy: 2 slots failing to open: IO error: index-1/000010.sst: No space left on device; open "
       "connections: 2"},
      // The others serve, the failing one is served by no one: degraded,
      // naming it (and the node's exit status stays 0).
      {"a slot failing to open, others ready",
       [](HealthFacts* f) {
         f->slots.failing_to_open = 1;
         f->slots.failing_slots = {3};
         f->slots.open_error = "IO error: index-3/LOCK: Permission denied";
       },
       "degraded: slot 3 failing to open: IO error: index-3/LOCK: Permission denied; open connections: 2; data door: "},
      {"two slots failing to open, others ready",
       [](HealthFacts* f) {
         f->slots = {.held = 2, .ready = 2, .failing_to_open = 2, .failing_slots = {3, 4}};
       },
       "degraded: 2 slots failing to open (3, 4): ; open connections: 2"},
      {"a slot failing to open, others ready, the store full",
       [](HealthFacts* f) {
         f->slots = {.held = 3, .ready = 3, .failing_to_open = 1, .failing_slots = {3}, .open_error = "IO error"};
         f->memory.held = f->memory.budget;
       },
       "unhealthy: the memory store is full; slot 3 failing to open: IO error; open connections: 2"},
      // Past half the lease without contact the renewals are failing: the
      // node ends itself once the whole lease has passed, and says so while
      // there is time. Past the whole lease it is no longer the slots' owner.
      {"slots held, just under half the lease", [](HealthFacts* f) { f->master.contact_age_ms = 5999; }, "fine; "},
      // A failed keep-alive is said at once: the master may be gone.
      {"a keep-alive failed, the lease holds",
       [](HealthFacts* f) {
         f->master.contact_age_ms = 1500;
         f->master.keepalive_failed_ms_ago = 300;
         f->master.keepalive_error = "-111: Connection refused";
       },
       "degraded: the master's keep-alive to 127.0.0.1:9001 failed 0.3 s ago (-111: Connection refused); the lease "
       "runs out in 10.5 s; "
       "open connections: 2"},
      {"a keep-alive failed, half the lease gone",
       [](HealthFacts* f) {
         f->master.contact_age_ms = 6000;
         f->master.keepalive_failed_ms_ago = 100;
       },
       "unhealthy: the master's lease runs out in 6.0 s: no contact with 127.0.0.1:9001 for 6.0 s (the lease is 12.0 "
       "s); open "
       "connections: 2"},
      {"slots held, half the lease without contact", [](HealthFacts* f) { f->master.contact_age_ms = 6000; },
       "unhealthy: the master's lease runs out in 6.0 s: no contact with 127.0.0.1:9001 for 6.0 s (the lease is 12.0 "
       "s); open "
       "connections: 2"},
      {"slots held, the lease about to run out",
       [](HealthFacts* f) {
         f->master.contact_age_ms = 11999;
         f->master.leader.clear();
       },
       "unhealthy: the master's lease runs out in 0.0 s: no contact with 127.0.0.1:9001 for 12.0 s (the lease is 12.0 "
       "s);"},
      // Without slots the node ends itself all the same.
      {"no slot, past half the lease",
       [](HealthFacts* f) {
         f->slots = {};
         f->master.contact_age_ms = 8000;
       },
       "unhealthy: the master's lease runs out in 4.0 s: no contact with 127.0.0.1:9001 for 8.0 s (the lease is 12.0 "
       "s); open "
       "connections: 2"},
      {"slots held, the lease run out",
       [](HealthFacts* f) {
         f->master.contact_age_ms = 26000;
         f->master.slot_stream = false;
       },
       "unhealthy: the master's lease is lost: no contact with 127.0.0.1:9001 for 26.0 s (the lease is 12.0 s); open "
       "connections: 2"},
      // A slot closing, reopening or moving refuses its calls while the
      // others serve: degraded for as long as it lasts, naming it.
      {"some slots ready", [](HealthFacts* f) { f->slots.ready = 1; }, "degraded: 3 slots not ready; open connections"},
      {"a slot closing, others ready",
       [](HealthFacts* f) {
         f->slots = {.held = 4, .ready = 3, .not_ready = {{3, "closing"}}};
       },
       "degraded: slot 3 not ready: closing; open connections: 2"},
      {"slots closing and opening, one ready",
       [](HealthFacts* f) {
         f->slots = {.held = 3, .ready = 1, .not_ready = {{3, "closing"}, {7, "opening"}}};
       },
       "degraded: 2 slots not ready: 3 closing, 7 opening; open connections: 2"},
      {"a slot failing to open, another closing",
       [](HealthFacts* f) {
         f->slots = {.held = 2,
                     .ready = 1,
                     .not_ready = {{5, "closing"}},
                     .failing_to_open = 1,
                     .failing_slots = {3},
                     .open_error = "IO error"};
       },
       "degraded: slot 3 failing to open: IO error; slot 5 not ready: closing; open connections: 2"},
      {"none ready, each said",
       [](HealthFacts* f) {
         f->slots = {.held = 2, .not_ready = {{3, "closing"}, {7, "read-only (moving out)"}}};
       },
       "unhealthy: none of its 2 slots is ready: 3 closing, 7 read-only (moving out); open connections: 2"},
      {"the memory store full", [](HealthFacts* f) { f->memory.held = f->memory.budget - kMemoryStoreFullBytes + 1; },
       "unhealthy: the memory store is full;"},
      // The master's capacity may say "fine" while the store is away: the
      // appends tell. A lone failure a retry mends is no reason.
      {"appends failing under a second", [](HealthFacts* f) { f->appends = {.failing_regions = 3, .failing_ms = 999}; },
       "fine; "},
      {"appends failing for a second in a region",
       [](HealthFacts* f) { f->appends = {.failing_regions = 1, .failing_ms = 1000}; },
       "unhealthy: chunk appends failing for 1.0 s in 1 region; open connections: 2"},
      {"appends failing, and no slot ready",
       [](HealthFacts* f) {
         f->appends = {.failing_regions = 2, .failing_ms = 3240};
         f->slots.ready = 0;
       },
       "unhealthy: none of its 4 slots is ready; chunk appends failing for 3.2 s in 2 regions; open connections: 2"},
      // A store that hangs answers nothing, and nothing fails for seconds.
      {"appends unanswered", [](HealthFacts* f) { f->appends = {.unanswered_regions = 2, .unanswered_ms = 1500}; },
       "unhealthy: chunk appends unanswered for 1.5 s in 2 regions; open connections: 2"},
      // The databases' disk before it fills: the slots close once it has.
      {"the databases' disk nearly full",
       [](HealthFacts* f) {
         f->db_disk = {.dir = "tolm_db_local_fs", .known = true, .free_bytes = 52 << 20, .total_bytes = 1200 << 20};
       },
       "degraded: the slot databases' disk is nearly full: 52.0 MiB free of 1.2 GiB (4%) under tolm_db_local_fs; "
       "open connections: 2"},
      {"the databases' disk at its bound",
       [](HealthFacts* f) {
         f->db_disk = {.dir = "tolm_db_local_fs", .known = true, .free_bytes = 60 << 20, .total_bytes = 1200 << 20};
       },
       "fine; "},
      {"a large disk's few percent, over a GiB",
       [](HealthFacts* f) {
         f->db_disk = {.dir = "tolm_db_local_fs", .known = true, .free_bytes = 2 * kGiB, .total_bytes = 100 * kGiB};
       },
       "fine; "},
      // A slow store fails nothing: its late answers say it.
      {"appends answered late", [](HealthFacts* f) { f->appends = {.slow = 5, .slowest_ms = 1340}; },
       "degraded: chunk appends slow: 5 answered 0.2 s or more after their send in the last 10.0 s, the slowest in "
       "1.3 s; open connections: 2"},
      {"appends answered late and others unanswered: the unanswered said",
       [](HealthFacts* f) {
         f->appends = {.unanswered_regions = 1, .unanswered_ms = 1500, .slow = 3, .slowest_ms = 900};
       },
       "unhealthy: chunk appends unanswered for 1.5 s in 1 region; open connections: 2"},
      {"appends failing and others unanswered: the failures said",
       [](HealthFacts* f) {
         f->appends = {.failing_regions = 1, .failing_ms = 2000, .unanswered_regions = 1, .unanswered_ms = 1500};
       },
       "unhealthy: chunk appends failing for 2.0 s in 1 region; open connections: 2"},
      // An idle node appends nothing: only the store's own answer tells
      // that it stopped. It serves what is cached, and writes wait.
      {"the chunk store answering", [](HealthFacts* f) { f->store_answer = {.masters = "127.0.0.1:9210"}; }, "fine; "},
      {"the chunk store not answering",
       [](HealthFacts* f) {
         f->store_answer = {.masters = "127.0.0.1:9210", .answered = false, .unanswered_ms = 3200};
       },
       "degraded: the chunk store (127.0.0.1:9210) not answering for 3.2 s; open connections: 2"},
      {"the chunk store not answering, appends unanswered",
       [](HealthFacts* f) {
         f->store_answer = {.masters = "127.0.0.1:9210", .answered = false, .unanswered_ms = 3200};
         f->appends = {.unanswered_regions = 1, .unanswered_ms = 1500};
       },
       "unhealthy: chunk appends unanswered for 1.5 s in 1 region; the chunk store (127.0.0.1:9210) not answering "
       "for 3.2 s; open connections: 2"},
      {"both doors closed, and no slot ready",
       [](HealthFacts* f) {
         f->rpc.serving = false;
         f->data.listening = false;
         f->slots.ready = 0;
       },
       "unhealthy: the rpc door is not serving; the data door is not serving; none of its 4 slots is ready; open "
       "connections: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HealthFacts f = Serving();
    c.change(&f);
    const HealthAnswer a = AnswerHealth(f, {});
    EXPECT_EQ(0u, a.text.rfind(c.starts, 0)) << a.text;
    const std::string state = a.text.substr(0, a.text.find_first_of(":;"));
    EXPECT_EQ(state == "unhealthy" ? 1 : 0, a.code);
    // Every part is said, whatever the state.
    for (const char* part : {"; data door: ", "; master: ", "; slots: ", "; store: "}) {
      EXPECT_NE(std::string::npos, a.text.find(part)) << a.text;
    }
    // The same state in JSON, first.
    const HealthAnswer j = AnswerHealth(f, {{"format", "json"}});
    EXPECT_EQ(a.code, j.code);
    const boost::json::object o = boost::json::parse(j.text).as_object();
    EXPECT_EQ(state, o.at("state").as_string());
    EXPECT_EQ(0u, j.text.rfind("{\"state\":", 0)) << j.text;
    EXPECT_EQ(state == "fine", o.at("reasons").as_array().empty());
    EXPECT_EQ(f.appends.failing_regions, o.at("chunk_appends").at("failing_regions").as_int64());
    EXPECT_EQ(f.appends.failing_ms, o.at("chunk_appends").at("failing_ms").as_int64());
    EXPECT_EQ(f.appends.slow, o.at("chunk_appends").at("slow").as_int64());
    EXPECT_EQ(f.appends.slowest_ms, o.at("chunk_appends").at("slowest_ms").as_int64());
  }
}

// The disk health reads is the one under the directory named; a directory
// that is not there is not known, and says nothing.
TEST(HealthTest, TheDatabasesDiskIsTheDirectorysFileSystem) {
  const LocalDiskFacts here = StatLocalDisk(".");
  EXPECT_EQ(".", here.dir);
  ASSERT_TRUE(here.known);
  EXPECT_GT(here.total_bytes, 0u);
  EXPECT_LE(here.free_bytes, here.total_bytes);
  HealthFacts f = Serving();
  f.db_disk = StatLocalDisk("no-such-directory-here");
  EXPECT_FALSE(f.db_disk.known);
  EXPECT_EQ(0u, AnswerHealth(f, {}).text.rfind("fine; ", 0));
  f.db_disk = {.dir = "d", .known = true, .free_bytes = 1, .total_bytes = 100};
  const boost::json::object o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
  EXPECT_EQ("degraded", o.at("state").as_string());
  EXPECT_EQ(1u, o.at("db_disk").at("free_bytes").to_number<uint64_t>());
}

// Every count the text gives of the data door and the workers' data ports
// is in the JSON too, each under its own name.
// What each held slot that is not ready is doing, as health names it; a
// node opening many says the first few.
TEST(HealthTest, SlotsNotReadyAreNamedWithWhatTheyDo) {
  const struct {
    int state;
    const char* why;
  } states[] = {{slotmasterpb::SlotStatus_State_READY, ""},
                {slotmasterpb::SlotStatus_State_UP, "opening"},
                {slotmasterpb::SlotStatus_State_PRE_READY, "opened in part (moving in)"},
                {slotmasterpb::SlotStatus_State_FINAL_LOAD_LOG, "loading its log (moving in)"},
                {slotmasterpb::SlotStatus_State_READ_ONLY_DB, "read-only (moving out)"},
                {slotmasterpb::SlotStatus_State_CLOSING, "closing"},
                {slotmasterpb::SlotStatus_State_DOWN, "closed"},
                {slotmasterpb::SlotStatus_State_REPAIRING, "repairing"},
                {slotmasterpb::SlotStatus_State_STOPPED, "stopped"},
                {42, "in state 42"}};
  for (const auto& c : states) EXPECT_EQ(c.why, SlotNotReadyWhy(c.state)) << c.state;

  HealthFacts f = Serving();
  f.slots = {.held = 11, .ready = 1};
  for (int32_t sn = 1; sn <= 10; ++sn) f.slots.not_ready.push_back({sn, "opening"});
  const HealthAnswer a = AnswerHealth(f, {});
  EXPECT_EQ(0u, a.text.rfind("degraded: 10 slots not ready: 1 opening, 2 opening, 3 opening, 4 opening, 5 opening, "
                             "6 opening, 7 opening, 8 opening and 2 more; open connections: 2",
                             0))
      << a.text;
  EXPECT_NE(std::string::npos, a.text.find("; slots: 11 held, 1 ready; ")) << a.text;
  const boost::json::object o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
  const boost::json::array& listed = o.at("slots").at("not_ready").as_array();
  ASSERT_EQ(10u, listed.size());
  EXPECT_EQ(10, listed.back().at("slot").as_int64());
  EXPECT_EQ("opening", listed.back().at("state").as_string());
}

// Between a slot's close and its reopening (the master's view lists it, a
// move gave it back) the node does not hold it: that slot is served by no
// one. A slot the master moved away is no longer its to serve.
TEST(HealthTest, ASlotTheMasterGaveThatIsNotHeldIsNamed) {
  auto service = std::make_shared<SlotService>();
  test::SlotTables::AddSlot(*service, 31, std::nullopt);
  test::SlotTables::AddSlot(*service, 32, std::nullopt);
  slotmasterpb::UpdateSlotView view;
  view.set_view_version(7);
  view.add_slot_sn(31);
  view.add_slot_sn(32);
  service->UpdateSlotView(view, nullptr);
  common::rpc::Server door;
  const ServerObjects objects{.slots = service.get()};
  // The slots' facts of a node that serves otherwise, in contact with its master.
  auto facts = [&]() {
    HealthFacts f = Serving();
    f.slots = GatherHealth(door, objects).slots;
    return f;
  };
  auto answer = [&]() { return AnswerHealth(facts(), {}).text; };
  ASSERT_EQ(0u, answer().rfind("fine; ", 0)) << answer();

  test::SlotTables::RemoveSlot(*service, 31);  // closed, to be opened again
  EXPECT_EQ(0u, answer().rfind("degraded: slot 31 assigned by the master, not held; ", 0)) << answer();
  EXPECT_NE(std::string::npos, answer().find("; slots: 1 held, 1 ready, 1 assigned not held")) << answer();
  const boost::json::object o = boost::json::parse(AnswerHealth(facts(), {{"format", "json"}}).text).as_object();
  EXPECT_EQ("degraded", o.at("state").as_string());
  EXPECT_EQ(boost::json::value_from(std::vector<int32_t>{31}), o.at("slots").at("assigned_not_held"));

  // Its opening fails: said as such, once.
  NoteSlotOpening(31, common::Error(error::kErrorKvInvalidParameters));
  EXPECT_EQ(0u, answer().rfind("degraded: slot 31 failing to open: ", 0)) << answer();
  EXPECT_EQ(std::string::npos, answer().find("not held")) << answer();
  NoteSlotOpening(31, common::Error::NoError());
  service->ForgetAssigned(31);  // moved away
  EXPECT_EQ(0u, answer().rfind("fine; ", 0)) << answer();

  test::SlotTables::RemoveSlot(*service, 32);  // none held: nothing is served
  EXPECT_EQ(0u, answer().rfind("unhealthy: slot 32 assigned by the master, not held; open connections", 0)) << answer();
  service->ForgetAssigned(0);  // the master took them all
  EXPECT_EQ(0u, answer().rfind("fine; ", 0)) << answer();
}

TEST(HealthTest, TheDataDoorsCountsAreTheSameInJson) {
  HealthFacts f = Serving();
  f.data.open = 1;
  f.data.refused_per_peer = 2;
  f.data.refused_full = 3;
  f.data.closed_handshake = 4;
  f.data.closed_idle = 5;
  f.data.evicted_idle = 6;
  f.data.channels_open = 7;
  f.data.channels_refused = 8;
  f.data.channels_closed_handshake = 9;
  EXPECT_NE(std::string::npos,
            AnswerHealth(f, {}).text.find(
                "data door: open connections: 1, refused: 2 per peer, 3 full, closed: 4 at the handshake limit, 5 "
                "idle, 6 to make room; workers' data ports: open connections: 7, refused: 8 per peer, closed: 9 at "
                "the handshake limit"));
  const boost::json::object o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
  const boost::json::object& door = o.at("data_door").as_object();
  const boost::json::object& ports = door.at("workers_data_ports").as_object();
  const struct {
    const boost::json::object* in;
    const char* key;
    int64_t value;
  } counts[] = {
      {&door, "open_connections", 1},
      {&door, "refused_per_peer", 2},
      {&door, "refused_full", 3},
      {&door, "closed_at_handshake_limit", 4},
      {&door, "closed_idle", 5},
      {&door, "closed_to_make_room", 6},
      {&ports, "open_connections", 7},
      {&ports, "refused_per_peer", 8},
      {&ports, "closed_at_handshake_limit", 9},
  };
  for (const auto& c : counts) EXPECT_EQ(c.value, c.in->at(c.key).to_number<int64_t>()) << c.key;
}

TEST(HealthTest, TheMasterTheSlotsAndTheStoreAreSaid) {
  HealthFacts f = Serving();
  HealthAnswer a = AnswerHealth(f, {});
  EXPECT_NE(std::string::npos,
            a.text.find("; master: 127.0.0.1:9001, lease renewed 0.5 s ago (12.0 s long); slots: 4 held, 4 ready; "
                        "store: memory, fine; used 1.0 GiB of 8.0 GiB (QUARNODE_MEMSTORE_MAX_BYTES), 87% free"))
      << a.text;
  // Short of room, the store line says what frees some.
  f.memory.held = f.memory.budget - kGiB / 2;
  EXPECT_NE(std::string::npos, StoreLine(f).find("delete a region, or start with a larger QUARNODE_MEMSTORE_MAX_BYTES"))
      << StoreLine(f);
  f.master.contact_age_ms = -1;
  f.master.slot_stream = false;
  EXPECT_NE(std::string::npos, AnswerHealth(f, {}).text.find("; master: no contact yet (127.0.0.1:9001);"));
  // A slot that cannot open is served by no one while the others serve: the
  // reason names it and its error, the slots count it.
  f.slots = {.held = 3,
             .ready = 3,
             .failing_to_open = 1,
             .failing_slots = {1},
             .open_error = "IO error: index-1/000014.sst: No space left"};
  EXPECT_NE(std::string::npos, AnswerHealth(f, {}).text.find("; slots: 3 held, 3 ready, 1 failing to open; store: "))
      << AnswerHealth(f, {}).text;
  const boost::json::value degraded = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text);
  EXPECT_EQ("degraded", degraded.at("state").as_string());
  EXPECT_EQ("slot 1 failing to open: IO error: index-1/000014.sst: No space left",
            degraded.at("reasons").at(0).as_string());
  EXPECT_EQ("IO error: index-1/000014.sst: No space left", degraded.at("slots").at("open_error").as_string());
  EXPECT_EQ(1, degraded.at("slots").at("failing_slots").at(0).as_int64());
  f.slots = {.failing_to_open = 2, .open_error = "IO error"};
  EXPECT_NE(std::string::npos, AnswerHealth(f, {}).text.find("; slots: 0 held, 0 ready, 2 failing to open; store: "))
      << AnswerHealth(f, {}).text;
  f.slots = {.held = 4, .ready = 4};

  const boost::json::object o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
  EXPECT_TRUE(o.at("master").at("lease_renewed_ms_ago").is_null());
  EXPECT_EQ(12000, o.at("master").at("lease_ms").as_int64());
  EXPECT_EQ(4, o.at("slots").at("held").as_int64());
  EXPECT_TRUE(o.at("slots").at("open_error").is_null());
  EXPECT_EQ("memory", o.at("store").at("kind").as_string());
  EXPECT_EQ(6, o.at("store").at("free_percent").as_int64());
  EXPECT_TRUE(o.at("rpc_door").at("serving").as_bool());
  EXPECT_EQ(2, o.at("rpc_door").at("open_connections").as_int64());
}

// With the slot databases on the stream file system its client's lease is
// said beside the master's, and warned of the same way: the client stops
// the process at its first failed heartbeat past the lease, slots or not.
TEST(HealthTest, TheFsMastersLease) {
  const struct {
    int64_t age_ms;
    const char* starts;
  } cases[] = {
      {1000, "fine; "},
      {14999, "fine; "},
      {15000,
       "unhealthy: the fs master's lease runs out in 15.0 s: no contact with 127.0.0.1:9399 for 15.0 s (the lease is "
       "30.0 s); open "
       "connections: 2"},
      {31000,
       "unhealthy: the fs master's lease is lost: no contact with 127.0.0.1:9399 for 31.0 s (the lease is 30.0 s); "
       "open "
       "connections: 2"},
  };
  for (const auto& c : cases) {
    for (const bool slots : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.age_ms << " ms, slots " << slots);
      HealthFacts f = Serving();
      if (!slots) f.slots = {};
      f.fs_master = {.master = "127.0.0.1:9399", .contact_age_ms = c.age_ms, .lease_ms = 30000};
      const HealthAnswer a = AnswerHealth(f, {});
      EXPECT_EQ(0u, a.text.rfind(c.starts, 0)) << a.text;
      EXPECT_EQ(a.text.rfind("fine", 0) == 0 ? 0 : 1, a.code);
      EXPECT_NE(std::string::npos,
                a.text.find(fmt::format("(12.0 s long); fs master: 127.0.0.1:9399, lease renewed {:.1f} s ago (30.0 "
                                        "s long); slots: ",
                                        static_cast<double>(c.age_ms) / 1000)))
          << a.text;
      const boost::json::object o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
      EXPECT_EQ(a.code == 0 ? "fine" : "unhealthy", o.at("state").as_string());
      EXPECT_EQ("127.0.0.1:9399", o.at("fs_master").at("master").as_string());
      EXPECT_EQ(30000, o.at("fs_master").at("lease_ms").as_int64());
      EXPECT_EQ(c.age_ms, o.at("fs_master").at("lease_renewed_ms_ago").as_int64());
    }
  }
  // Off the stream fs there is no such lease, and nothing is said of one.
  const HealthAnswer a = AnswerHealth(Serving(), {});
  EXPECT_EQ(std::string::npos, a.text.find("fs master")) << a.text;
  EXPECT_TRUE(boost::json::parse(AnswerHealth(Serving(), {{"format", "json"}}).text).at("fs_master").is_null());
}

// A failed heartbeat to the fs master is said at once, as the master's
// keep-alive is: the fs master may be gone for good, and the lease holds
// only until it runs out. From half the lease on, the lease's reason says it.
TEST(HealthTest, AFailedFsHeartbeat) {
  const struct {
    int64_t age_ms;
    int64_t failed_ms_ago;
    const char* starts;
  } cases[] = {
      {1000, -1, "fine; "},
      {2500, 400,
       "degraded: the fs master's heartbeat to 127.0.0.1:9399 failed 0.4 s ago (code 12308 connect fail); the lease "
       "runs out in 27.5 "
       "s; open connections: 2"},
      {15000, 100,
       "unhealthy: the fs master's lease runs out in 15.0 s: no contact with 127.0.0.1:9399 for 15.0 s (the lease is "
       "30.0 s); open "
       "connections: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.age_ms << " ms, failed " << c.failed_ms_ago << " ms ago");
    HealthFacts f = Serving();
    f.fs_master = {.master = "127.0.0.1:9399",
                   .contact_age_ms = c.age_ms,
                   .lease_ms = 30000,
                   .heartbeat_failed_ms_ago = c.failed_ms_ago,
                   .heartbeat_error = c.failed_ms_ago < 0 ? "" : "code 12308 connect fail"};
    const HealthAnswer a = AnswerHealth(f, {});
    EXPECT_EQ(0u, a.text.rfind(c.starts, 0)) << a.text;
    EXPECT_EQ(a.text.rfind("unhealthy", 0) == 0 ? 1 : 0, a.code);
    const boost::json::object o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
    const boost::json::value& failed = o.at("fs_master").at("heartbeat_failed");
    if (c.failed_ms_ago < 0) {
      EXPECT_TRUE(failed.is_null());
    } else {
      EXPECT_EQ(c.failed_ms_ago, failed.at("ms_ago").as_int64());
      EXPECT_EQ("code 12308 connect fail", failed.at("error").as_string());
    }
  }
}

// On a chunk store the fill is the master's answer, as the free-space check
// read it: full makes the server unhealthy, and a store short of room says
// what helps when GC has no garbage left to take.
TEST(HealthTest, AChunkStoresFill) {
  auto cache = std::make_shared<SpaceCache>();
  HealthFacts f = Serving();
  f.memory = {};
  f.store = cache.get();
  EXPECT_EQ(0, AnswerHealth(f, {}).code);
  EXPECT_NE(std::string::npos, StoreLine(f).find("store: unknown")) << StoreLine(f);

  slotmasterpb::SpaceCapacityInfo info;
  info.set_total_capacity(static_cast<int64_t>(8 * kGiB));
  info.set_available_capacity(static_cast<int64_t>(2 * kGiB));
  cache->SetSpaceCapacity(info);
  SpacePressure p;
  p.free_percent = 25;
  p.gc_below_percent = 40;
  p.gc = true;
  cache->set_pressure(p);
  HealthAnswer a = AnswerHealth(f, {});
  EXPECT_EQ(0, a.code) << a.text;
  EXPECT_NE(std::string::npos, a.text.find("collecting")) << a.text;
  EXPECT_NE(std::string::npos, a.text.find("delete a region or give the store more room")) << a.text;
  boost::json::object o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
  EXPECT_EQ("short of free space", o.at("store").at("state").as_string());
  EXPECT_EQ(25, o.at("store").at("free_percent").as_int64());
  EXPECT_TRUE(o.at("store").at("gc_server_unreachable").is_null());

  // The jobs counted never ran while their GC server is away: the node is
  // degraded, and the line says so.
  f.gc = {"127.0.0.1:9300", 45200, "127.0.0.1:9300", false, 2100};
  a = AnswerHealth(f, {});
  EXPECT_EQ(0, a.code) << "it can still serve and write";
  EXPECT_EQ(0u, a.text.rfind("degraded: the GC server 127.0.0.1:9300 not reached for 45.2 s; open connections: 2", 0))
      << a.text;
  EXPECT_NE(std::string::npos, a.text.find("; the GC server 127.0.0.1:9300 not reached for 45.2 s: no GC job runs"))
      << a.text;
  o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
  EXPECT_EQ("127.0.0.1:9300", o.at("store").at("gc_server_unreachable").at("endpoint").as_string());
  EXPECT_EQ(45200, o.at("store").at("gc_server_unreachable").at("ms").as_int64());
  EXPECT_EQ("degraded", o.at("state").as_string());
  EXPECT_FALSE(o.at("store").at("gc_server").at("reached").as_bool());
  EXPECT_EQ(2100, o.at("store").at("gc_server").at("tried_ms_ago").as_int64());
  // Reached again: fine, the last try's age still said.
  f.gc = {.named = "127.0.0.1:9300", .named_reached = true, .named_tried_ms_ago = 300};
  a = AnswerHealth(f, {});
  EXPECT_EQ(0u, a.text.rfind("fine; ", 0)) << a.text;
  o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
  EXPECT_TRUE(o.at("store").at("gc_server").at("reached").as_bool());
  f.gc = {};
  EXPECT_TRUE(boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).at("store").at("gc_server").is_null());
  // Short enough that writes above a rate are refused: clients feel it.
  p.write_limit_mib = 100;
  cache->set_pressure(p);
  a = AnswerHealth(f, {});
  EXPECT_EQ(0, a.code) << "it still writes";
  EXPECT_EQ(0u,
            a.text.rfind("degraded: writes above 100 MiB/s refused: the store is short of free space (25% free); ", 0))
      << a.text;
  p.write_limit_mib = 0;
  cache->set_pressure(p);
  EXPECT_EQ(0u, AnswerHealth(f, {}).text.rfind("fine; ", 0));

  info.set_available_capacity(0);
  cache->SetSpaceCapacity(info);
  a = AnswerHealth(f, {});
  EXPECT_EQ(1, a.code);
  EXPECT_EQ(0u, a.text.rfind("unhealthy: the store is full; open connections: 2", 0)) << a.text;
  o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
  EXPECT_EQ("full", o.at("store").at("state").as_string());
}

// Right after a start the master has not told the store's capacity yet:
// a full store would read as fine, so health says the fill is not known
// (degraded: it may well serve) until the capacity comes.
TEST(HealthTest, TheStoresFillIsNotKnownBeforeTheMasterTellsIt) {
  auto cache = std::make_shared<SpaceCache>();
  HealthFacts f = Serving();
  f.memory = {};
  f.store = cache.get();
  HealthAnswer a = AnswerHealth(f, {});
  EXPECT_EQ(0, a.code) << a.text;
  EXPECT_EQ(0u, a.text.rfind("degraded: the store's fill is not known yet (the master has not told its capacity); ", 0))
      << a.text;
  boost::json::object o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
  EXPECT_EQ("degraded", o.at("state").as_string());
  EXPECT_EQ("unknown", o.at("store").at("state").as_string());

  slotmasterpb::SpaceCapacityInfo info;
  info.set_total_capacity(static_cast<int64_t>(8 * kGiB));
  info.set_available_capacity(0);
  cache->SetSpaceCapacity(info);
  a = AnswerHealth(f, {});
  EXPECT_EQ(1, a.code);
  EXPECT_EQ(0u, a.text.rfind("unhealthy: the store is full; open connections: 2", 0)) << a.text;
  info.set_available_capacity(static_cast<int64_t>(6 * kGiB));
  cache->SetSpaceCapacity(info);
  a = AnswerHealth(f, {});
  EXPECT_EQ(0u, a.text.rfind("fine; ", 0)) << a.text;
}

// Before any job the GC server is the one the master names for a region
// the node holds: one never up is said (degraded, with its JSON), one that
// answers is fine, and a node that cannot learn one says nothing of it.
TEST(HealthTest, TheGcServerTheMasterNamesIsTriedBeforeAnyJob) {
  test::GcServerStandin standin;
  ASSERT_EQ(0, standin.Start());
  const ::zelbo::tolm::test::RefusingPort refusing;  // never listening
  ASSERT_NE(0, refusing.port());
  const struct {
    const char* what;
    std::string named;  // empty: the master names none
    const char* starts;
  } cases[] = {
      {"never up", refusing.address(), "degraded: the GC server "},
      {"up", standin.address(), "fine; "},
      {"none named", "", "fine; "},
  };
  auto cache = std::make_shared<SpaceCache>();
  slotmasterpb::SpaceCapacityInfo info;
  info.set_total_capacity(static_cast<int64_t>(8 * kGiB));
  info.set_available_capacity(static_cast<int64_t>(6 * kGiB));
  cache->SetSpaceCapacity(info);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gc::ResetGcServerReach();
    int asked = 0;
    auto find = [&](std::string* endpoint) {
      ++asked;
      if (c.named.empty()) return common::Error(error::kErrorKvInvalidParameters, "no GC server configured");
      *endpoint = c.named;
      return common::Error();
    };
    HealthFacts f = Serving();
    f.memory = {};
    (void)gc::ProbeNamedGcServerNow(find);
    GatherStore(&f, cache.get());
    EXPECT_EQ(asked, 1);
    const HealthAnswer a = AnswerHealth(f, {});
    EXPECT_EQ(0, a.code) << a.text;
    EXPECT_EQ(0u, a.text.rfind(c.starts, 0)) << a.text;
    const boost::json::object o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
    const boost::json::value& gone = o.at("store").at("gc_server_unreachable");
    if (c.named == refusing.address()) {
      EXPECT_NE(std::string::npos, a.text.find(c.named + " not reached for ")) << a.text;
      EXPECT_EQ(c.named, gone.at("endpoint").as_string());
      EXPECT_FALSE(o.at("store").at("gc_server").at("reached").as_bool());
    } else {
      EXPECT_TRUE(gone.is_null());
    }
    // Asked again only when due: probes in a loop ask nothing more.
    EXPECT_FALSE(gc::ProbeNamedGcServerNow(find));
    EXPECT_EQ(asked, 1);
  }
  gc::ResetGcServerReach();
}

// A stopped GC server answers no probe within its second: health answers at
// once from the last try, whose age it says, and the node's own loop tries
// again when due.
TEST(HealthTest, HealthNeverWaitsOnTheGcServersProbe) {
  const ::zelbo::tolm::test::SilentListener stopped;
  ASSERT_FALSE(stopped.endpoint.empty());
  auto cache = std::make_shared<SpaceCache>();
  for (const bool reached : {true, false}) {
    SCOPED_TRACE(reached ? "reached last" : "not reached last");
    gc::ResetGcServerReach();
    // Tried 10 s ago: a probe is due.
    const int64_t now_ns = static_cast<int64_t>(common::PerfClock::FioNow());
    constexpr int64_t kAgo = int64_t{10} * 1000 * 1000 * 1000;
    gc::NoteGcServerReach(stopped.endpoint, reached ? common::Error() : common::Error(error::kErrorKvInvalidParameters),
                          now_ns - kAgo);
    HealthFacts f = Serving();
    f.memory = {};
    GatherStore(&f, cache.get());
    EXPECT_EQ(stopped.endpoint, f.gc.named);
    EXPECT_EQ(reached, f.gc.named_reached);
    EXPECT_GE(f.gc.named_tried_ms_ago, 10000) << "health tried the GC server itself";
  }
  // The node's loop finds it unreached.
  EXPECT_TRUE(gc::ProbeNamedGcServerNow());
  EXPECT_FALSE(gc::NamedGcServerNow().reached);
  HealthFacts f = Serving();
  f.memory = {};
  GatherStore(&f, cache.get());
  EXPECT_EQ(stopped.endpoint, f.gc.endpoint);
  gc::ResetGcServerReach();
}

// While its masters do not answer, the store part says so in place of the
// "fine" its last capacity would give; a word about its room stays.
TEST(HealthTest, TheStorePartSaysTheChunkStoreIsNotAnswering) {
  const struct {
    const char* what;
    bool told;  // the master told the capacity
    int64_t free_gib;
    bool gc;
    bool answered;
    const char* starts;  // the store part's first words
    const char* json_state;
  } cases[] = {
      {"answering", true, 6, false, true, "store: fine; used 2.0 GiB of 8.0 GiB", "fine"},
      {"not answering", true, 6, false, false, "store: not answering for 3.2 s; used 2.0 GiB of 8.0 GiB",
       "not answering"},
      {"not answering, short of room", true, 2, true, false,
       "store: short of free space, not answering for 3.2 s; used 6.0 GiB", "short of free space"},
      {"not answering, full", true, 0, false, false, "store: full, not answering for 3.2 s; used 8.0 GiB", "full"},
      {"not answering, no capacity yet", false, 0, false, false,
       "store: unknown, not answering for 3.2 s; the master has not told", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cache = std::make_shared<SpaceCache>();
    if (c.told) {
      slotmasterpb::SpaceCapacityInfo info;
      info.set_total_capacity(static_cast<int64_t>(8 * kGiB));
      info.set_available_capacity(static_cast<int64_t>(c.free_gib * kGiB));
      cache->SetSpaceCapacity(info);
      SpacePressure p;
      p.free_percent = c.free_gib * 100 / 8;
      p.gc_below_percent = 40;
      p.gc = c.gc;
      cache->set_pressure(p);
    }
    HealthFacts f = Serving();
    f.memory = {};
    f.store = cache.get();
    f.store_answer = {.masters = "127.0.0.1:9210",
                      .answered = c.answered,
                      .unanswered_ms = c.answered ? 0 : 3200,
                      .asked_ms_ago = 400};
    EXPECT_EQ(0u, StoreLine(f).rfind(c.starts, 0)) << StoreLine(f);
    EXPECT_NE(std::string::npos, StoreLine(f).find("; chunk store asked 0.4 s ago")) << StoreLine(f);
    const std::string text = AnswerHealth(f, {}).text;
    EXPECT_NE(std::string::npos, text.find(std::string("; ") + c.starts)) << text;
    const boost::json::object o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
    EXPECT_EQ(c.json_state, o.at("store").at("state").as_string());
    EXPECT_EQ(c.answered, o.at("chunk_store").at("answered").as_bool());
    EXPECT_EQ(400, o.at("chunk_store").at("asked_ms_ago").as_int64());
  }
}

TEST(HealthTest, OnlyTheFormatOptionIsTaken) {
  for (const HealthOptions& o : std::vector<HealthOptions>{{{"format", "xml"}}, {{"verbose", ""}}, {{"format", ""}}}) {
    const HealthAnswer a = AnswerHealth(Serving(), o);
    EXPECT_EQ(22, a.code);
    EXPECT_EQ(kHealthUsage, a.text);
  }
  EXPECT_EQ(0u, AnswerHealth(Serving(), {{"format", "text"}}).text.rfind("fine; ", 0));
}

// A chunk master that answers the leader question, as a leader or not.
class AskingMaster : public ::store::ChunkMasterService {
 public:
  explicit AskingMaster(bool leads) : leads_(leads) {}
  void DealAskRequest(google::protobuf::RpcController*, const ::store::AskChunkMasterRequest*,
                      ::store::AskChunkMasterResponse* response, google::protobuf::Closure* done) override {
    response->set_success(leads_);
    done->Run();
  }

 private:
  bool leads_;
};

using ::zelbo::tolm::test::SilentListener;

// A leading and a following chunk master on loopback, stopped at the end.
struct ChunkMasters {
  AskingMaster leader{true}, follower{false};
  common::rpc::Server leading, following;
  void Start() {
    ASSERT_EQ(0, leading.AddService(&leader, common::rpc::SERVER_DOESNT_OWN_SERVICE));
    ASSERT_EQ(0, following.AddService(&follower, common::rpc::SERVER_DOESNT_OWN_SERVICE));
    ASSERT_EQ(0, leading.Start("127.0.0.1:0", nullptr));
    ASSERT_EQ(0, following.Start("127.0.0.1:0", nullptr));
    lead = "127.0.0.1:" + std::to_string(leading.listen_port());
    follow = "127.0.0.1:" + std::to_string(following.listen_port());
  }
  std::string lead, follow;
  ~ChunkMasters() {
    leading.Stop(0);
    following.Stop(0);
    leading.Join();
    following.Join();
  }
};

// The store answers once one of its masters answers, leader or not, within
// the one time-out of the whole ask; a master whose kernel takes the
// connection and says nothing is no answer.
TEST(HealthTest, TheChunkStoreAnswersOnlyThroughAMaster) {
  ChunkMasters masters;
  ASSERT_NO_FATAL_FAILURE(masters.Start());
  const std::string lead = masters.lead, follow = masters.follow;
  SilentListener silent, other_silent;
  ASSERT_FALSE(silent.endpoint.empty());
  // Bound and never listening: a port released at once could be taken by
  // another test's server meanwhile, which would then answer.
  const ::zelbo::tolm::test::RefusingPort refusing;
  ASSERT_NE(0, refusing.port());
  const std::string closed = refusing.address();
  const struct {
    const char* what;
    std::string masters;
    bool answered;
  } cases[] = {
      {"the leader", lead, true},
      {"a follower", follow, true},
      {"a silent master, then the leader", silent.endpoint + ", " + lead, true},
      {"a silent master", silent.endpoint, false},
      {"two silent masters: one time-out for both", silent.endpoint + "," + other_silent.endpoint, false},
      {"nothing listens", closed, false},
      {"no address", "chunkmaster:9210", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    const common::Error err = AskChunkStore(c.masters, 300);
    EXPECT_EQ(err.ok(), c.answered) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "bounded by the time-out";
  }
}

// The asks ride on one connection to each master: a connection an ask left
// a second lingered in TIME_WAIT on the node. A master left out of the asks
// is let go, and gets a new one when asked again.
TEST(HealthTest, TheAsksOfTheSameMastersShareOneConnection) {
  ChunkMasters masters;
  ASSERT_NO_FATAL_FAILURE(masters.Start());
  const std::string lead = masters.lead, follow = masters.follow;
  const std::string both = lead + "," + follow;
  // Once each has answered, its connection stands (a loaded host may have
  // taken two tries to make it).
  ASSERT_TRUE(AskChunkStore(follow, 1000).ok());
  ASSERT_TRUE(AskChunkStore(both, 1000).ok());
  // The first answer ends an ask: the follower's, on its standing
  // connection, may come while the leader's connection is still being made.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (masters.leading.connection_stats().accepted == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(masters.leading.connection_stats().accepted, 0u);
  const uint64_t to_lead = masters.leading.connection_stats().accepted;
  const uint64_t to_follow = masters.following.connection_stats().accepted;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(AskChunkStore(both, 1000).ok()) << i;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(AskChunkStore(follow, 1000).ok()) << i;
  EXPECT_EQ(to_lead, masters.leading.connection_stats().accepted);
  EXPECT_EQ(to_follow, masters.following.connection_stats().accepted);
  // The leader's connection ends once nothing holds its channel: its last
  // ask may have ended after the first asks without it began.
  EXPECT_TRUE(common::test::WaitUntil([&] { return masters.leading.connection_stats().open == 0; }))
      << "let go while not asked";
  ASSERT_TRUE(AskChunkStore(lead, 1000).ok());
  EXPECT_GT(masters.leading.connection_stats().accepted, to_lead) << "a new connection when asked again";
}

// Asked when due, one ask at a time; unanswered from the last answered ask
// (nothing came from the store since) until one is answered, or from the
// first ask when none was.
TEST(HealthTest, TheChunkStoreIsAskedWhenDueOneAtATime) {
  constexpr int64_t kS = 1000 * 1000 * 1000;
  // The asks are process-wide: a repeated run starts later, at other masters.
  static int run = 0;
  ++run;
  const std::string masters = fmt::format("10.0.0.{}:9210", run);
  const common::Error timed_out(1008);
  int asks = 0;
  auto silent = [&](const std::string& m) {
    EXPECT_EQ(m, masters);
    ++asks;
    return timed_out;
  };
  auto answers = [&](const std::string&) {
    ++asks;
    return common::Error();
  };
  const int64_t t0 = int64_t{1000} * run * kS;
  ::zelbo::tolm::test::ScopedCapture capture;
  // The lines about the store's answers so far, and those since the last look.
  size_t seen = 0;
  auto new_lines = [&]() {
    std::vector<std::string> lines;
    for (const auto& r : capture.Records()) {
      if (r.message.find("the chunk store (" + masters + ")") != std::string::npos) lines.push_back(r.message);
    }
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())),
                                   lines.end());
    seen = lines.size();
    return fresh;
  };
  if (run == 1) EXPECT_TRUE(ChunkStoreAnswerAt(t0).masters.empty()) << "never asked";
  EXPECT_TRUE(ProbeChunkStore(masters, answers, t0));
  EXPECT_TRUE(ChunkStoreAnswerAt(t0).answered);
  EXPECT_TRUE(new_lines().empty()) << "answering from the start: nothing to say";
  EXPECT_FALSE(ProbeChunkStore(masters, silent, t0 + kStoreAskEveryNs - 1)) << "not due";
  EXPECT_EQ(asks, 1);

  const int64_t t1 = t0 + kStoreAskEveryNs;
  EXPECT_TRUE(ProbeChunkStore(masters, silent, t1));
  StoreAnswerFacts s = ChunkStoreAnswerAt(t1 + kS);
  EXPECT_EQ(s.masters, masters);
  EXPECT_FALSE(s.answered);
  EXPECT_EQ(s.unanswered_ms, (kStoreAskEveryNs + kS) / 1000000) << "from the last answered ask";
  EXPECT_EQ(s.asked_ms_ago, 1000) << "the answer is as old as the last ask";
  std::vector<std::string> lines = new_lines();
  ASSERT_EQ(lines.size(), 1u) << "one line when it stops answering";
  EXPECT_NE(std::string::npos, lines[0].find("not answering since ")) << lines[0];
  EXPECT_TRUE(ProbeChunkStore(masters, silent, t1 + kStoreAskEveryNs));
  EXPECT_EQ(ChunkStoreAnswerAt(t1 + kStoreAskEveryNs).unanswered_ms, 2 * kStoreAskEveryNs / 1000000)
      << "from the last answered ask";
  EXPECT_TRUE(new_lines().empty()) << "still not answering: said once";

  // One in flight: a caller that comes meanwhile asks nothing.
  const int64_t t2 = t1 + 2 * kStoreAskEveryNs;
  bool nested = true;
  EXPECT_TRUE(ProbeChunkStore(
      masters,
      [&](const std::string& m) {
        nested = ProbeChunkStore(m, answers, t2);
        return common::Error();
      },
      t2));
  EXPECT_FALSE(nested);
  EXPECT_EQ(asks, 3);
  s = ChunkStoreAnswerAt(t2);
  EXPECT_TRUE(s.answered);
  EXPECT_EQ(s.unanswered_ms, 0);
  lines = new_lines();
  ASSERT_EQ(lines.size(), 1u) << "one line when it answers again";
  EXPECT_NE(std::string::npos,
            lines[0].find(fmt::format("answering again after {:.1f} s", 3.0 * kStoreAskEveryNs / kS)))
      << lines[0];
  EXPECT_TRUE(ProbeChunkStore(masters, answers, t2 + kStoreAskEveryNs));
  EXPECT_TRUE(new_lines().empty()) << "still answering: said once";

  // Other masters, never answered: from their first ask, not from the
  // answers of the masters before them.
  const std::string others = fmt::format("10.0.1.{}:9210", run);
  const int64_t t3 = t2 + 2 * kStoreAskEveryNs;
  EXPECT_TRUE(ProbeChunkStore(
      others, [](const std::string&) { return common::Error(1008); }, t3));
  EXPECT_EQ(ChunkStoreAnswerAt(t3 + kS).unanswered_ms, 1000);
}

// The store is asked every second, answering or not: an idle node tells a
// store gone silent, and its return, within about a second.
TEST(HealthTest, TheStoreIsAskedEverySecond) {
  constexpr int64_t kS = 1000 * 1000 * 1000;
  // The asks are process-wide: each run at other masters, and between the
  // clocks of the case above's runs.
  static int run = 0;
  ++run;
  const std::string masters = fmt::format("10.0.9.{}:9210", run);
  auto answers = [](const std::string&) { return common::Error(); };
  auto silent = [](const std::string&) { return common::Error(1008); };
  const int64_t t0 = (int64_t{1000} * run + 500) * kS;
  ASSERT_TRUE(ProbeChunkStore(masters, answers, t0));
  EXPECT_FALSE(ProbeChunkStore(masters, silent, t0 + kS / 2)) << "not due yet";
  EXPECT_TRUE(ProbeChunkStore(masters, silent, t0 + kS)) << "answering: asked again a second later";
  EXPECT_FALSE(ChunkStoreAnswerAt(t0 + kS).answered);
  EXPECT_FALSE(ProbeChunkStore(masters, answers, t0 + kS + kS / 2)) << "not due yet";
  EXPECT_TRUE(ProbeChunkStore(masters, answers, t0 + 2 * kS)) << "silent: asked again a second later";
  EXPECT_TRUE(ChunkStoreAnswerAt(t0 + 2 * kS).answered);
}

// Health asks a store that answered when due, never one that went silent:
// the node's main loop asks that one again, and health does not wait on it.
TEST(HealthTest, HealthAsksTheStoreOnlyWhileItAnswers) {
  constexpr int64_t kMs = 1000 * 1000;
  const struct {
    const char* what;
    bool answered;
    int64_t ago_ms;  // the last ask
    bool asks;
  } cases[] = {
      {"answering, an ask due", true, 6000, true},
      {"silent, a retry due", false, 2000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ::zelbo::tolm::test::RefusingPort refusing;  // an ask fails at once
    ASSERT_NE(0, refusing.port());
    const std::string masters = refusing.address();
    ASSERT_TRUE(ProbeChunkStore(
        masters, [&](const std::string&) { return c.answered ? common::Error() : common::Error(1008); },
        common::context::Context::NowNs() - c.ago_ms * kMs));
    common::rpc::Server door;
    const HealthFacts f = GatherHealth(door, {.chunk_masters = masters});
    EXPECT_EQ(f.store_answer.masters, masters);
    EXPECT_FALSE(f.store_answer.answered);
    if (c.asks) {
      EXPECT_LT(f.store_answer.asked_ms_ago, c.ago_ms);
    } else {
      EXPECT_GE(f.store_answer.asked_ms_ago, c.ago_ms);
    }
  }
}

// Workers not polling degrade the server while others poll, and make it
// unhealthy once none does; each is named with how long, longest first.
TEST(HealthTest, IoWorkersNotPollingAreNamed) {
  const struct {
    const char* what;
    IoWorkerFacts workers;
    int code;
    std::string head;  // the answer's start
  } cases[] = {
      {"not told", {}, 0, "fine; "},
      {"all polling", {.count = 4}, 0, "fine; "},
      {"one of four", {4, {{"ioworker:2", 3000}}}, 0, "degraded: I/O worker ioworker:2 not polling for 3.0 s; open"},
      {"two of four",
       {4, {{"ioworker:1", 5000}, {"ioworker:3", 2500}}},
       0,
       "degraded: 2 I/O workers not polling: ioworker:1 for 5.0 s, ioworker:3 for 2.5 s; open"},
      {"all of two",
       {2, {{"ioworker:0", 9100}, {"ioworker:1", 2000}}},
       1,
       "unhealthy: all 2 I/O workers not polling: ioworker:0 for 9.1 s, ioworker:1 for 2.0 s; open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HealthFacts f = Serving();
    f.io_workers = c.workers;
    const HealthAnswer a = AnswerHealth(f, {});
    EXPECT_EQ(c.code, a.code) << a.text;
    EXPECT_EQ(0u, a.text.rfind(c.head, 0)) << a.text;
    const boost::json::object o = boost::json::parse(AnswerHealth(f, {{"format", "json"}}).text).as_object();
    if (c.workers.count == 0) {
      EXPECT_TRUE(o.at("io_workers").is_null()) << o;
      continue;
    }
    EXPECT_EQ(c.workers.stalled.size(), o.at("io_workers").at("not_polling").as_array().size()) << o;
    EXPECT_EQ(kIoWorkerStallMs, o.at("io_workers").at("stall_bound_ms").as_int64());
  }
}

// A worker held by one task stops polling its connections and slots: health
// names it, and for how long, once that passes the bound, while the other
// turns; it reads the turn the worker publishes (a task posted to the held
// worker would wait with it), and the worker is fine again once it turns.
TEST(HealthTest, AnIoWorkerThatStopsPollingIsNamedUntilItTurnsAgain) {
  scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
  scheduler::Scheduler workers;
  ASSERT_EQ(2, workers.SetWorkerCount(2));
  ASSERT_EQ(0, workers.Start().Code());
  std::promise<void> began;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(workers.Schedule(1, __FILE__, __LINE__, [&began, released] {
    began.set_value();
    released.wait();
  }));
  began.get_future().wait();
  const auto held_at = std::chrono::steady_clock::now();
  common::rpc::Server door;
  const ServerObjects objects{.workers = &workers};
  auto answer = [&](const HealthOptions& options = {}) { return AnswerHealth(GatherHealth(door, objects), options); };
  constexpr std::string_view kHeld = "I/O worker ioworker:1 not polling for ";
  const bool named =
      common::test::WaitUntil([&] { return answer().text.find(kHeld) != std::string::npos; }, std::chrono::seconds(10));
  const auto seen_after = std::chrono::steady_clock::now() - held_at;
  const std::string text = answer().text;
  EXPECT_TRUE(named) << text;
  // Not named early: its stall counts from its last turn, which began before
  // the task (an idle turn may be 200 us), on the calibrated cycle clock.
  EXPECT_GE(seen_after, std::chrono::milliseconds(kIoWorkerStallMs * 19 / 20)) << text;
  EXPECT_EQ(std::string::npos, text.find("ioworker:0")) << text;
  const boost::json::object o = boost::json::parse(answer({{"format", "json"}}).text).as_object();
  const boost::json::array& reasons = o.at("reasons").as_array();
  EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(), [&](const boost::json::value& r) {
    return std::string_view(r.as_string()).find(kHeld) != std::string_view::npos;
  })) << o;
  const boost::json::array& stalled = o.at("io_workers").at("not_polling").as_array();
  ASSERT_EQ(1u, stalled.size()) << o;
  EXPECT_EQ("ioworker:1", stalled[0].at("worker").as_string());
  EXPECT_GE(stalled[0].at("ms").as_int64(), kIoWorkerStallMs);
  EXPECT_EQ(2, o.at("io_workers").at("count").as_int64());

  release.set_value();
  EXPECT_TRUE(common::test::WaitUntil([&] { return answer().text.find("not polling") == std::string::npos; }))
      << answer().text;
  workers.Join();
  scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
