// The JSON parser and the readers of parsed values.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/ustk/jsonrpc/json.h"
#include "network/ustk/jsonrpc/utf8.h"

namespace zelbo::tolm::network::ustk {

namespace {

// What the grammar accepts next. An empty container is the one case where a closing bracket is
// accepted while a name or a value is expected.
enum JsonParseState {
  kParseValue,
  kParseCommaOrEnd,
  kParseName,
  kParseColon,
};

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsJsonDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "\uXXXX" at `p` (the backslash): the unit, or a parse code.
int ReadUnicodeEscape(const char* p, const char* end, uint32_t* unit) {
  if (p >= end) return USTK_JSON_PARSE_INCOMPLETE;
  if (p[0] != '\\') return USTK_JSON_PARSE_INVALID;
  if (p + 1 >= end) return USTK_JSON_PARSE_INCOMPLETE;
  if (p[1] != 'u') return USTK_JSON_PARSE_INVALID;
  *unit = 0;
  for (int i = 2; i < 6; ++i) {
    if (p + i >= end) return USTK_JSON_PARSE_INCOMPLETE;
    const int d = HexDigit(p[i]);
    if (d < 0) return USTK_JSON_PARSE_INVALID;
    *unit = (*unit << 4) | static_cast<uint32_t>(d);
  }
  return 0;
}

// The string whose opening quote is at `open`. Decodes into the text when
// `decode`; `*next` is the byte after the closing quote.
int ParseJsonString(char* open, char* end, bool decode, uint32_t* len_out, char** next) {
  if (end - open < 2) return USTK_JSON_PARSE_INCOMPLETE;
  char* in = open + 1;
  char* out = in;
  uint32_t len = 0;
  for (;;) {
    if (in >= end) return USTK_JSON_PARSE_INCOMPLETE;
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters
    // below 0x20.
    const auto c = static_cast<unsigned char>(*in);
    if (c == '"') break;
    if (c < 0x20) return USTK_JSON_PARSE_INVALID;
    unsigned char bytes[4];
    int n = 0;
    if (c == '\\') {
      if (in + 1 >= end) return USTK_JSON_PARSE_INCOMPLETE;
      const char e = in[1];
      static constexpr char kEscaped[] = "\"\\/bfnrt";
      static constexpr char kDecoded[] = "\"\\/\b\f\n\r\t";
      // strchr also finds the terminator, so without the test for NUL a backslash before a zero
      // byte would be accepted as an escape. The two tables pair up by position.
      const char* simple = e != '\0' ? strchr(kEscaped, e) : nullptr;
      if (simple != nullptr) {
        bytes[0] = static_cast<unsigned char>(kDecoded[simple - kEscaped]);
        n = 1;
        in += 2;
      } else if (e == 'u') {
        uint32_t unit = 0;
        int rc = ReadUnicodeEscape(in, end, &unit);
        if (rc != 0) return rc;
        in += 6;
        // A low surrogate is valid only as the second half of a pair, which is read below.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return USTK_JSON_PARSE_INVALID;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low = 0;
          rc = ReadUnicodeEscape(in, end, &low);
          if (rc != 0) return rc;
          if (low < 0xDC00 || low > 0xDFFF) return USTK_JSON_PARSE_INVALID;
          in += 6;
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          unit = 0x10000 + ((unit & 0x3FF) << 10) + (low & 0x3FF);
        }
        n = Utf8Encode(unit, bytes);
      } else {
        return USTK_JSON_PARSE_INVALID;
      }
    } else if (c < 0x80) {
      bytes[0] = c;
      n = 1;
      ++in;
    } else {
      uint32_t cp = 0;
      const auto* u = reinterpret_cast<const unsigned char*>(in);
      n = Utf8Sequence(u, reinterpret_cast<const unsigned char*>(end), &cp);
      // The cut case is told apart first, so a text ending inside a character asks for more bytes
      // and is not refused.
      if (n == kUtf8Cut) return USTK_JSON_PARSE_INCOMPLETE;
      if (n < 0) return USTK_JSON_PARSE_INVALID;
      // The character goes through `bytes` because `out` may trail `in` by less than its length;
      // copying directly could then give memcpy overlapping ranges.
      memcpy(bytes, in, static_cast<size_t>(n));
      in += n;
    }
    // Escapes only shrink, so the output never passes the input.
    if (decode) {
      memcpy(out, bytes, static_cast<size_t>(n));
      out += n;
    }
    // Counted without decoding too, so a first pass reports the same lengths as a later decoding
    // one.
    len += static_cast<uint32_t>(n);
  }
  *len_out = len;
  *next = in + 1;
  return 0;
}

// The number at `p`; `*next` is the first byte that does not continue it.
int ParseJsonNumber(char* p, char* end, char** next) {
  // Requires p < end on entry. The pointer moves past the sign only here, and a lone minus at the
  // end of the text is incomplete, not malformed.
  if (*p == '-' && ++p >= end) return USTK_JSON_PARSE_INCOMPLETE;
  // A leading zero ends the integer part. In "[01]" the number is "0", and the parser then refuses
  // the 1 because it expects a comma or a bracket.
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && IsJsonDigit(*p)) ++p;
  } else {
    return USTK_JSON_PARSE_INVALID;
  }
  if (p < end && *p == '.') {
    if (++p >= end) return USTK_JSON_PARSE_INCOMPLETE;
    if (!IsJsonDigit(*p)) return USTK_JSON_PARSE_INVALID;
    while (p < end && IsJsonDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    if (++p >= end) return USTK_JSON_PARSE_INCOMPLETE;
    // Both "1e" and "1e+" at the end of the text are incomplete, since digits may still arrive.
    if ((*p == '+' || *p == '-') && ++p >= end) return USTK_JSON_PARSE_INCOMPLETE;
    if (!IsJsonDigit(*p)) return USTK_JSON_PARSE_INVALID;
    while (p < end && IsJsonDigit(*p)) ++p;
  }
  *next = p;
  return 0;
}

