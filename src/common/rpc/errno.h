// Error numbers of the RPC layer (brpc's numbering), shared with the error
// catalogue.
#pragma once

#include "common/rpc_errno.h"
