// The records of the state directory (vantrel_standin_journal.proto) under
// the stand-in's own names.
#pragma once

#include "vantrel_standin_journal.pb.h"

namespace zelbo::tolm::tools::vantrel_standin {

using ::vantrel_standin_pb::Batch;
using ::vantrel_standin_pb::ClientRecord;
using ::vantrel_standin_pb::Delta;
using ::vantrel_standin_pb::EntryRecord;
using ::vantrel_standin_pb::FsRecord;
using ::vantrel_standin_pb::HoldRecord;
using ::vantrel_standin_pb::InodeRecord;

}  // namespace zelbo::tolm::tools::vantrel_standin
