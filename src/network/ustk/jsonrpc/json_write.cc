// The streaming JSON writer.
#include <endian.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/ustk/jsonrpc/json.h"
#include "network/ustk/jsonrpc/strutil.h"
#include "network/ustk/jsonrpc/utf8.h"

namespace zelbo::tolm::network::ustk {

// State of one document, from ustk_json_write_begin to ustk_json_write_end, which frees it. Output
// gathers in `buf` and goes to `write_cb` one full buffer at a time, with the rest at the end.
struct ustk_json_write_ctx {
  ustk_json_write_cb write_cb;
  void* cb_ctx;
  uint32_t flags;
  // Number of open containers. It is counted in compact mode too, because it also detects an end
  // with nothing open.
  uint32_t indent;
  // Set while the innermost container has just been opened and is still empty. It puts the first
  // value on its own line and keeps an empty container as {} or [].
  bool new_indent;
  // True when the next value takes no comma: at the start, after a container opens, and after a
  // name.
  bool first_value;
  // Once set, it is never cleared, so ustk_json_write_end reports a failure that a caller ignored
  // earlier.
  bool failed;
  size_t buf_len;
  uint8_t buf[kUstkJsonWriteBufSize];
};

namespace {

int FailWrite(ustk_json_write_ctx* w) {
  w->failed = true;
  return -1;
}

int FlushWriteBuffer(ustk_json_write_ctx* w) {
  if (w->write_cb(w->cb_ctx, w->buf, w->buf_len) != 0) return FailWrite(w);
  // Reset only after the callback accepted the data, so a refused buffer keeps its bytes.
  w->buf_len = 0;
  return 0;
}

// Buffers `size` bytes, handing over every full buffer. A refused buffer
// stays and is offered again by the next call that needs room.
int EmitBytes(ustk_json_write_ctx* w, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // The buffer can be full on entry only after an earlier refusal; otherwise the check at the
    // bottom of the loop has emptied it.
    if (w->buf_len == sizeof(w->buf) && FlushWriteBuffer(w) != 0) return -1;
    const size_t n = std::min(sizeof(w->buf) - w->buf_len, size);
    memcpy(w->buf + w->buf_len, bytes, n);
    w->buf_len += n;
    bytes += n;
    size -= n;
    // Hands over as soon as the buffer fills, even with no input left. A refusal here returns -1
    // although these bytes are already in the buffer.
    if (w->buf_len == sizeof(w->buf) && FlushWriteBuffer(w) != 0) return -1;
  }
  return 0;
}

int EmitText(ustk_json_write_ctx* w, const char* text) { return EmitBytes(w, text, strlen(text)); }

bool Formatted(const ustk_json_write_ctx* w) { return (w->flags & USTK_JSON_WRITE_FLAG_FORMATTED) != 0; }

// Uses the current depth, so callers must update `indent` first. Each level is two spaces.
int EmitNewlineIndent(ustk_json_write_ctx* w) {
  if (EmitBytes(w, "\n", 1) != 0) return -1;
  for (uint32_t i = 0; i < w->indent; ++i) {
    if (EmitBytes(w, "  ", 2) != 0) return -1;
  }
  return 0;
}

// The separator before a value or a name.
int BeginJsonValue(ustk_json_write_ctx* w) {
  // The first value in a container gets a line break and no comma; later ones get the comma and
  // then the break. The two branches do not both run, because opening a container sets both flags
  // together.
  if (w->new_indent && Formatted(w) && EmitNewlineIndent(w) != 0) return -1;
  if (!w->first_value) {
    if (EmitBytes(w, ",", 1) != 0) return -1;
    if (Formatted(w) && EmitNewlineIndent(w) != 0) return -1;
  }
  w->first_value = false;
  w->new_indent = false;
  return 0;
}

int EmitCodePoint(ustk_json_write_ctx* w, uint32_t cp) {
  char out[16];
  switch (cp) {
    case '\b':
      return EmitBytes(w, "\\b", 2);
    case '\t':
      return EmitBytes(w, "\\t", 2);
    case '\n':
      return EmitBytes(w, "\\n", 2);
    case '\f':
      return EmitBytes(w, "\\f", 2);
    case '\r':
      return EmitBytes(w, "\\r", 2);
    case '"':
      return EmitBytes(w, "\\\"", 2);
    case '\\':
      return EmitBytes(w, "\\\\", 2);
    default:
      break;
  }
  if (cp >= 0x20 && cp <= 0x7E) {
    out[0] = static_cast<char>(cp);
    return EmitBytes(w, out, 1);
  }
  if (cp < 0x10000) {
    snprintf(out, sizeof(out), "\\u%04" PRIX32, cp);
    return EmitBytes(w, out, 6);
  }
  // Splits a code point above 0xFFFF into a surrogate pair. For 0x1F600, v is 0xF600; its upper
  // bits 0x3D give D83D and its low ten bits 0x200 give DE00. The 12 characters and the terminator
  // fit in `out`.
  const uint32_t v = cp - 0x10000;
  snprintf(out, sizeof(out), "\\u%04" PRIX32 "\\u%04" PRIX32, 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
  return EmitBytes(w, out, 12);
}

// The quoted, escaped UTF-8 text. Invalid or cut UTF-8 fails where it starts.
int EmitUtf8String(ustk_json_write_ctx* w, const char* val, size_t len) {
  if (EmitBytes(w, "\"", 1) != 0) return -1;
  const auto* p = reinterpret_cast<const unsigned char*>(val);
  const unsigned char* const end = p + len;
  while (p < end) {
    uint32_t cp = *p;
    int n = 1;
    if (cp >= 0x80) {
      n = Utf8Sequence(p, end, &cp);
      // The opening quote and the characters before the bad sequence have already been emitted and
      // are not taken back.
      if (n < 0) return FailWrite(w);
    }
    if (EmitCodePoint(w, cp) != 0) return -1;
    p += n;
  }
  return EmitBytes(w, "\"", 1);
}

// `len` counts 16-bit units, not characters. The units are little-endian in memory whatever the
// host order.
int EmitUtf16String(ustk_json_write_ctx* w, const uint16_t* val, size_t len) {
  if (EmitBytes(w, "\"", 1) != 0) return -1;
  for (size_t i = 0; i < len; ++i) {
    uint32_t cp = le16toh(val[i]);
    // A low surrogate is valid only right after a high one, and that case consumes it below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return FailWrite(w);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate in the last position gets 0 as its partner, which fails the range check
      // without reading past the end.
      const uint32_t low = i + 1 < len ? le16toh(val[i + 1]) : 0;
      if (low < 0xDC00 || low > 0xDFFF) return FailWrite(w);
      // Joins the two ten-bit halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
      ++i;
    }
    if (EmitCodePoint(w, cp) != 0) return -1;
  }
  return EmitBytes(w, "\"", 1);
}

int WriteLiteral(ustk_json_write_ctx* w, const char* text) {
  if (BeginJsonValue(w) != 0) return -1;
  return EmitText(w, text);
}

int WriteContainerBegin(ustk_json_write_ctx* w, const char* open) {
  // Must come before the state changes: the separator belongs to the parent and needs the parent's
  // depth and flags.
  if (BeginJsonValue(w) != 0) return -1;
  w->first_value = true;
  w->new_indent = true;
  ++w->indent;
  return EmitText(w, open);
}

int WriteContainerEnd(ustk_json_write_ctx* w, const char* close) {
  // The closed container is itself a value of its parent, so whatever follows it needs a comma.
  w->first_value = false;
  if (w->indent == 0) return FailWrite(w);
  // Lowered before the line break so that the bracket lines up with the line that opened the
  // container. Only depth is tracked; matching bracket kinds is up to the caller.
  --w->indent;
  if (!w->new_indent && Formatted(w) && EmitNewlineIndent(w) != 0) return -1;
  w->new_indent = false;
  return EmitText(w, close);
}

}  // namespace

