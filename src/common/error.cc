#include "common/error.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "common/parallel_map.h"
#include "common/rpc_errno.h"

namespace zelbo::tolm::error {

namespace {

struct CatalogueEntry {
  int code;
  const char* text;
};

// The system's own codes and their texts, sorted by code. A constant table
// needs no initialisation, so lookups work from any static initialiser.
constexpr CatalogueEntry kCatalogue[] = {
#define TOLM_ERROR_CODE(name, code, text) {code, text},
#include "common/error_codes.def"
#undef TOLM_ERROR_CODE
};

constexpr bool CatalogueSortedAndUnique() {
  for (size_t i = 1; i < std::size(kCatalogue); ++i) {
    if (kCatalogue[i - 1].code >= kCatalogue[i].code) return false;
  }
  return true;
}
static_assert(std::size(kCatalogue) == 448);
static_assert(CatalogueSortedAndUnique());

constexpr int kOwnCodeMin = 11000;
constexpr int kOwnCodeMax = 13999;

const CatalogueEntry* FindEntry(int code) {
  auto it = std::lower_bound(std::begin(kCatalogue), std::end(kCatalogue), code,
                             [](const CatalogueEntry& e, int c) { return e.code < c; });
  if (it == std::end(kCatalogue) || it->code != code) return nullptr;
  return it;
}

// |code| in 32-bit two's complement: the most negative int stays as it is.
int32_t Abs(int code) { return code < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(code)) : code; }

// Texts of operating-system error numbers, built once per number. Entries are
// never removed and each text lives in its own heap string, so the pointers
// handed out stay valid. Deliberately never destroyed: destructors of other
// statics may still ask for a text at exit.
using SystemMessages = common::ParallelFlatHashMap<int32_t, std::unique_ptr<std::string>>;

const char* SystemMessage(int32_t n) {
  static SystemMessages* const s_system_messages = new SystemMessages();
  const char* text = nullptr;
  s_system_messages->find_or_insert(
      n, [&](const auto& kv) { text = kv.second->c_str(); },
      [n] { return std::make_unique<std::string>(std::generic_category().message(n)); });
  return text;
}

}  // namespace

const char* GetErrorMessage(ErrorCode code) {
  const CatalogueEntry* e = FindEntry(static_cast<int>(code));
  return e ? e->text : "";
}

bool IsTolmError(int code) {
  int32_t n = Abs(code);
  if (n < kOwnCodeMin || n > kOwnCodeMax) return false;
  return FindEntry(n) != nullptr;
}

const char* GetErrorMessage(int code) {
  if (code == 0) return "";
  int32_t n = Abs(code);
  // Own codes win over RPC error numbers, which win over system numbers.
  if (IsTolmError(n)) return FindEntry(n)->text;
  if (const char* name = common::rpc::ErrnoName(n)) return name;
  return SystemMessage(n);
}

}  // namespace zelbo::tolm::error

namespace zelbo::tolm::common {

Error::Error(error::ErrorCode code) : code_(Negated(code)) {}
Error::Error(int code) : code_(Negated(code)) {}
Error::Error(int code, const char* message)
    : code_(Negated(code)), message_(new Holder{std::make_shared<std::string>(message ? message : "")}) {}

Error::Error(const Error& other) : code_(other.code_) {
  if (other.message_) message_.reset(new Holder{other.message_->text});
}

Error::Error(Error&& other) noexcept : code_(other.code_), message_(std::move(other.message_)) { other.code_ = 0; }

Error& Error::operator=(const Error& other) {
  if (this == &other) return *this;
  code_ = other.code_;
  if (!other.message_) {
    message_.reset();
  } else if (!message_) {
    message_.reset(new Holder{other.message_->text});
  } else {
    message_->text = other.message_->text;
  }
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this == &other) return *this;
  code_ = other.code_;
  message_ = std::move(other.message_);
  other.code_ = 0;
  return *this;
}

Error::~Error() = default;

void Error::Clear() {
  code_ = 0;
  // Emptied in place: copies sharing the text see it empty as well.
  if (message_ && message_->text) message_->text->clear();
}

const char* Error::Message() const {
  if (code_ == 0) return "";
  if (!message_) message_.reset(new Holder{});
  if (!message_->text) message_->text = std::make_shared<std::string>(error::GetErrorMessage(code_));
  return message_->text->c_str();
}

}  // namespace zelbo::tolm::common

namespace std {
ostream& operator<<(ostream& os, const zelbo::tolm::common::Error& err) {
  os << "{code: " << err.Code();
  const char* m = err.Message();
  if (m[0] != '\0') os << ", message: \"" << m << "\"";
  return os << "}";
}
}  // namespace std

bool IsTolmError(int code) { return zelbo::tolm::error::IsTolmError(code); }
const char* ErrorMessage(int code) { return zelbo::tolm::error::GetErrorMessage(code); }