// Skips a comment at `p` (a slash); `*next` is the byte after it.
int SkipJsonComment(char* p, char* end, char** next) {
  if (end - p < 2) return USTK_JSON_PARSE_INCOMPLETE;
  if (p[1] == '*') {
    for (char* q = p + 2; q + 1 < end; ++q) {
      if (q[0] == '*' && q[1] == '/') {
        *next = q + 2;
        return 0;
      }
    }
    return USTK_JSON_PARSE_INCOMPLETE;
  }
  if (p[1] == '/') {
    // The line break is left for the caller, which skips it as white space. Without one the
    // comment may go on, so the text is incomplete.
    for (char* q = p + 2; q < end; ++q) {
      if (*q == '\r' || *q == '\n') {
        *next = q;
        return 0;
      }
    }
    return USTK_JSON_PARSE_INCOMPLETE;
  }
  return USTK_JSON_PARSE_INVALID;
}

// An open container, kept by index and not by pointer because `values` may be null or too short to
// hold it. The type decides whether a comma leads to a name or a value.
struct JsonOpenContainer {
  size_t index;
  uint32_t type;
};

}  // namespace

// Runs a state machine over the text with a fixed stack of open containers, so nesting costs
// neither recursion nor allocation. Passing null `values` first gives the capacity a second call
// needs. It stops at the end of the first whole value; what follows is left to the caller through
// `end_out`.
ssize_t ustk_json_parse(char* text, size_t size, ustk_json_val* values, size_t capacity, char** end_out,
                        uint32_t flags) {
  char* p = text;
  char* const end = text + size;
  JsonOpenContainer stack[kUstkJsonMaxDepth];
  int depth = 0;
  size_t count = 0;
  JsonParseState state = kParseValue;
  // True from a comma until the next stored value; it is what refuses "[1,]" and "{"a":1,}".
  bool after_comma = false;
  bool complete = false;
  // Decoding rewrites the text even when the parse fails later. A text that may be incomplete, or
  // that will be parsed again, should therefore go through a pass without this flag first.
  const bool decode = (flags & USTK_JSON_PARSE_FLAG_DECODE_IN_PLACE) != 0;

  // The count goes on past the capacity, so indexes on the stack stay right even for values that
  // were not stored.
  auto store = [&](char* start, uint32_t len, uint32_t type) {
    if (values != nullptr && count < capacity) values[count] = {start, len, type};
    ++count;
    after_comma = false;
  };
  // `p` moves only after a token is accepted, so on an error the caller gets the start of the
  // offending token, such as the opening quote of a bad string.
  auto stop = [&](ssize_t rc) {
    if (end_out != nullptr) *end_out = p;
    return rc;
  };
  // After a scalar or a closed container.
  auto value_done = [&]() {
    // At depth 0 the document is finished and the main loop ends; otherwise the enclosing
    // container goes on.
    if (depth == 0) {
      complete = true;
    } else {
      state = kParseCommaOrEnd;
    }
  };

  while (p < end && !complete) {
    const char c = *p;
    if (IsJsonBlank(c)) {
      ++p;
      continue;
    }
    switch (c) {
      case '/': {
        if ((flags & USTK_JSON_PARSE_FLAG_ALLOW_COMMENTS) == 0) return stop(USTK_JSON_PARSE_INVALID);
        char* next = nullptr;
        const int rc = SkipJsonComment(p, end, &next);
        if (rc != 0) return stop(rc);
        p = next;
        break;
      }
      case ':':
        if (state != kParseColon) return stop(USTK_JSON_PARSE_INVALID);
        state = kParseValue;
        ++p;
        break;
      case ',':
        if (state != kParseCommaOrEnd) return stop(USTK_JSON_PARSE_INVALID);
        after_comma = true;
        // The stack is not empty here: kParseCommaOrEnd is entered only with a container open.
        state = stack[depth - 1].type == USTK_JSON_VAL_OBJECT_BEGIN ? kParseName : kParseValue;
        ++p;
        break;
      case '[':
      case '{': {
        if (state != kParseValue) return stop(USTK_JSON_PARSE_INVALID);
        // Must come before the push: with 64 containers open the stack is full, and the next one
        // would be written past it.
        if (depth == kUstkJsonMaxDepth) return stop(USTK_JSON_PARSE_MAX_DEPTH_EXCEEDED);
        const uint32_t type = c == '{' ? USTK_JSON_VAL_OBJECT_BEGIN : USTK_JSON_VAL_ARRAY_BEGIN;
        // `count` is still the index the begin value is about to get, so this has to precede
        // store().
        stack[depth++] = {count, type};
        store(p, 1, type);
        state = c == '{' ? kParseName : kParseValue;
        ++p;
        break;
      }
      case ']':
      case '}': {
        // Nothing to close, or a comma with nothing after it.
        if (depth == 0 || after_comma) return stop(USTK_JSON_PARSE_INVALID);
        const JsonOpenContainer& open = stack[depth - 1];
        if (c == '}') {
          // The state kParseName allows "{}", while "{"a":}" arrives in kParseValue and is
          // refused.
          if (open.type != USTK_JSON_VAL_OBJECT_BEGIN || (state != kParseCommaOrEnd && state != kParseName)) {
            return stop(USTK_JSON_PARSE_INVALID);
          }
        } else if (open.type != USTK_JSON_VAL_ARRAY_BEGIN || (state != kParseCommaOrEnd && state != kParseValue)) {
          return stop(USTK_JSON_PARSE_INVALID);
        }
        if (values != nullptr && open.index < capacity) {
          // Replaces the length of 1 stored at the opening, and has to run before the end value is
          // counted. For {"a":[1,2]} the array has index 2 and closes at count 5, giving 2; the
          // object closes at count 6, giving 5.
          values[open.index].len = static_cast<uint32_t>(count - open.index - 1);
        }
        store(p, 1, c == '}' ? USTK_JSON_VAL_OBJECT_END : USTK_JSON_VAL_ARRAY_END);
        --depth;
        ++p;
        value_done();
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        if (state != kParseValue) return stop(USTK_JSON_PARSE_INVALID);
        const char* literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
        const uint32_t type = c == 't' ? USTK_JSON_VAL_TRUE : c == 'f' ? USTK_JSON_VAL_FALSE : USTK_JSON_VAL_NULL;
        const size_t len = strlen(literal);
        // The length test comes first because memcmp reads the whole word.
        if (static_cast<size_t>(end - p) < len) return stop(USTK_JSON_PARSE_INCOMPLETE);
        if (memcmp(p, literal, len) != 0) return stop(USTK_JSON_PARSE_INVALID);
        store(p, static_cast<uint32_t>(len), type);
        p += len;
        value_done();
        break;
      }
      case '"': {
        if (state != kParseValue && state != kParseName) return stop(USTK_JSON_PARSE_INVALID);
        uint32_t len = 0;
        char* next = nullptr;
        const int rc = ParseJsonString(p, end, decode, &len, &next);
        if (rc != 0) return stop(rc);
        // The same token is a name or a value depending on the state. A name does not finish a
        // value: a colon and the member's value must follow.
        if (state == kParseName) {
          store(p + 1, len, USTK_JSON_VAL_NAME);
          state = kParseColon;
        } else {
          store(p + 1, len, USTK_JSON_VAL_STRING);
          value_done();
        }
        p = next;
        break;
      }
      default: {
        // Whatever starts no other token must be a number, and only where a value may stand.
        if ((c != '-' && !IsJsonDigit(c)) || state != kParseValue) return stop(USTK_JSON_PARSE_INVALID);
        char* next = nullptr;
        const int rc = ParseJsonNumber(p, end, &next);
        if (rc != 0) return stop(rc);
        store(p, static_cast<uint32_t>(next - p), USTK_JSON_VAL_NUMBER);
        p = next;
        value_done();
        break;
      }
    }
  }
  // Reached when the text ran out first, which includes an empty or blank text and one with
  // containers still open.
  if (!complete) return stop(USTK_JSON_PARSE_INCOMPLETE);
  while (p < end && IsJsonBlank(*p)) ++p;
  // Only white space is skipped after the value; a comment there is left to the caller even when
  // comments are allowed.
  return stop(static_cast<ssize_t>(count));
}