// `write_cb` is called without a null check, so it must be set. Returns null when allocation
// fails.
ustk_json_write_ctx* ustk_json_write_begin(ustk_json_write_cb write_cb, void* cb_ctx, uint32_t flags) {
  auto* w = static_cast<ustk_json_write_ctx*>(calloc(1, sizeof(ustk_json_write_ctx)));
  if (w == nullptr) return nullptr;
  w->write_cb = write_cb;
  w->cb_ctx = cb_ctx;
  w->flags = flags;
  // calloc has zeroed the other state; without this the document would start with a comma.
  w->first_value = true;
  return w;
}

// Frees the writer whatever the outcome, so it must not be used afterwards. Unclosed containers
// are not detected here.
int ustk_json_write_end(ustk_json_write_ctx* w) {
  if (w == nullptr) return 0;
  // Called even when the buffer is empty or an earlier write failed, so the callback must accept a
  // size of 0.
  const bool refused = w->write_cb(w->cb_ctx, w->buf, w->buf_len) != 0;
  const bool failed = refused || w->failed;
  free(w);
  return failed ? -1 : 0;
}

int ustk_json_write_null(ustk_json_write_ctx* w) { return WriteLiteral(w, "null"); }
int ustk_json_write_bool(ustk_json_write_ctx* w, bool val) { return WriteLiteral(w, val ? "true" : "false"); }

