// The management side's own JSON: a parser that fills a flat array of values
// without allocating (and can count them first, and tells an incomplete text
// from a malformed one, so a stream reader can wait for more bytes), helpers
// that read parsed values, and a streaming writer that escapes, separates
// and buffers its output in 4096-byte pieces.
//
// Nothing here keeps state between calls; a writer belongs to one document
// and one thread at a time (it may be handed to another thread).
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zelbo::tolm::network::ustk {

enum ustk_json_val_type : uint32_t {
  USTK_JSON_VAL_INVALID = 0,
  USTK_JSON_VAL_NULL = 1U << 1,
  USTK_JSON_VAL_TRUE = 1U << 2,
  USTK_JSON_VAL_FALSE = 1U << 3,
  USTK_JSON_VAL_NUMBER = 1U << 4,
  USTK_JSON_VAL_STRING = 1U << 5,
  USTK_JSON_VAL_ARRAY_BEGIN = 1U << 6,
  USTK_JSON_VAL_ARRAY_END = 1U << 7,
  USTK_JSON_VAL_OBJECT_BEGIN = 1U << 8,
  USTK_JSON_VAL_OBJECT_END = 1U << 9,
  USTK_JSON_VAL_NAME = 1U << 10,
};

// One parsed value. Strings and names: `start` is the byte after the opening
// quote and `len` the decoded length (text not NUL-terminated, and still
// escaped unless parsed with DECODE_IN_PLACE). Numbers: the text as written.
// Containers: `len` counts the values between begin and end.
struct ustk_json_val {
  char* start;
  uint32_t len;
  uint32_t type;
};

enum : uint32_t {
  USTK_JSON_PARSE_FLAG_DECODE_IN_PLACE = 1,
  USTK_JSON_PARSE_FLAG_ALLOW_COMMENTS = 2,
};

enum : int {
  USTK_JSON_PARSE_INVALID = -1,
  USTK_JSON_PARSE_INCOMPLETE = -2,
  USTK_JSON_PARSE_MAX_DEPTH_EXCEEDED = -3,
};

constexpr int kUstkJsonMaxDepth = 64;

// Parses one value (and the white space after it) from the start of `text`.
// Stores values while `values` is given and below `capacity` but counts them
// all. Returns the count, or a USTK_JSON_PARSE_* code. `*end` (when given):
// the byte after the value and its trailing white space, or where parsing
// stopped. A multi-byte character cut by the end of the text is incomplete.
ssize_t ustk_json_parse(char* text, size_t size, ustk_json_val* values, size_t capacity, char** end, uint32_t flags);

// 0 for null, len + 2 for a container begin, else 1.
size_t ustk_json_val_len(const ustk_json_val* val);
bool ustk_json_strequal(const ustk_json_val* val, const char* str);
// A malloc'ed NUL-terminated copy of a string or name; null for other types,
// for an embedded NUL, or when memory runs out.
char* ustk_json_strdup(const ustk_json_val* val);

// 0, -EINVAL when not a number, -ERANGE when not an integer in range.
int ustk_json_number_to_uint16(const ustk_json_val* val, uint16_t* num);
int ustk_json_number_to_int32(const ustk_json_val* val, int32_t* num);
int ustk_json_number_to_uint32(const ustk_json_val* val, uint32_t* num);
int ustk_json_number_to_uint64(const ustk_json_val* val, uint64_t* num);

// (value, output field) -> 0 on success.
using ustk_json_decode_fn = int (*)(const ustk_json_val* val, void* out);

struct ustk_json_object_decoder {
  const char* name;
  size_t offset;
  ustk_json_decode_fn decode_func;
  bool optional;
};

// 0, or -1 for a missing required member, an unknown member, a member twice
// or a failed decode. Members after a bad one are still decoded, so on -1
// the output is partly written (and holds strings to free).
int ustk_json_decode_object(const ustk_json_val* values, const ustk_json_object_decoder* decoders, size_t num_decoders,
                            void* out);
int ustk_json_decode_array(const ustk_json_val* values, ustk_json_decode_fn decode_func, void* out, size_t max_size,
                           size_t* out_size, size_t stride);

int ustk_json_decode_bool(const ustk_json_val* val, void* out);
int ustk_json_decode_uint16(const ustk_json_val* val, void* out);
int ustk_json_decode_int32(const ustk_json_val* val, void* out);
int ustk_json_decode_uint32(const ustk_json_val* val, void* out);
int ustk_json_decode_uint64(const ustk_json_val* val, void* out);
// Frees the char* already in `out`, then stores a copy of the string.
int ustk_json_decode_string(const ustk_json_val* val, void* out);
// Stores the value's address in the const ustk_json_val* at `out`.
int ustk_json_decode_capture(const ustk_json_val* val, void* out);

ustk_json_val* ustk_json_object_first(ustk_json_val* object);
ustk_json_val* ustk_json_array_first(ustk_json_val* array);
ustk_json_val* ustk_json_next(ustk_json_val* val);

// 0 when exactly one member `name` exists (with a value type in `type_mask`),
// -ENOENT when none, -EINVAL when twice, -EDOM when of another type.
int ustk_json_find(ustk_json_val* object, const char* name, ustk_json_val** key, ustk_json_val** val,
                   uint32_t type_mask);
int ustk_json_find_string(ustk_json_val* object, const char* name, ustk_json_val** key, ustk_json_val** val);
int ustk_json_find_array(ustk_json_val* object, const char* name, ustk_json_val** key, ustk_json_val** val);

// Writer. The callback gets (context, bytes, length) and returns 0 to accept.
using ustk_json_write_cb = int (*)(void* cb_ctx, const void* data, size_t size);

enum : uint32_t {
  USTK_JSON_WRITE_FLAG_FORMATTED = 1,
};

constexpr size_t kUstkJsonWriteBufSize = 4096;

struct ustk_json_write_ctx;

ustk_json_write_ctx* ustk_json_write_begin(ustk_json_write_cb write_cb, void* cb_ctx, uint32_t flags);
// Hands over the rest (also when empty) and frees the writer; -1 when that
// was refused or any earlier write failed.
int ustk_json_write_end(ustk_json_write_ctx* w);

// Every call below returns 0, or -1 (and marks the document failed).
int ustk_json_write_null(ustk_json_write_ctx* w);
int ustk_json_write_bool(ustk_json_write_ctx* w, bool val);
int ustk_json_write_int32(ustk_json_write_ctx* w, int32_t val);
int ustk_json_write_uint32(ustk_json_write_ctx* w, uint32_t val);
int ustk_json_write_int64(ustk_json_write_ctx* w, int64_t val);
int ustk_json_write_uint64(ustk_json_write_ctx* w, uint64_t val);
int ustk_json_write_string(ustk_json_write_ctx* w, const char* val);
int ustk_json_write_string_raw(ustk_json_write_ctx* w, const char* val, size_t len);
int ustk_json_write_string_utf16le(ustk_json_write_ctx* w, const uint16_t* val);
int ustk_json_write_string_utf16le_raw(ustk_json_write_ctx* w, const uint16_t* val, size_t len);
// A formatting failure returns -1 without marking the document failed.
int ustk_json_write_string_fmt(ustk_json_write_ctx* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int ustk_json_write_string_fmt_v(ustk_json_write_ctx* w, const char* fmt, va_list args);
int ustk_json_write_val_raw(ustk_json_write_ctx* w, const void* data, size_t len);

int ustk_json_write_array_begin(ustk_json_write_ctx* w);
int ustk_json_write_array_end(ustk_json_write_ctx* w);
int ustk_json_write_object_begin(ustk_json_write_ctx* w);
int ustk_json_write_object_end(ustk_json_write_ctx* w);
int ustk_json_write_name(ustk_json_write_ctx* w, const char* name);
int ustk_json_write_name_raw(ustk_json_write_ctx* w, const char* name, size_t len);
// A parsed value; a container begin is written whole, through its end.
int ustk_json_write_val(ustk_json_write_ctx* w, const ustk_json_val* val);

int ustk_json_write_named_null(ustk_json_write_ctx* w, const char* name);
int ustk_json_write_named_bool(ustk_json_write_ctx* w, const char* name, bool val);
int ustk_json_write_named_int32(ustk_json_write_ctx* w, const char* name, int32_t val);
int ustk_json_write_named_uint32(ustk_json_write_ctx* w, const char* name, uint32_t val);
int ustk_json_write_named_int64(ustk_json_write_ctx* w, const char* name, int64_t val);
int ustk_json_write_named_uint64(ustk_json_write_ctx* w, const char* name, uint64_t val);
int ustk_json_write_named_string(ustk_json_write_ctx* w, const char* name, const char* val);
int ustk_json_write_named_string_fmt(ustk_json_write_ctx* w, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int ustk_json_write_named_string_fmt_v(ustk_json_write_ctx* w, const char* name, const char* fmt, va_list args);
int ustk_json_write_named_array_begin(ustk_json_write_ctx* w, const char* name);
int ustk_json_write_named_object_begin(ustk_json_write_ctx* w, const char* name);

}  // namespace zelbo::tolm::network::ustk
