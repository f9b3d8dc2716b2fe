// Ports for the listeners of stand-ins and test peers.
#pragma once

#include <string>

namespace zelbo::tolm::tools::standin_common {

// A port of `ip` that binds now, picked at random below the kernel's
// ephemeral range (a bind to port 0 would give one from that range, which
// any outgoing connection may take as its local end before the listener
// binds it). 0 when none binds. Another process can still take it first:
// a listener that fails to bind picks again. Ports a test reserved for its
// servers (common/testing/test_ports.h) are not picked: a stand-in of one
// test took a port another test's server was restarting on. The port is
// reserved the same way until this process ends, before it is checked:
// unreserved, a shell test that checked it a moment before the stand-in's
// listener bound it took it too, and its own server could not listen.
int ListenPort(const std::string& ip);

// Whether `port` of `ip` binds now and no test reserved it.
bool ListenPortFree(const std::string& ip, int port);

}  // namespace zelbo::tolm::tools::standin_common