namespace {

// `format` must match T. The longest 64-bit decimal has 20 characters, which leaves room to spare
// in `text`.
template <typename T>
int WriteJsonNumber(ustk_json_write_ctx* w, const char* format, T val) {
  char text[32];
  snprintf(text, sizeof(text), format, val);
  return WriteLiteral(w, text);
}

}  // namespace

int ustk_json_write_int32(ustk_json_write_ctx* w, int32_t val) { return WriteJsonNumber(w, "%" PRId32, val); }
int ustk_json_write_uint32(ustk_json_write_ctx* w, uint32_t val) { return WriteJsonNumber(w, "%" PRIu32, val); }
int ustk_json_write_int64(ustk_json_write_ctx* w, int64_t val) { return WriteJsonNumber(w, "%" PRId64, val); }
int ustk_json_write_uint64(ustk_json_write_ctx* w, uint64_t val) { return WriteJsonNumber(w, "%" PRIu64, val); }

// `val` must be non-null and zero-terminated; text with zero bytes inside needs the raw variant.
int ustk_json_write_string(ustk_json_write_ctx* w, const char* val) {
  return ustk_json_write_string_raw(w, val, strlen(val));
}

int ustk_json_write_string_raw(ustk_json_write_ctx* w, const char* val, size_t len) {
  if (BeginJsonValue(w) != 0) return -1;
  return EmitUtf8String(w, val, len);
}

int ustk_json_write_string_utf16le(ustk_json_write_ctx* w, const uint16_t* val) {
  size_t len = 0;
  while (val[len] != 0) ++len;
  return ustk_json_write_string_utf16le_raw(w, val, len);
}

int ustk_json_write_string_utf16le_raw(ustk_json_write_ctx* w, const uint16_t* val, size_t len) {
  if (BeginJsonValue(w) != 0) return -1;
  return EmitUtf16String(w, val, len);
}

int ustk_json_write_string_fmt_v(ustk_json_write_ctx* w, const char* fmt, va_list args) {
  char* text = ustk_vsprintf_alloc(fmt, args);
  if (text == nullptr) return -1;
  const int rc = ustk_json_write_string(w, text);
  // The emitted bytes were copied into the writer's buffer or already handed over, so the text is
  // no longer needed.
  free(text);
  return rc;
}

int ustk_json_write_string_fmt(ustk_json_write_ctx* w, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int rc = ustk_json_write_string_fmt_v(w, fmt, args);
  va_end(args);
  return rc;
}

// The bytes are neither checked nor escaped, so the caller must pass exactly one complete JSON
// value.
int ustk_json_write_val_raw(ustk_json_write_ctx* w, const void* data, size_t len) {
  if (BeginJsonValue(w) != 0) return -1;
  return EmitBytes(w, data, len);
}

int ustk_json_write_array_begin(ustk_json_write_ctx* w) { return WriteContainerBegin(w, "["); }
int ustk_json_write_array_end(ustk_json_write_ctx* w) { return WriteContainerEnd(w, "]"); }
int ustk_json_write_object_begin(ustk_json_write_ctx* w) { return WriteContainerBegin(w, "{"); }
int ustk_json_write_object_end(ustk_json_write_ctx* w) { return WriteContainerEnd(w, "}"); }

int ustk_json_write_name(ustk_json_write_ctx* w, const char* name) {
  return ustk_json_write_name_raw(w, name, strlen(name));
}

int ustk_json_write_name_raw(ustk_json_write_ctx* w, const char* name, size_t len) {
  if (BeginJsonValue(w) != 0 || EmitUtf8String(w, name, len) != 0) return -1;
  // Makes the value after the name skip the comma. new_indent is already clear, so the value also
  // stays on the name's line.
  w->first_value = true;
  return EmitText(w, Formatted(w) ? ": " : ":");
}

