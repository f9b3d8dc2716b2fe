#include "common/error.h"

// Placeholder bodies; the catalogue and the full semantics replace them.
namespace zelbo::tolm::error {
const char* GetErrorMessage(ErrorCode) { return ""; }
const char* GetErrorMessage(int) { return ""; }
bool IsTolmError(int) { return false; }
}  // namespace zelbo::tolm::error

namespace zelbo::tolm::common {
static int32_t Neg(int code) { return code < 0 ? code : static_cast<int32_t>(0u - static_cast<uint32_t>(code)); }
Error::Error(error::ErrorCode code) : code_(Neg(code)) {}
Error::Error(int code) : code_(Neg(code)) {}
Error::Error(int code, const char* message)
    : code_(Neg(code)), message_(new Holder{std::make_shared<std::string>(message ? message : "")}) {}
Error::Error(const Error& other) : code_(other.code_) {
  if (other.message_) message_.reset(new Holder{other.message_->text});
}
Error::Error(Error&& other) noexcept : code_(other.code_), message_(std::move(other.message_)) { other.code_ = 0; }
Error& Error::operator=(const Error& other) {
  if (this == &other) return *this;
  code_ = other.code_;
  if (!other.message_) message_.reset();
  else message_.reset(new Holder{other.message_->text});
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