size_t ustk_json_val_len(const ustk_json_val* val) {
  if (val == nullptr) return 0;
  // The two extra values are the begin and the end, so adding the result to an index lands on
  // whatever follows the container.
  if (val->type == USTK_JSON_VAL_ARRAY_BEGIN || val->type == USTK_JSON_VAL_OBJECT_BEGIN) return val->len + 2;
  return 1;
}

// Compares the stored bytes as they are. A string that holds escapes therefore matches its plain
// text only after a parse with DECODE_IN_PLACE.
bool ustk_json_strequal(const ustk_json_val* val, const char* str) {
  if (val == nullptr || (val->type != USTK_JSON_VAL_STRING && val->type != USTK_JSON_VAL_NAME)) return false;
  const size_t len = strlen(str);
  return len == val->len && memcmp(val->start, str, len) == 0;
}

char* ustk_json_strdup(const ustk_json_val* val) {
  if (val == nullptr || (val->type != USTK_JSON_VAL_STRING && val->type != USTK_JSON_VAL_NAME)) return nullptr;
  // A copy with a zero byte inside would look shorter to code that relies on the terminator.
  if (memchr(val->start, '\0', val->len) != nullptr) return nullptr;
  char* copy = static_cast<char*>(malloc(val->len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, val->start, val->len);
  copy[val->len] = '\0';
  return copy;
}

namespace {

// Tests before multiplying, so the accumulator never wraps and is unchanged on overflow. With
// 1844674407370955161 in it, digit 5 still fits and gives UINT64_MAX, while digit 6 does not.
bool MulAddOverflows(uint64_t* acc, unsigned digit) {
  if (*acc > (UINT64_MAX - digit) / 10) return true;
  *acc = *acc * 10 + digit;
  return false;
}

// The integer a number value stands for, as a magnitude and a sign mark.
int JsonNumberToInteger(const ustk_json_val* val, uint64_t* magnitude, bool* negative) {
  // Relies on the parser having checked the syntax: the loop below takes every byte other than a
  // point, an exponent letter or a sign for a digit.
  if (val == nullptr || val->type != USTK_JSON_VAL_NUMBER || val->len == 0) return -EINVAL;
  const char* p = val->start;
  const char* const end = p + val->len;
  *negative = *p == '-';
  if (*negative) ++p;
  uint64_t significand = 0;
  uint64_t exponent = 0;
  uint64_t fraction_digits = 0;
  bool in_fraction = false;
  bool in_exponent = false;
  bool exponent_negative = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '.') {
      in_fraction = true;
    } else if (c == 'e' || c == 'E') {
      in_exponent = true;
    } else if (c == '-') {
      exponent_negative = true;
    } else if (c != '+') {
      const auto digit = static_cast<unsigned>(c - '0');
      if (MulAddOverflows(in_exponent ? &exponent : &significand, digit)) return -ERANGE;
      // Fraction digits join the significand, and their number is taken off the exponent later.
      // "1.50e1" becomes 150 with exponent 1 - 2 = -1, which is 15.
      if (in_fraction && !in_exponent) ++fraction_digits;
    }
  }
  constexpr uint64_t kMinExponentMagnitude = uint64_t{1} << 63;
  // A negative exponent may reach 2^63, the magnitude of INT64_MIN; a positive one must stay one
  // below.
  if (exponent > (exponent_negative ? kMinExponentMagnitude : kMinExponentMagnitude - 1)) return -ERANGE;
  // Fold the fraction into the exponent, as a magnitude below zero.
  int64_t e = exponent_negative ? static_cast<int64_t>(0 - exponent) : static_cast<int64_t>(exponent);
  // Tested ahead of the subtraction, which would otherwise overflow a signed integer.
  if (e < INT64_MIN + static_cast<int64_t>(fraction_digits)) return -ERANGE;
  e -= static_cast<int64_t>(fraction_digits);
  for (; e < 0; ++e) {
    // Dividing must leave no remainder: "1.5" is 15 with exponent -1 and is refused, as it is no
    // integer. The loop is short even for a huge negative exponent, since the significand runs out
    // of digits after at most 19 divisions.
    if (significand < 10 || significand % 10 != 0) return -ERANGE;
    significand /= 10;
  }
  // Stopping at zero keeps "0e999999999" from looping through its whole exponent; other values
  // soon meet the overflow test.
  for (; e > 0 && significand != 0; --e) {
    if (significand > UINT64_MAX / 10) return -ERANGE;
    significand *= 10;
  }
  *magnitude = significand;
  return 0;
}

