// Wire bytes of the GC stream's answers and of a job start, and how the
// schema's one string field fails a whole task.

#include <arpa/inet.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gcservicerpc.pb.h"

namespace gcservicepb {
namespace {

// Gives upper-case hex pairs with a space between, so bytes 0x98 0x01 become "98 01". The loop
// variable is unsigned because a signed char at or above 0x80 would turn negative and index
// kDigits out of bounds.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// mutable_header() marks the header present even when its fields keep their defaults, which is why
// a plain success still goes out as a header of length zero. `busy` is ignored unless busy_answer
// is set.
std::string Answer(int32_t error_code, bool busy_answer, bool busy) {
  GcStreamResponse r;
  r.mutable_header()->set_error_code(error_code);
  if (busy_answer) {
    r.mutable_header()->set_is_get_region_busy_response(true);
    r.set_is_busy(busy);
  }
  return r.SerializeAsString();
}

TEST(GcServiceWireTest, StreamAnswers) {
  struct Case {
    const char* name;
    int32_t error_code;
    bool busy_answer;
    bool busy;
    const char* bytes;
  };
  // error_code goes out zigzag-coded: 13004 doubles to 26008, whose varint is 98 CB 01, and -13151
  // becomes 2 * 13151 - 1 = 26301, or BD CD 01. A false is_busy is left off the wire, so "not
  // busy" differs from a success only by the header's flag, 18 01.
  const std::vector<Case> cases = {
      {"success keeps an empty header", 0, false, false, "0A 00"},
      {"busy", 0, true, true, "0A 02 18 01 10 01"},
      {"not busy", 0, true, false, "0A 02 18 01"},
      {"parse failure, positive", 13004, false, false, "0A 04 08 98 CB 01"},
      {"slot not open, negative", -13151, false, false, "0A 04 08 BD CD 01"},
  };
  for (const auto& c : cases) {
    std::string wire = Answer(c.error_code, c.busy_answer, c.busy);
    EXPECT_EQ(Hex(wire), c.bytes) << c.name;
    GcStreamResponse back;
    ASSERT_TRUE(back.ParseFromString(wire)) << c.name;
    EXPECT_TRUE(back.has_header()) << c.name;
    EXPECT_EQ(back.header().error_code(), c.error_code) << c.name;
    EXPECT_EQ(back.header().call_id(), 0) << c.name;
    EXPECT_EQ(back.is_busy(), c.busy) << c.name;
  }
}

TEST(GcServiceWireTest, JobRequestCarriesAddressAndPortInNetworkOrder) {
  in_addr a{};
  ASSERT_EQ(1, inet_pton(AF_INET, "10.0.0.5", &a));
  GCJobRequest req;
  req.set_ip(a.s_addr);
  // 8000 is 0x1F40; with its bytes swapped on a little-endian host it is 0x401F, or 16415, and the
  // varint carries that number as 9F 80 01.
  req.set_port(htons(8000));
  req.set_region_sn(7);
  req.set_job_level(kJobLevelNormalBitmap);
  req.add_slot_server_current_chunk_id(11);
  req.add_slot_server_current_chunk_id(12);
  req.set_timer_interval(3);
  EXPECT_EQ(req.port(), 16415);
  std::string wire = req.SerializeAsString();
  // ip: fixed32 field 1, the address bytes in dotted order; port as a varint.
  EXPECT_EQ(Hex(wire.substr(0, 8)), "0D 0A 00 00 05 10 9F 80");
  // 01 ends the port's varint, then 28 07 is region_sn as field 5.
  EXPECT_EQ(Hex(wire.substr(8, 3)), "01 28 07");
  GCJobRequest back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.ip(), a.s_addr);
  EXPECT_EQ(back.port(), 16415);
  EXPECT_EQ(back.slot_server_current_chunk_id_size(), 2);
  EXPECT_EQ(back.job_level(), kJobLevelNormalBitmap);
}

TEST(GcServiceWireTest, FinishJobNumbersSlotBeforePool) {
  StreamTask task;
  FinishJob* job = task.mutable_finish_job();
  job->set_slot_sn(2);
  job->set_pool_id(3);
  job->set_region_sn(4);
  EXPECT_EQ(task.payload_case(), StreamTask::kFinishJob);
  // The case value is the field number of the oneof member, so it is part of the wire format.
  EXPECT_EQ(static_cast<int>(task.payload_case()), 6);
  EXPECT_EQ(Hex(job->SerializeAsString()), "10 02 18 03 20 04");
}

TEST(GcServiceWireTest, FinishJobWithInvalidUtf8BitmapFailsTheWholeTask) {
  // Protobuf logs an error for the rejected string; the silencer keeps it out of the test output.
  google::protobuf::LogSilencer quiet;
  StreamTask task;
  task.mutable_finish_job()->set_region_sn(4);
  task.mutable_finish_job()->set_bitmap("0101");
  std::string good = task.SerializeAsString();
  StreamTask back;
  ASSERT_TRUE(back.ParseFromString(good));
  EXPECT_EQ(back.finish_job().bitmap(), "0101");

  // The same task with one bitmap byte that is no UTF-8.
  std::string bad = good;
  size_t at = bad.find("0101");
  ASSERT_NE(at, std::string::npos);
  // 0xFF occurs in no UTF-8 sequence. The length stays the same, so the encoding alone can fail
  // the parse.
  bad[at + 1] = static_cast<char>(0xFF);
  EXPECT_FALSE(back.ParseFromString(bad));
}

TEST(GcServiceWireTest, EmptyTaskAndOpenEnums) {
  StreamTask empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.payload_case(), StreamTask::PAYLOAD_NOT_SET);

  // A status outside the list survives parsing unchanged.
  StreamTask task;
  task.mutable_job_status_report()->set_status(static_cast<JobStatusReport::Status>(9));
  StreamTask back;
  ASSERT_TRUE(back.ParseFromString(task.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.job_status_report().status()), 9);
}

TEST(GcServiceWireTest, ServiceDeclaresItsMethodsInOrder) {
  const auto* service = GCService::descriptor();
  // An ASSERT, because the method(i) calls below need valid indexes.
  ASSERT_EQ(service->method_count(), 4);
  EXPECT_EQ(service->method(0)->name(), "GCJob");
  EXPECT_EQ(service->method(0)->input_type(), GCJobRequest::descriptor());
  EXPECT_EQ(service->method(1)->name(), "StopGCTasks");
  EXPECT_EQ(service->method(2)->name(), "ListGCJobs");
  EXPECT_EQ(service->method(3)->name(), "StopAllGCTasks");
  EXPECT_EQ(DataIndex::descriptor()->FindFieldByName("block")->message_type()->full_name(), "slotdbpb.RegionBlock");
}

}  // namespace
}  // namespace gcservicepb
