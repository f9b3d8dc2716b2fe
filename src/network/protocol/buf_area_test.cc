#include "network/protocol/buf_area.h"

#include <gtest/gtest.h>

#include "network/testing/fake_transport.h"
#include "network/transport/buf.h"

namespace zelbo::tolm::network::protocol {
namespace {

// A real transport's stop ends the domain table (and its pool, when it was
// over the transport's own area): a later set-up of this process's own area
// makes them again over the same mapping instead of answering from memory.
TEST(ProtoBufArea, ASetUpAfterATransportEndedTheDomainsMakesThemAgain) {
  ASSERT_EQ(SetUpOwnBufArea(test::kOwnBufAreaBytes), 0);
  const transport::qx_mr* area = qx_buf_area();
  ASSERT_NE(area, nullptr);
  ASSERT_TRUE(qx_buf_domains_ready());

  qx_buf_domain_uninit();  // what the transport's stop does
  ASSERT_EQ(SetUpOwnBufArea(test::kOwnBufAreaBytes), 0);
  EXPECT_TRUE(qx_buf_domains_ready());
  EXPECT_EQ(qx_buf_area(), area) << "the same area";
  const int id = qx_domain_id_alloc();
  EXPECT_GE(id, 0);
  qx_domain_id_free(id);

  qx_buf_uninit();  // the pool too
  qx_buf_domain_uninit();
  ASSERT_EQ(SetUpOwnBufArea(test::kOwnBufAreaBytes), 0);
  EXPECT_TRUE(qx_buf_domains_ready());
  EXPECT_EQ(qx_buf_area(), area);
  qx_buf_t* buf = qx_buf_get(0, 4096, 0);
  EXPECT_NE(buf, nullptr) << "buffers come from it again";
  if (buf != nullptr) qx_buf_put(buf);
}

}  // namespace
}  // namespace zelbo::tolm::network::protocol