int JsonNumberToUnsigned(const ustk_json_val* val, uint64_t max, uint64_t* out) {
  uint64_t magnitude = 0;
  bool negative = false;
  const int rc = JsonNumberToInteger(val, &magnitude, &negative);
  if (rc != 0) return rc;
  // The sign alone is enough to refuse, so "-0" is out of range for the unsigned types. `*out` is
  // written only on success.
  if (negative || magnitude > max) return -ERANGE;
  *out = magnitude;
  return 0;
}

}  // namespace

// Reads into a wide variable and narrows after the range check, so `*num` keeps its old value on
// an error.
int ustk_json_number_to_uint16(const ustk_json_val* val, uint16_t* num) {
  uint64_t v = 0;
  const int rc = JsonNumberToUnsigned(val, UINT16_MAX, &v);
  if (rc == 0) *num = static_cast<uint16_t>(v);
  return rc;
}

int ustk_json_number_to_uint32(const ustk_json_val* val, uint32_t* num) {
  uint64_t v = 0;
  const int rc = JsonNumberToUnsigned(val, UINT32_MAX, &v);
  if (rc == 0) *num = static_cast<uint32_t>(v);
  return rc;
}

int ustk_json_number_to_uint64(const ustk_json_val* val, uint64_t* num) {
  return JsonNumberToUnsigned(val, UINT64_MAX, num);
}

