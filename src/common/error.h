// The error value of the whole system and the catalogue of its own codes.
#pragma once

#include <fmt/ostream.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace zelbo::tolm::error {

// The system's own codes, one enumerator per entry of error_codes.def. Values
// are the positive catalogue numbers; a code travels negated, so an int code
// is compared with -kErrorX, and an Error through common::Error::Is.
enum ErrorCode : int {
  kErrorOK = 0,
#define TOLM_ERROR_CODE(name, code, text) name = code,
#include "common/error_codes.def"
#undef TOLM_ERROR_CODE
};

const char* GetErrorMessage(ErrorCode code);
const char* GetErrorMessage(int code);
bool IsTolmError(int code);

}  // namespace zelbo::tolm::error

namespace zelbo::tolm::common {

// 0 is success; every failure code is stored negated. The text is attached
// lazily and shared between copies.
class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  Error(error::ErrorCode code);
  Error(int code);
  Error(int code, const char* message);
  Error(const Error& other);
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other);
  Error& operator=(Error&& other) noexcept;
  ~Error();

  static Error NoError() { return Error(); }
  static Error NewError(error::ErrorCode code) { return Error(code); }
  static Error NewError(int code) { return Error(code); }
  static Error WithMessage(int code, const char* message) { return Error(code, message); }

  void Clear();
  int32_t Code() const { return code_; }
  bool ok() const { return code_ == 0; }
  // True when this error holds `code`, whatever sign it is given with (the
  // stored code is -|code|). Is(0) is the same as ok().
  bool Is(int code) const { return code_ == Negated(code); }
  bool Is(error::ErrorCode code) const { return Is(static_cast<int>(code)); }
  const char* Message() const;

 private:
  // -|code| in 32-bit two's complement: the most negative int stays as it is.
  static constexpr int32_t Negated(int code) {
    return code < 0 ? code : static_cast<int32_t>(0u - static_cast<uint32_t>(code));
  }

  struct Holder {
    std::shared_ptr<std::string> text;
  };
  int32_t code_ = 0;
  mutable std::unique_ptr<Holder> message_;
};

}  // namespace zelbo::tolm::common

namespace std {
ostream& operator<<(ostream& os, const zelbo::tolm::common::Error& err);
}

template <>
struct fmt::formatter<zelbo::tolm::common::Error> : fmt::ostream_formatter {};

// Forwarders for code outside the namespaces.
bool IsTolmError(int code);
const char* ErrorMessage(int code);
