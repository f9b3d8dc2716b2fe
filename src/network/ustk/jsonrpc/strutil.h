// Small string helpers of the stack's management side: error texts,
// formatted strings that grow, tokenising with quotes, address and number
// parsing. Strings are NUL-terminated; int results are 0 or a negated errno;
// allocated results come from malloc and belong to the caller.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zelbo::tolm::network::ustk {

// Text of `errnum` in a 64-byte buffer of the calling thread, overwritten by
// its next call.
const char* ustk_strerror(int errnum);
// Writes the text into `buf`; "Unknown error %d" when the system has none.
void ustk_strerror_r(int errnum, char* buf, size_t size);

// A new formatted string, or null when formatting or memory fails.
char* ustk_sprintf_alloc(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* ustk_vsprintf_alloc(const char* format, va_list args);
// Appends the formatted text to `buffer` (null: a new string) and returns the
// possibly moved string. Null on failure, with `buffer` untouched and still
// the caller's.
char* ustk_sprintf_append_realloc(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* ustk_vsprintf_append_realloc(char* buffer, const char* format, va_list args);

// Lower-cases in place (C locale); returns `s`.
char* ustk_strlwr(char* s);
// Next token at `*cursor`, split on `delims`, honouring quotes and
// backslashes, unquoted in place. A newline always ends the token; one that
// is not a delimiter also ends the input. Null when `*cursor` is null.
char* ustk_strsepq(char** cursor, const char* delims);
// Removes leading and trailing white space in place; returns `s`.
char* ustk_str_trim(char* s);
// Copies min(size, strlen(src)) bytes without a terminator and pads the rest.
void ustk_strcpy_pad(void* dst, const char* src, size_t size, int pad);
// `size` minus the run of `pad` bytes at its end.
size_t ustk_strlen_pad(const void* str, size_t size, int pad);
// Splits "host", "host:port" or "[v6]" / "[v6]:port" in place. The port is
// null when absent or empty. 0 or -EINVAL.
int ustk_parse_ip_addr(char* ip, char** host, char** port);
// Removes trailing "\r" and "\n"; returns how many.
size_t ustk_str_chomp(char* s);
// "<number>[KkMmGg]": 0 with `*has_suffix` telling whether a suffix was read,
// or a negated errno.
int ustk_parse_capacity(const char* text, uint64_t* capacity, bool* has_suffix);
bool ustk_mem_all_zero(const void* data, size_t size);
// The value, or -ERANGE (negative or out of range) or -EINVAL (trailing text).
long ustk_strtol(const char* text, int base);
long long ustk_strtoll(const char* text, int base);

}  // namespace zelbo::tolm::network::ustk