int ustk_json_number_to_int32(const ustk_json_val* val, int32_t* num) {
  uint64_t magnitude = 0;
  bool negative = false;
  const int rc = JsonNumberToInteger(val, &magnitude, &negative);
  if (rc != 0) return rc;
  // The negative side reaches one further: -2147483648 fits, 2147483648 does not. The negation
  // below is done in 64 bits because the first of these has no positive counterpart in int32_t.
  if (magnitude > (negative ? uint64_t{1} << 31 : uint64_t{INT32_MAX})) return -ERANGE;
  *num = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
  return 0;
}

// Goes through name and value pairs and hands each known member's value to its decoder, at the
// decoder's offset within `out`. An unknown or repeated member is passed over and remembered as a
// failure.
int ustk_json_decode_object(const ustk_json_val* values, const ustk_json_object_decoder* decoders, size_t num_decoders,
                            void* out) {
  if (values == nullptr || values->type != USTK_JSON_VAL_OBJECT_BEGIN) return -1;
  // At least one element is asked for, because calloc of zero bytes may return null and would then
  // look like a lack of memory.
  bool* seen = static_cast<bool*>(calloc(num_decoders == 0 ? 1 : num_decoders, sizeof(bool)));
  if (seen == nullptr) return -1;
  bool invalid = false;
  // `i` counts the values after the begin. In {"a":[1,2],"b":3} it is 0 for "a", then 0 + 1 + 4 =
  // 5 for "b", and 7 ends the loop because len is 7.
  for (size_t i = 0; i < values->len; i += 1 + ustk_json_val_len(&values[i + 2])) {
    const ustk_json_val* name = &values[i + 1];
    const ustk_json_val* value = &values[i + 2];
    size_t d = 0;
    while (d < num_decoders && !ustk_json_strequal(name, decoders[d].name)) ++d;
    if (d == num_decoders || seen[d]) {
      invalid = true;
      continue;
    }
    seen[d] = true;
    if (decoders[d].decode_func(value, static_cast<char*>(out) + decoders[d].offset) != 0) invalid = true;
  }
  for (size_t d = 0; d < num_decoders; ++d) {
    if (!decoders[d].optional && !seen[d]) invalid = true;
  }
  free(seen);
  return invalid ? -1 : 0;
}

