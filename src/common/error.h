// The error value of the whole system and the catalogue of its own codes.
#pragma once

#include <fmt/ostream.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace zelbo::tolm::error {

// Catalogue codes are referred to by number; the enumeration only gives them
// a type. Values are the positive catalogue numbers (11001..13604).
enum ErrorCode : int {};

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
  const char* Message() const;

 private:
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
