// Compiled alone, without the shared precompiled header: the facade's
// header is what the database layer includes, and it must bring in no
// Boost, gRPC or protobuf header.
#include "vantrel/client/libvantrelclient.h"

#if defined(BOOST_VERSION) || defined(BOOST_CONFIG_HPP) || defined(GOOGLE_PROTOBUF_VERSION) || defined(GRPC_GRPC_H) || \
    defined(GRPCPP_GRPCPP_H)
#error "libvantrelclient.h must not bring in Boost, gRPC or protobuf headers"
#endif

namespace zelbo::tolm::store::fc {
int FacadeHeaderCheck() { return static_cast<int>(sizeof(VantrelClient)); }
}  // namespace zelbo::tolm::store::fc