// Decodes elements one after another, `stride` bytes apart. It stops at the first failure, and
// `*out_size` then tells how many elements were stored before it.
int ustk_json_decode_array(const ustk_json_val* values, ustk_json_decode_fn decode_func, void* out, size_t max_size,
                           size_t* out_size, size_t stride) {
  if (values == nullptr || values->type != USTK_JSON_VAL_ARRAY_BEGIN) return -1;
  *out_size = 0;
  for (size_t i = 0; i < values->len; i += ustk_json_val_len(&values[i + 1])) {
    // Checked only when another element exists, so an array of exactly `max_size` elements passes.
    if (*out_size == max_size) return -1;
    if (decode_func(&values[i + 1], static_cast<char*>(out) + *out_size * stride) != 0) return -1;
    ++*out_size;
  }
  return 0;
}

int ustk_json_decode_bool(const ustk_json_val* val, void* out) {
  if (val->type != USTK_JSON_VAL_TRUE && val->type != USTK_JSON_VAL_FALSE) return -1;
  *static_cast<bool*>(out) = val->type == USTK_JSON_VAL_TRUE;
  return 0;
}

// The numeric decoders pass on the negative errno code; the object and array decoders only test
// for a result other than 0.
int ustk_json_decode_uint16(const ustk_json_val* val, void* out) {
  return ustk_json_number_to_uint16(val, static_cast<uint16_t*>(out));
}

int ustk_json_decode_int32(const ustk_json_val* val, void* out) {
  return ustk_json_number_to_int32(val, static_cast<int32_t*>(out));
}

int ustk_json_decode_uint32(const ustk_json_val* val, void* out) {
  return ustk_json_number_to_uint32(val, static_cast<uint32_t*>(out));
}

int ustk_json_decode_uint64(const ustk_json_val* val, void* out) {
  return ustk_json_number_to_uint64(val, static_cast<uint64_t*>(out));
}

int ustk_json_decode_string(const ustk_json_val* val, void* out) {
  char** field = static_cast<char**>(out);
  // The field must hold null or a malloc'ed string on entry, so structures have to be zeroed
  // before decoding. After a failure it is null, and freeing it again does no harm.
  free(*field);
  *field = ustk_json_strdup(val);
  return *field == nullptr ? -1 : 0;
}

// No copy is made: the pointer is good only as long as the array of values, and the text that
// those values point into.
int ustk_json_decode_capture(const ustk_json_val* val, void* out) {
  *static_cast<const ustk_json_val**>(out) = val;
  return 0;
}

namespace {

// USTK_JSON_VAL_INVALID is 0, so a zero-filled slot after the parsed values also counts as an end.
bool IsJsonEnd(const ustk_json_val* v) {
  return v->type == USTK_JSON_VAL_ARRAY_END || v->type == USTK_JSON_VAL_OBJECT_END || v->type == USTK_JSON_VAL_INVALID;
}

ustk_json_val* FirstInContainer(ustk_json_val* container, uint32_t begin_type) {
  if (container == nullptr || container->type != begin_type) return nullptr;
  ustk_json_val* first = container + 1;
  if (first->len == 0 || IsJsonEnd(first)) return nullptr;
  return first;
}

}  // namespace

