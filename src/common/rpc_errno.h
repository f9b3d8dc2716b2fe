// Error numbers of the RPC layer. They keep the numbers of the framework the
// layer replaced, so that codes stored or sent by peers keep their meaning
// and error::GetErrorMessage can name them.
#pragma once

namespace zelbo::tolm::common::rpc {

enum Errno : int {
  ENOSERVICE = 1001,      // service not found
  ENOMETHOD = 1002,       // method not found
  EREQUEST = 1003,        // bad request
  ERPCAUTH = 1004,        // unauthorised
  ETOOMANYFAILS = 1005,   // too many sub-call failures
  EBACKUPREQUEST = 1007,  // backup request sent
  ERPCTIMEDOUT = 1008,    // RPC call timed out
  EFAILEDSOCKET = 1009,   // connection broken during the call
  EHTTP = 1010,           // bad HTTP call
  EOVERCROWDED = 1011,    // too many unwritten bytes on the connection
  EINTERNAL = 2001,       // server internal error
  ERESPONSE = 2002,       // bad response
  ELOGOFF = 2003,         // server is stopping
  ELIMIT = 2004,          // concurrency limit reached
  ECLOSE = 2005,          // connection closed by the peer
  EITP = 2006,            // bad ITP response
};

// The enumerator's name ("ERPCTIMEDOUT" for 1008), or nullptr when `value`
// is not an Errno.
constexpr const char* ErrnoName(int value) {
  switch (value) {
    case ENOSERVICE:
      return "ENOSERVICE";
    case ENOMETHOD:
      return "ENOMETHOD";
    case EREQUEST:
      return "EREQUEST";
    case ERPCAUTH:
      return "ERPCAUTH";
    case ETOOMANYFAILS:
      return "ETOOMANYFAILS";
    case EBACKUPREQUEST:
      return "EBACKUPREQUEST";
    case ERPCTIMEDOUT:
      return "ERPCTIMEDOUT";
    case EFAILEDSOCKET:
      return "EFAILEDSOCKET";
    case EHTTP:
      return "EHTTP";
    case EOVERCROWDED:
      return "EOVERCROWDED";
    case EINTERNAL:
      return "EINTERNAL";
    case ERESPONSE:
      return "ERESPONSE";
    case ELOGOFF:
      return "ELOGOFF";
    case ELIMIT:
      return "ELIMIT";
    case ECLOSE:
      return "ECLOSE";
    case EITP:
      return "EITP";
  }
  return nullptr;
}

constexpr bool ErrnoIsValid(int value) { return ErrnoName(value) != nullptr; }

}  // namespace zelbo::tolm::common::rpc
