// Error numbers of the RPC layer. They keep brpc's numbering so that logs,
// peers and the error catalogue name them the same way.
#pragma once

#if __has_include("common/rpc_errno.h")
#include "common/rpc_errno.h"
#else
namespace zelbo::tolm::common::rpc {

enum Errno {
  ENOSERVICE = 1001,      // no such service
  ENOMETHOD = 1002,       // no such method
  EREQUEST = 1003,        // bad request
  ERPCAUTH = 1004,        // authentication failed
  ETOOMANYFAILS = 1005,   // too many sub-call failures
  EBACKUPREQUEST = 1007,  // backup request sent
  ERPCTIMEDOUT = 1008,    // the call timed out
  EFAILEDSOCKET = 1009,   // broken connection
  EHTTP = 1010,           // bad HTTP call
  EOVERCROWDED = 1011,    // too much unwritten data on the connection
  EINTERNAL = 2001,       // internal server error
  ERESPONSE = 2002,       // bad response
  ELOGOFF = 2003,         // server is stopping
  ELIMIT = 2004,          // concurrency limit reached
  ECLOSE = 2005,          // close socket initiatively
  EITP = 2006,            // failed ITP response
};

}  // namespace zelbo::tolm::common::rpc
#endif
