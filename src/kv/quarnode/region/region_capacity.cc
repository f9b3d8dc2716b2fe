#include "kv/quarnode/region/region_capacity.h"

namespace zelbo::tolm::kv::qn::region {

std::ostream& operator<<(std::ostream& os, const LbaCapcity& capacity) {
  return os << "{total_lba_capacity(byte)=" << capacity.total_lba_capacity
            << ", valid_lba_capacity(byte)=" << capacity.valid_lba_capacity << "}";
}

}  // namespace zelbo::tolm::kv::qn::region
