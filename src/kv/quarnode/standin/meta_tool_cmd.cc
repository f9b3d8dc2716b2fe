// Placeholder of the console command meta: every use answers its usage text with code 22.
#include "kv/quarnode/cli/meta_tool_cmd.h"

#include <string>

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {
// The adjacent literals join into one string with no separator, so each entry carries its own
// newline. An entry split over two literals, such as --addMeta, has none at the split and relies
// on the space before the closing quote to keep its options apart. The last entry ends without a
// newline, so the answer does too.
constexpr const char* kUsage =
    "meta [--help]\n"
    "  [--getCheckInfo --region=<region_sn>] \n"
    "  [--setCheckInfo --region=<region_sn> --chunk_id=<chunk_id> --lsn=<lsn> --version=<version>] \n"
    "  [--addMeta --region=<region_sn> --offset=<offset> --version=<version> --chunk_id=<chunk_id> "
    "--chunk_offset=<chunk_offset>] \n"
    "  [--delMeta --region=<region_sn> --versions=<version1,version2,...> --offsets=<offset1,offset2,...>] \n"
    "  [--delDbmeta --region=<region sn> --versions=<version1,version2,...> --offsets=<offset1,offset2,...>] \n"
    "  [--delCachemeta --region=<region sn> --versions=<version1,version2,...> --offsets=<offset1,offset2,...>] \n"
    "  [--invalidCachemeta --region=<region sn>] \n"
    "  [--setMeta --region=<region sn> --offset=<offset> --version=<version> --chunk_id=<chunk_id>  "
    "--chunk_offset=<chunk_offset>] \n"
    "  [--setDbmeta --region=<region sn> --offset=<offset> --version=<version> --chunk_id=<chunk_id>  "
    "--chunk_offset=<chunk_offset>] \n"
    "  [--setCachemeta --region=<region sn> --offset=<offset> --version=<version> --chunk_id=<chunk_id>  "
    "--chunk_offset=<chunk_offset>] \n"
    "  [--getMeta --region=<region sn> --offset=<offset> --length=<length> --version=<version>] \n"
    "  [--getDbmeta --region=<region sn> --offset=<offset> --length=<length> --version=<version>] \n"
    "  [--getCachemeta --region=<region sn> --offset=<offset> --length=<length> --version=<version>] \n"
    "  [--allSnapshotCapacity --region=<region sn> --versions=<version1,version2,...>] \n"
    "  [--singleSnapshotCapacity --region=<region sn> --start-version=<start-version> --end-version=<end-version>] \n"
    "  [--diffSnapshot --region=<region sn> --offset=<offset> --length=<length> --source-version=<source-version> "
    "--target-version=<target-version>] \n"
    "  [--rollback --region=<region sn> --rollback-version=<rollback-version> --new-version=<new-version>] \n"
    "  [--region-chunklist --region=<region sn>] \n"
    "  [--region-chunkmeta --region=<region sn> --chunk=<chunk>]\n"
    "  [--region-version --region=<region sn>]\n"
    "  [--region-offset --region=<region sn>] \n"
    "  [--region-written-bytes --region=<region sn>] \n"
    "  [--region-range-index --region=<region sn> --offset=<offset> --end=<end>]";
}  // namespace

// The command is left unnamed because no option is read: "meta --help" and "meta --delMeta
// --region=5" get the same text and code, and no metadata is touched. The output pointer must not
// be null, as it is written through unchecked, and whatever the string held is replaced, not
// appended to.
int MetaToolCmd::Execute(const ::cli::Command& /*cmd*/, std::string* output) {
  // Reached on every call, --help included, under a tag of its own: the slot database registry's
  // placeholder uses "meta".
  QN_STANDIN_IN_USE("meta_tool_cmd");
  *output = kUsage;
  // The code is the same for a plain help request and for an option that was not carried out, so a
  // caller cannot tell them apart by it.
  return 22;
}

}  // namespace zelbo::tolm::kv::qn::cli