// Writes one value, and for a container everything up to its matching end, which must follow in
// the same array. Strings and names must have been decoded, because their bytes are escaped again
// here.
int ustk_json_write_val(ustk_json_write_ctx* w, const ustk_json_val* val) {
  switch (val->type) {
    case USTK_JSON_VAL_NULL:
      return ustk_json_write_null(w);
    case USTK_JSON_VAL_TRUE:
      return ustk_json_write_bool(w, true);
    case USTK_JSON_VAL_FALSE:
      return ustk_json_write_bool(w, false);
    case USTK_JSON_VAL_NUMBER:
      // The number is copied as spelled, so 1.50 stays 1.50.
      return ustk_json_write_val_raw(w, val->start, val->len);
    case USTK_JSON_VAL_STRING:
      return ustk_json_write_string_raw(w, val->start, val->len);
    case USTK_JSON_VAL_NAME:
      return ustk_json_write_name_raw(w, val->start, val->len);
    case USTK_JSON_VAL_ARRAY_BEGIN:
    case USTK_JSON_VAL_OBJECT_BEGIN: {
      const bool object = val->type == USTK_JSON_VAL_OBJECT_BEGIN;
      if ((object ? ustk_json_write_object_begin(w) : ustk_json_write_array_begin(w)) != 0) return -1;
      // The recursive call writes a nested container whole, so the index then skips all of its
      // values. Names are values of their own and pass through the same loop.
      for (size_t i = 1; i <= val->len; i += ustk_json_val_len(&val[i])) {
        if (ustk_json_write_val(w, &val[i]) != 0) return FailWrite(w);
      }
      // The matching end value lies just past the `len` inner ones, and writing it closes the
      // container.
      return ustk_json_write_val(w, &val[val->len + 1]);
    }
    case USTK_JSON_VAL_ARRAY_END:
      return ustk_json_write_array_end(w);
    case USTK_JSON_VAL_OBJECT_END:
      return ustk_json_write_object_end(w);
    default:
      return FailWrite(w);
  }
}

namespace {

// A name, then the value `write_value` writes; the value is skipped when the
// name fails.
template <typename WriteValue, typename... Args>
int WriteNamed(ustk_json_write_ctx* w, const char* name, WriteValue write_value, Args... args) {
  if (ustk_json_write_name(w, name) != 0) return -1;
  return write_value(w, args...);
}

}  // namespace

int ustk_json_write_named_null(ustk_json_write_ctx* w, const char* name) {
  return WriteNamed(w, name, ustk_json_write_null);
}
int ustk_json_write_named_bool(ustk_json_write_ctx* w, const char* name, bool val) {
  return WriteNamed(w, name, ustk_json_write_bool, val);
}
int ustk_json_write_named_int32(ustk_json_write_ctx* w, const char* name, int32_t val) {
  return WriteNamed(w, name, ustk_json_write_int32, val);
}
int ustk_json_write_named_uint32(ustk_json_write_ctx* w, const char* name, uint32_t val) {
  return WriteNamed(w, name, ustk_json_write_uint32, val);
}
int ustk_json_write_named_int64(ustk_json_write_ctx* w, const char* name, int64_t val) {
  return WriteNamed(w, name, ustk_json_write_int64, val);
}
int ustk_json_write_named_uint64(ustk_json_write_ctx* w, const char* name, uint64_t val) {
  return WriteNamed(w, name, ustk_json_write_uint64, val);
}
int ustk_json_write_named_string(ustk_json_write_ctx* w, const char* name, const char* val) {
  return WriteNamed(w, name, ustk_json_write_string, val);
}
// If the name fails, `args` is left unread. va_end stays with the function that called va_start.
int ustk_json_write_named_string_fmt_v(ustk_json_write_ctx* w, const char* name, const char* fmt, va_list args) {
  if (ustk_json_write_name(w, name) != 0) return -1;
  return ustk_json_write_string_fmt_v(w, fmt, args);
}
int ustk_json_write_named_string_fmt(ustk_json_write_ctx* w, const char* name, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int rc = ustk_json_write_named_string_fmt_v(w, name, fmt, args);
  va_end(args);
  return rc;
}
int ustk_json_write_named_array_begin(ustk_json_write_ctx* w, const char* name) {
  return WriteNamed(w, name, ustk_json_write_array_begin);
}
int ustk_json_write_named_object_begin(ustk_json_write_ctx* w, const char* name) {
  return WriteNamed(w, name, ustk_json_write_object_begin);
}

}  // namespace zelbo::tolm::network::ustk
