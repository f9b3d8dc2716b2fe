#include "network/ustk/jsonrpc/strutil.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelbo::tolm::network::ustk {

namespace {

// GNU strerror_r returns a pointer (maybe to a static text); the XSI form an
// int. Both are handled so the build does not depend on feature macros.
[[maybe_unused]] const char* StrerrorText(char* result, char* /*buf*/) { return result; }
[[maybe_unused]] const char* StrerrorText(int result, char* buf) { return result == 0 ? buf : nullptr; }

}  // namespace

void ustk_strerror_r(int errnum, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  char tmp[128];
  tmp[0] = '\0';
  const char* text = StrerrorText(strerror_r(errnum, tmp, sizeof(tmp)), tmp);
  if (text != nullptr && text[0] != '\0') {
    snprintf(buf, size, "%s", text);
  } else {
    snprintf(buf, size, "Unknown error %d", errnum);
  }
}

const char* ustk_strerror(int errnum) {
  static thread_local char buf[64];
  ustk_strerror_r(errnum, buf, sizeof(buf));
  return buf;
}

char* ustk_vsprintf_alloc(const char* format, va_list args) {
  char* out = nullptr;
  if (vasprintf(&out, format, args) < 0) return nullptr;
  return out;
}

char* ustk_sprintf_alloc(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* out = ustk_vsprintf_alloc(format, args);
  va_end(args);
  return out;
}

char* ustk_vsprintf_append_realloc(char* buffer, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int added = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (added < 0) return nullptr;
  const size_t old_len = buffer == nullptr ? 0 : strlen(buffer);
  char* grown = static_cast<char*>(realloc(buffer, old_len + static_cast<size_t>(added) + 1));
  if (grown == nullptr) return nullptr;
  vsnprintf(grown + old_len, static_cast<size_t>(added) + 1, format, args);
  return grown;
}

char* ustk_sprintf_append_realloc(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* out = ustk_vsprintf_append_realloc(buffer, format, args);
  va_end(args);
  return out;
}

char* ustk_strlwr(char* s) {
  if (s == nullptr) return nullptr;
  for (char* p = s; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 'A' && c <= 'Z') *p = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

char* ustk_strsepq(char** cursor, const char* delims) {
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  char* const token = *cursor;
  char* src = token;
  char* dst = token;
  char quote = '\0';
  for (;;) {
    const char c = *src;
    if (c == '\0' || c == '\n') break;
    if (quote == '\0') {
      if (c == '\\') {
        if (src[1] == '\0') {
          ++src;
          break;
        }
        *dst++ = src[1];
        src += 2;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        ++src;
        continue;
      }
      if (strchr(delims, c) != nullptr) break;
    } else {
      if (c == quote) {
        quote = '\0';
        ++src;
        continue;
      }
      if (quote == '"' && c == '\\' && src[1] != '\0') {
        *dst++ = src[1];
        src += 2;
        continue;
      }
    }
    *dst++ = c;
    ++src;
  }
  const char end = *src;
  *dst = '\0';
  if (end == '\0' || (end == '\n' && strchr(delims, '\n') == nullptr)) {
    *cursor = nullptr;
    return token;
  }
  ++src;
  while (*src != '\0' && strchr(delims, *src) != nullptr) ++src;
  *cursor = *src == '\0' ? nullptr : src;
  return token;
}

char* ustk_str_trim(char* s) {
  if (s == nullptr) return nullptr;
  char* start = s;
  while (isspace(static_cast<unsigned char>(*start))) ++start;
  size_t len = strlen(start);
  while (len > 0 && isspace(static_cast<unsigned char>(start[len - 1]))) --len;
  memmove(s, start, len);
  s[len] = '\0';
  return s;
}

void ustk_strcpy_pad(void* dst, const char* src, size_t size, int pad) {
  const size_t len = strnlen(src, size);
  memcpy(dst, src, len);
  memset(static_cast<char*>(dst) + len, pad, size - len);
}

size_t ustk_strlen_pad(const void* str, size_t size, int pad) {
  const auto* bytes = static_cast<const unsigned char*>(str);
  while (size > 0 && bytes[size - 1] == static_cast<unsigned char>(pad)) --size;
  return size;
}

int ustk_parse_ip_addr(char* ip, char** host, char** port) {
  *host = nullptr;
  *port = nullptr;
  if (ip == nullptr) return -EINVAL;
  if (ip[0] == '[') {
    char* close = strchr(ip, ']');
    if (close == nullptr) return -EINVAL;
    *close = '\0';
    *host = ip + 1;
    char* rest = close + 1;
    if (*rest == '\0') return 0;
    if (*rest != ':') return -EINVAL;
    if (rest[1] != '\0') *port = rest + 1;
    return 0;
  }
  *host = ip;
  char* colon = strchr(ip, ':');
  if (colon != nullptr) {
    *colon = '\0';
    if (colon[1] != '\0') *port = colon + 1;
  }
  return 0;
}

size_t ustk_str_chomp(char* s) {
  size_t len = strlen(s);
  size_t removed = 0;
  while (len > 0 && (s[len - 1] == '\r' || s[len - 1] == '\n')) {
    s[--len] = '\0';
    ++removed;
  }
  return removed;
}

int ustk_parse_capacity(const char* text, uint64_t* capacity, bool* has_suffix) {
  unsigned long value = 0;
  char suffix = '\0';
  errno = 0;
  const int fields = sscanf(text, "%lu%c", &value, &suffix);
  if (fields < 1) return errno != 0 ? -errno : -EINVAL;
  *capacity = value;
  *has_suffix = fields == 2;
  if (fields == 1) return 0;
  switch (suffix) {
    case 'K':
    case 'k':
      *capacity <<= 10;
      return 0;
    case 'M':
    case 'm':
      *capacity <<= 20;
      return 0;
    case 'G':
    case 'g':
      *capacity <<= 30;
      return 0;
    default:
      return -EINVAL;
  }
}

bool ustk_mem_all_zero(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

long long ustk_strtoll(const char* text, int base) {
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, base);
  if (errno == ERANGE && (value == LLONG_MAX || value == LLONG_MIN)) return -ERANGE;
  if (errno != 0 && value == 0) return -errno;
  if (*end != '\0') return -EINVAL;
  if (value < 0) return -ERANGE;
  return value;
}

long ustk_strtol(const char* text, int base) { return static_cast<long>(ustk_strtoll(text, base)); }

}  // namespace zelbo::tolm::network::ustk
