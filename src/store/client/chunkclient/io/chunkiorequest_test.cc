/*
 * Checks how the group requests number and link the members added to them, which counts make a
 * group a success, how a group deletes its members, and how a bad position stops the process. No
 * I/O takes place: the tests call the Add and Get methods on small groups, or write the counters
 * directly and ask IsSuccess. Two request types that record their own destruction share a global
 * set, which has to be in place for as long as such requests can die.
 */
#include "store/client/chunkclient/io/chunkiorequest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/testing/death.h"
#include "store/client/chunkclient/managerequest.h"

namespace zelbo::tolm::store::cc {
namespace {

TEST(ChunkGroupRequest, AddNumbersWhereTheOperationDoes) {
  // I/O and query groups number their requests; delete and seal keep the
  // creator's index; a sparse group sets neither index nor group.
  ECChunkGroupIORequest io(OP_READ, 7);
  std::vector<SingleChunkIORequest*> reqs;
  // Plain and EC members are mixed in one EC group, so the numbering is seen not to depend on the
  // member's type.
  for (int i = 0; i < 3; ++i) {
    reqs.push_back(i == 1 ? new ECSingleChunkIORequest : new SingleChunkIORequest);
    // No position in this group is 99, so finding i there afterwards proves that the add overwrote
    // it.
    reqs.back()->index = 99;
    io.AddSingleChunkIORequest(reqs.back());
  }
  EXPECT_EQ(io.TotalCount(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(io.GetSingleChunkIORequest(i), reqs[i]);
    EXPECT_EQ(reqs[i]->index, i);
    EXPECT_EQ(GroupOf(reqs[i]), &io);
  }

  ChunkGroupQueryRequest query;
  SingleChunkQueryRequest q0, q1;
  q0.index = q1.index = 42;
  query.AddSingleChunkQueryRequest(&q0);
  query.AddSingleChunkQueryRequest(&q1);
  EXPECT_EQ(q0.index, 0u);
  EXPECT_EQ(q1.index, 1u);
  EXPECT_EQ(q1.group_req, &query);
  EXPECT_EQ(query.total_cnt_, 2u);
  // q0 and q1 live on the stack, so the list is emptied before the group's end can reach them
  // through it.
  query.sck_query_req_list_.clear();

  ChunkGroupDeleteRequest del;
  SingleChunkDeleteRequest d0, d1;
  // 5 and 3 differ from the positions 0 and 1, so a group that numbered its members would be
  // caught.
  d0.index = 5;
  d1.index = 3;
  del.AddSingleChunkDeleteRequest(&d0);
  del.AddSingleChunkDeleteRequest(&d1);
  EXPECT_EQ(d0.index, 5u);
  EXPECT_EQ(d1.index, 3u);
  EXPECT_EQ(d1.group_req, &del);
  // The lookup goes by position in the list and not by index: position 1 gives d1, whose index is
  // 3.
  EXPECT_EQ(del.GetSingleChunkDeleteRequest(1), &d1);

  ChunkGroupSealRequest seal;
  auto* s0 = new SingleChunkSealRequest;
  s0->index = 8;
  seal.AddSingleChunkSealRequest(s0);
  EXPECT_EQ(s0->index, 8u);
  EXPECT_EQ(s0->group_req, &seal);
  EXPECT_EQ(seal.TotalCount(), 1u);

  RepChunkGroupSparseIORequest sparse(7);
  auto* sp = new SparseChunkIORequest;
  sparse.AddSparseIORequest(sp);
  EXPECT_EQ(sp->group_req, nullptr);
  EXPECT_EQ(sparse.SparseIORequestNum(), 1u);
  EXPECT_EQ(sparse.GetSparseIORequest(0), sp);
}

// Replica groups, seals and EC appends need every request to succeed, while EC reads, sparse or
// not, need only need_cnt_ of them. With 4 sent, 3 good and a need of 2, an EC read succeeds.
TEST(ChunkGroupRequest, SuccessRules) {
  struct Case {
    std::string name;
    int kind;  // 0 rep io, 1 ec io, 2 rep sparse, 3 ec sparse, 4 seal
    uint32_t op;
    // Only the EC kinds, 1 and 3, take need; the other cases leave it unused.
    uint32_t total, success, need;
    bool want;
  };
  // The row with 3 sent, 2 good and a need of 2 keeps the two EC rules apart: as a read it would
  // pass, as an append it must fail.
  const std::vector<Case> cases = {
      {"rep read all good", 0, OP_READ, 3, 3, 0, true},
      {"rep read one short", 0, OP_READ, 3, 2, 0, false},
      {"ec read need 2, 3 good", 1, OP_READ, 4, 3, 2, true},
      {"ec read need 3, 2 good", 1, OP_READ, 4, 2, 3, false},
      {"ec append 3 sent, 2 good", 1, OP_APPEND, 3, 2, 2, false},
      {"ec append 3 sent, 3 good", 1, OP_APPEND, 3, 3, 0, true},
      {"rep sparse one short", 2, OP_READ, 2, 1, 0, false},
      {"ec sparse need 2, 2 good", 3, OP_READ, 3, 2, 2, true},
      {"ec sparse need 2, 1 good", 3, OP_READ, 3, 1, 2, false},
      {"seal all", 4, 0, 3, 3, 0, true},
      {"seal one short", 4, 0, 3, 2, 0, false},
  };
  for (const Case& c : cases) {
    bool got = false;
    // Each kind builds its own group type, since the rule belongs to the type. The counters are
    // set without adding members, so IsSuccess has to decide from the counters and not from the
    // list.
    switch (c.kind) {
      case 0: {
        RepChunkGroupIORequest g(c.op, 1);
        g.total_cnt_ = c.total;
        g.success_cnt_ = c.success;
        got = g.IsSuccess();
        break;
      }
      case 1: {
        ECChunkGroupIORequest g(c.op, 1);
        g.total_cnt_ = c.total;
        g.success_cnt_ = c.success;
        g.need_cnt_ = c.need;
        got = g.IsSuccess();
        break;
      }
      case 2: {
        RepChunkGroupSparseIORequest g(1);
        g.total_cnt_ = c.total;
        g.success_cnt_ = c.success;
        got = g.IsSuccess();
        break;
      }
      case 3: {
        ECChunkGroupSparseIORequest g(1);
        g.total_cnt_ = c.total;
        g.success_cnt_ = c.success;
        g.need_cnt_ = c.need;
        got = g.IsSuccess();
        break;
      }
      default: {
        ChunkGroupSealRequest g;
        g.total_cnt_ = c.total;
        g.success_cnt_ = c.success;
        got = g.IsSuccess();
      }
    }
    // The case name is printed on a mismatch, as the line number is the same for all rows.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Requests that note their destruction, by kind.
std::multiset<std::string>* g_destroyed = nullptr;
// The destructor writes through g_destroyed, so that pointer must be set whenever one of these
// dies. The index is read at destruction and therefore shows the number the group gave.
struct CountedShard : SingleChunkIORequest {
  ~CountedShard() override { g_destroyed->insert("shard@" + std::to_string(index)); }
};
struct CountedECShard : ECSingleChunkIORequest {
  ~CountedECShard() override { g_destroyed->insert("ec@" + std::to_string(index)); }
};

TEST(ChunkGroupRequest, AGroupDeletesEachRequestOnceThroughItsOwnDestructor) {
  // A multiset keeps equal entries, so a request recorded twice would not go unnoticed. It also
  // sorts them, which leaves the order of deletion open.
  std::multiset<std::string> destroyed;
  g_destroyed = &destroyed;
  auto* g = new ECChunkGroupIORequest(OP_APPEND, 9);
  g->AddSingleChunkIORequest(new CountedECShard);
  g->AddSingleChunkIORequest(new CountedShard);
  g->AddSingleChunkIORequest(new CountedECShard);
  // Deleting through the base pointer makes the test depend on virtual destructors, in the group
  // as well as in its members.
  ChunkGroupIORequest* base = g;
  delete base;
  EXPECT_EQ(destroyed, (std::multiset<std::string>{"ec@0", "shard@1", "ec@2"}));
  // The set is local to this test, so the pointer must not outlive it.
  g_destroyed = nullptr;
}

// Each position asked for equals the size of the list, the first one out of range: 1 after a
// single add, 0 for the empty groups.
TEST(ChunkGroupRequestDeathTest, GetOutOfRangeStopsWithItsCondition) {
  // The message names the failed condition and the file of the group type.
  ECChunkGroupIORequest io(OP_READ, 1);
  io.AddSingleChunkIORequest(new SingleChunkIORequest);
  TOLM_EXPECT_DEATH_OUTPUT(io.GetSingleChunkIORequest(1),
                           "`i < sck_io_req_list_\\.size\\(\\)' failed at [^ ]*chunkiorequest\\.cc");
  RepChunkGroupSparseIORequest sparse(1);
  TOLM_EXPECT_DEATH_OUTPUT(sparse.GetSparseIORequest(0),
                           "`i < sparse_req_list_\\.size\\(\\)' failed at [^ ]*chunkiorequest\\.cc");
  ChunkGroupDeleteRequest del;
  TOLM_EXPECT_DEATH_OUTPUT(del.GetSingleChunkDeleteRequest(0),
                           "`i < sck_delete_req_list_\\.size\\(\\)' failed at [^ ]*managerequest\\.cc");
  ChunkGroupSealRequest seal;
  TOLM_EXPECT_DEATH_OUTPUT(seal.GetSingleChunkSealRequest(0),
                           "`i < sck_seal_req_list_\\.size\\(\\)' failed at [^ ]*managerequest\\.cc");
  ChunkGroupQueryRequest query;
  TOLM_EXPECT_DEATH_OUTPUT(query.GetSingleChunkQueryRequest(0),
                           "`i < sck_query_req_list_\\.size\\(\\)' failed at [^ ]*managerequest\\.cc");
}

TEST(ChunkGroupRequest, ShardRequestKinds) {
  SingleChunkIORequest rep;
  // A plain request drops the length it is given: after setting 77 it still reports 0. Only the EC
  // type stores one.
  rep.SetExtentLength(77);
  EXPECT_EQ(rep.GetReqType(), kReplicaReq);
  EXPECT_EQ(rep.GetExtentLength(), 0u);
  EXPECT_EQ(rep.GetExtentChunkOffset(), 0u);
  ECSingleChunkIORequest code;
  code.req_type = kECCodeShardReq;
  code.extent_chunk_offset = 8192;
  code.SetExtentLength(12288);
  // Reading through the base pointer shows that the getters are virtual and reach the EC values.
  SingleChunkIORequest* as_base = &code;
  EXPECT_EQ(as_base->GetReqType(), kECCodeShardReq);
  EXPECT_EQ(as_base->GetExtentChunkOffset(), 8192u);
  EXPECT_EQ(as_base->GetExtentLength(), 12288u);
}

TEST(ChunkGroupRequest, MetaOnlyIsTheFlagsBit) {
  EXPECT_TRUE(IsMetaOnly(kIoFlagMetaOnly));
  // A second flag beside the bit must not hide it, which a comparison for equality would do.
  EXPECT_TRUE(IsMetaOnly(kIoFlagMetaOnly | kIoFlagBackground));
  EXPECT_FALSE(IsMetaOnly(kIoFlagBackground));
  EXPECT_FALSE(IsMetaOnly(0));
}

}  // namespace
}  // namespace zelbo::tolm::store::cc