// The result is a member's name; its value stands directly after it, and ustk_json_next on the
// name steps over both.
ustk_json_val* ustk_json_object_first(ustk_json_val* object) {
  return FirstInContainer(object, USTK_JSON_VAL_OBJECT_BEGIN);
}

ustk_json_val* ustk_json_array_first(ustk_json_val* array) {
  return FirstInContainer(array, USTK_JSON_VAL_ARRAY_BEGIN);
}

// Finds the next sibling, passing over nested contents. After a scalar the result may be the
// container's end value, while after a name or a container an end becomes null, so a loop has to
// test for both.
ustk_json_val* ustk_json_next(ustk_json_val* val) {
  if (val == nullptr) return nullptr;
  switch (val->type) {
    case USTK_JSON_VAL_NULL:
    case USTK_JSON_VAL_TRUE:
    case USTK_JSON_VAL_FALSE:
    case USTK_JSON_VAL_NUMBER:
    case USTK_JSON_VAL_STRING:
      return val + 1;
    case USTK_JSON_VAL_NAME: {
      ustk_json_val* next = ustk_json_next(val + 1);
      return next == nullptr || IsJsonEnd(next) ? nullptr : next;
    }
    case USTK_JSON_VAL_ARRAY_BEGIN:
    case USTK_JSON_VAL_OBJECT_BEGIN: {
      const uint32_t begin = val->type;
      const uint32_t close = begin == USTK_JSON_VAL_ARRAY_BEGIN ? USTK_JSON_VAL_ARRAY_END : USTK_JSON_VAL_OBJECT_END;
      int depth = 1;
      ustk_json_val* p = val + 1;
      for (;; ++p) {
        if (p->type == USTK_JSON_VAL_INVALID) return nullptr;
        // Only containers of the same kind are counted; in parsed text the other kind closes
        // properly inside and cannot affect the match.
        if (p->type == begin) ++depth;
        if (p->type == close && --depth == 0) break;
      }
      ++p;
      return IsJsonEnd(p) ? nullptr : p;
    }
    default:
      return nullptr;
  }
}

// Looks at direct members only and goes on after a match, because a second one must turn the
// result into -EINVAL. On -EINVAL and -EDOM the outputs are not written; on -ENOENT they are set
// to null.
int ustk_json_find(ustk_json_val* object, const char* name, ustk_json_val** key, ustk_json_val** val,
                   uint32_t type_mask) {
  ustk_json_val* found_key = nullptr;
  ustk_json_val* found_val = nullptr;
  const bool container =
      object != nullptr && (object->type == USTK_JSON_VAL_ARRAY_BEGIN || object->type == USTK_JSON_VAL_OBJECT_BEGIN);
  if (container && object[1].len != 0) {
    for (ustk_json_val* cur = object + 1; cur != nullptr && !IsJsonEnd(cur); cur = ustk_json_next(cur)) {
      if (cur->type != USTK_JSON_VAL_NAME || !ustk_json_strequal(cur, name)) continue;
      // Comes before the type test, so a repeated name gives -EINVAL whatever type its second
      // value has.
      if (found_key != nullptr) return -EINVAL;
      // A mask of 0 accepts every type. The types are single bits, so a mask can join several of
      // them.
      if (type_mask != 0 && (cur[1].type & type_mask) == 0) return -EDOM;
      found_key = cur;
      found_val = cur + 1;
    }
  }
  if (key != nullptr) *key = found_key;
  if (val != nullptr) *val = found_val;
  return found_key != nullptr ? 0 : -ENOENT;
}

int ustk_json_find_string(ustk_json_val* object, const char* name, ustk_json_val** key, ustk_json_val** val) {
  return ustk_json_find(object, name, key, val, USTK_JSON_VAL_STRING);
}

int ustk_json_find_array(ustk_json_val* object, const char* name, ustk_json_val** key, ustk_json_val** val) {
  return ustk_json_find(object, name, key, val, USTK_JSON_VAL_ARRAY_BEGIN);
}

}  // namespace zelbo::tolm::network::ustk
