// Placeholder of the data door's flow control and region I/O dispatcher:
// nothing is ever held back, and no message type is dispatched.
#include "kv/quarnode/message/flowcontrol.h"

#include "kv/quarnode/message/io_dispatcher.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn {

namespace {
void InUse() { QN_STANDIN_IN_USE("flowcontrol"); }
thread_local int t_worker_index = -1;
}  // namespace

namespace message::flowcontrol {

void GlobalInit(uint32_t /*worker_count*/) { InUse(); }
void ThreadInit(uint32_t worker_index) { t_worker_index = static_cast<int>(worker_index); }
bool IsControl() { return false; }

}  // namespace message::flowcontrol

IoDispatcher::IoDispatcher(network::ProtocolServer* server) : server_(server) { InUse(); }
IoDispatcher::~IoDispatcher() = default;
void IoDispatcher::SendCallback(void* /*context*/, int /*result*/) {}

}  // namespace zelbo::tolm::kv::qn
