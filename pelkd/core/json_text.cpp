#include "pelkd/core/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include "pelkd/core/timestamps.hpp"

namespace pelkd {
namespace {

// Shortest round-trip digits of value in the given format, with ".0" added when
// the fixed form has no point; returns the end of the text in buffer.
char* shortest_chars(char* buffer, std::size_t size, double value, std::chars_format format) {
  char* end = std::to_chars(buffer, buffer + size, value, format).ptr;
  // The scientific form needs no point because its exponent already marks it as a double; a fixed
  // "30" would read back as an integer.
  if (format == std::chars_format::fixed && std::find(buffer, end, '.') == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

// Large enough for any fixed form of a double (309 digits) and its ".0".
constexpr std::size_t kDoubleChars = 340;

// Large enough for fixed_from_scientific's text: a sign, 17 digits, a point, up to
// 15 zeros and ".0".
constexpr std::size_t kFixedFromScientificChars = 40;

// The fixed form of a double whose shortest scientific digits are [first, last)
// ("-1.2345", the exponent cut off) and whose exponent lies in -4..15, written at
// out from those digits: the same text as the shortest fixed conversion, which
// would find the same digits again (below 1e16 the fixed form needs no digit the
// scientific one leaves out); returns the end.
char* fixed_from_scientific(char* out, const char* first, const char* last, int exponent) {
  if (*first == '-') *out++ = *first++;
  char digits[17];
  char* digits_end = digits;
  *digits_end++ = *first++;
  if (first != last) digits_end = std::copy(first + 1, last, digits_end);  // those after the point
  const auto count = static_cast<int>(digits_end - digits);
  if (exponent < 0) {
    out = std::copy_n("0.0000", 1 - exponent, out);
    return std::copy(digits, digits_end, out);
  }
  const int whole = exponent + 1;
  if (count <= whole) {
    out = std::copy(digits, digits_end, out);
    out = std::fill_n(out, whole - count, '0');
    return std::copy_n(".0", 2, out);
  }
  out = std::copy_n(digits, whole, out);
  *out++ = '.';
  return std::copy(digits + whole, digits_end, out);
}

// Expects a unit of at most 0xFFFF, which gives exactly four digits; append_string splits larger
// code points into two units first.
void append_hex_escape(std::string& out, unsigned unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
  out += buffer;
}

// Decodes one UTF-8 sequence at text[pos]; an invalid byte yields U+FFFD and a length of 1.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  // The number of continuation bytes the lead byte announces; 9 marks a byte that cannot start a
  // sequence, such as a stray continuation byte.
  std::size_t need = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 9;
  length = 1;
  if (need == 0) return lead;
  // The last byte needed sits at pos + need, so a sequence cut off by the end of the text is
  // refused before it is read. With length still 1, decoding resumes at the very next byte.
  if (need == 9 || pos + need >= text.size()) return U'\uFFFD';
  // Keeps the lead's payload bits: 5, 4 or 3 of them for 1, 2 or 3 continuation bytes. E2 82 AC
  // starts as 2, becomes 0x82 and ends as 0x20AC.
  char32_t code = lead & (0x3F >> need);
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return U'\uFFFD';
    code = (code << 6) | (next & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  // Refuses code points written in more bytes than they need (C0 80 would decode to 0), values
  // past the Unicode range and lone surrogates, none of which is valid UTF-8.
  if (code < kMinimum[need] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return U'\uFFFD';
  length = need + 1;
  return code;
}

// The inverse of decode_utf8, whose result is already a valid code point, so no range is checked
// here.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// What differs between the two output forms; the rest of the walk is common to both.
struct TextForm {
  bool ascii;             // escape everything outside printable ASCII
  bool sorted;            // members of every object in ascending name order
  std::string_view comma;
  std::string_view colon;
};

constexpr TextForm kReplyForm{true, true, ",", ":"};
constexpr TextForm kFileForm{false, false, ", ", ": "};

// Bytes from 0x80 up fail one of the two bounds whether char is signed or not, so multi-byte
// sequences reach the decoder. DEL (0x7F) fails too and is escaped in the ASCII form.
bool is_plain_ascii(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void append_string(std::string& out, std::string_view text, const TextForm& form) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of printable ASCII, nearly every text, are copied whole.
    std::size_t run = pos;
    while (run < text.size() && is_plain_ascii(text[run])) ++run;
    if (run > pos) {
      out.append(text, pos, run - pos);
      pos = run;
      continue;
    }
    // Only a quote, a backslash, a control character, DEL or a non-ASCII byte gets here. The
    // length is at least 1 even for invalid input, so the loop moves on; a bad byte comes out as
    // U+FFFD in either form.
    std::size_t length = 1;
    char32_t code = decode_utf8(text, pos, length);
    pos += length;
    switch (code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // JSON forbids raw control characters in strings, so they are escaped in the file form as
    // well.
    if (code < 0x20) {
      append_hex_escape(out, code);
    } else if (code < 0x7F || !form.ascii) {
      append_utf8(out, code);
    } else if (code < 0x10000) {
      append_hex_escape(out, code);
    } else {
      // Beyond 0xFFFF an escape takes a surrogate pair: U+1F600 leaves v = 0xF600, whose upper
      // bits give d83d and lower ten bits de00.
      char32_t v = code - 0x10000;
      append_hex_escape(out, 0xD800 + (v >> 10));
      append_hex_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

// Recurses once per nesting level, so the depth of the value bounds the stack used.
void append_value(std::string& out, const Json& value, const TextForm& form) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    // Kept apart from the signed case because values above the signed 64-bit maximum would turn
    // negative there.
    case Json::value_t::number_unsigned: {
      char buffer[24];
      out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>()).ptr);
      return;
    }
    case Json::value_t::number_float: append_reply_double(out, value.get<double>()); return;
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>(), form); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += form.comma;
        first = false;
        append_value(out, item, form);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // Holds views of the names and pointers to the values, so sorting moves no JSON; the value
      // must stay unchanged until the loop below ends.
      std::vector<std::pair<std::string_view, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
      if (form.sorted) {
        // Names compare byte by byte as unsigned values, which for UTF-8 is also code point order.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out += form.comma;
        first = false;
        append_string(out, name, form);
        out += form.colon;
        append_value(out, *member, form);
      }
      out += '}';
      return;
    }
    default: out += "null"; return;
  }
}

// The text of a value that is a whole number of units of 10^-Decimals, written
// from that number; false for any other value, from kLimit up and below 1e-4 (the
// exponent's range). Nearly every number of a reply or a log line is a number of
// thousandths (rounded to three decimals, or a setting), and most of the metrics'
// seconds and epochs are microseconds; the general path converts twice. Below
// kLimit two doubles lie less than one unit apart, so the units that give this
// double back are its shortest text (a decimal with fewer digits is also a number
// of units, and no other one rounds to it).
template <int Decimals, int kLimitPowerOfTwo>
bool append_whole_units(std::string& out, double value) {
  constexpr double kLimit = static_cast<double>(1LL << kLimitPowerOfTwo);
  constexpr long long kUnit = [] {
    long long unit = 1;
    for (int i = 0; i < Decimals; ++i) unit *= 10;
    return unit;
  }();
  if (!(value > -kLimit && value < kLimit) || std::abs(value) < 1e-4) return false;  // zero too: its sign
  const double scaled = std::nearbyint(value * static_cast<double>(kUnit));
  if (scaled / static_cast<double>(kUnit) != value) return false;
  long long units = static_cast<long long>(scaled);
  char buffer[32];
  char* end = buffer;
  if (units < 0) {
    *end++ = '-';
    units = -units;
  }
  end = std::to_chars(end, buffer + sizeof buffer, units / kUnit).ptr;
  *end++ = '.';
  long long fraction = units % kUnit;
  int digits = Decimals;
  for (; digits > 1 && fraction % 10 == 0; --digits) fraction /= 10;  // "0" stays
  end = write_zero_padded(end, static_cast<unsigned long long>(fraction), digits);
  out.append(buffer, end);
  return true;
}

}  // namespace

void append_double(std::string& out, double value) {
  if (append_whole_units<3, 42>(out, value)) return;
  if (append_whole_units<6, 32>(out, value)) return;
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buffer[kDoubleChars];
  char* end = shortest_chars(buffer, sizeof buffer, value, std::chars_format::scientific);
  char* exponent_mark = std::find(buffer, end, 'e');
  const char* exponent_text = exponent_mark + 1;
  if (*exponent_text == '+') ++exponent_text;
  int exponent = 0;
  std::from_chars(exponent_text, end, exponent);
  if (exponent >= -4 && exponent < 16) {
    char fixed[kFixedFromScientificChars];
    out.append(fixed, fixed_from_scientific(fixed, buffer, exponent_mark, exponent));
    return;
  }
  out.append(buffer, end);
}

// JSON has no NaN or infinity, so the names append_double gives them must not reach a reply.
void append_reply_double(std::string& out, double value) {
  if (std::isfinite(value)) {
    append_double(out, value);
  } else {
    out += "null";
  }
}

void append_integer(std::string& out, long long value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

char* write_zero_padded(char* out, unsigned long long value, int min_digits) {
  char digits[20];
  char* first = std::end(digits);
  for (; value >= 100; value /= 100) write_two_digits(first -= 2, static_cast<unsigned>(value % 100));
  if (value >= 10) {
    write_two_digits(first -= 2, static_cast<unsigned>(value));
  } else {
    *--first = static_cast<char>('0' + value);
  }
  const auto count = static_cast<int>(std::end(digits) - first);
  for (int i = count; i < min_digits; ++i) *out++ = '0';
  return std::copy(first, std::end(digits), out);
}

void append_reply_string(std::string& out, std::string_view text) {
  append_string(out, text, kReplyForm);
}

std::string format_double(double value) {
  std::string text;
  append_double(text, value);
  return text;
}

std::string format_double_plain(double value) {
  char buffer[kDoubleChars];
  return std::string(buffer, shortest_chars(buffer, sizeof buffer, value, std::chars_format::fixed));
}

double round3(double value) {
  // Below 2^42 the thousandths are decided from the product and its rounding error,
  // both exact (no text is written and read back, which every request did several
  // times): value * 1000 is exactly product + error, the integer nearest product is
  // the answer unless product lies exactly halfway, where error's sign decides;
  // dividing the integer by 1000 gives the double nearest its decimal, as reading
  // the decimal back does.
  constexpr double kLimit = 4398046511104.0;  // 2^42
  if (value > -kLimit && value < kLimit) {
    const double product = value * 1000.0;
    const double error = std::fma(value, 1000.0, -product);
    double thousandths = std::nearbyint(product);  // half-even, as for an exact tie
    const double beyond = product - thousandths;    // exact: the two lie within 0.5
    if (beyond == 0.5 && error > 0.0) thousandths += 1.0;
    if (beyond == -0.5 && error < 0.0) thousandths -= 1.0;
    return thousandths / 1000.0;
  }
  if (!std::isfinite(value)) return value;
  char buffer[512];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  double rounded = value;
  std::from_chars(buffer, written.ptr, rounded);
  return rounded;
}

Json round3_or_null(const std::optional<double>& value) { return value ? Json(round3(*value)) : Json(nullptr); }

std::optional<double> round3_if_present(const std::optional<double>& value) {
  return value ? std::optional<double>(round3(*value)) : std::nullopt;
}

void append_sorted_ascii(std::string& out, const Json& value) {
  append_value(out, value, kReplyForm);
}

std::string dump_sorted_ascii(const Json& value) {
  std::string out;
  out.reserve(512);
  append_sorted_ascii(out, value);
  return out;
}

ReplyObjectWriter::ReplyObjectWriter(std::string& out) : ReplyObjectWriter(out, true) {}

ReplyObjectWriter::ReplyObjectWriter(std::string& out, bool braces) : out_(out) {
  if (braces) out_ += '{';
}

void ReplyObjectWriter::close() { out_ += '}'; }

std::string& ReplyObjectWriter::member(std::string_view name) {
  // One append of the separator, the quoted name and the colon: a contract has
  // some twenty-five members written this way.
  char start[64];
  if (name.size() + 4 > sizeof start) {
    if (!first_) out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
  } else {
    char* end = start;
    if (!first_) *end++ = ',';
    *end++ = '"';
    end = std::copy(name.begin(), name.end(), end);
    *end++ = '"';
    *end++ = ':';
    out_.append(start, end);
  }
  first_ = false;
  value_begin_ = out_.size();
  return out_;
}

// Shares the comma flag with member(), so the two can be mixed; an empty text would leave a stray
// comma.
ReplyObjectWriter& ReplyObjectWriter::whole_member(std::string_view member_text) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += member_text;
  return *this;
}

ReplyObjectWriter& ReplyObjectWriter::text(std::string_view name, std::string_view value) {
  append_reply_string(member(name), value);
  return *this;
}

ReplyObjectWriter& ReplyObjectWriter::text_or_null(std::string_view name, const std::optional<std::string>& value) {
  return value ? text(name, std::string_view(*value)) : null(name);
}

ReplyObjectWriter& ReplyObjectWriter::text_or_null(std::string_view name, const std::optional<WallStamp>& value) {
  return value ? text(name, std::string_view(value->text())) : null(name);
}

ReplyObjectWriter& ReplyObjectWriter::number(std::string_view name, double value) {
  append_reply_double(member(name), value);
  return *this;
}

ReplyObjectWriter& ReplyObjectWriter::number_or_null(std::string_view name, const std::optional<double>& value) {
  return value ? number(name, *value) : null(name);
}

// The quotes are written by hand because a date-time text holds nothing to escape.
ReplyObjectWriter& ReplyObjectWriter::wall_time(std::string_view name, std::int64_t wall_us) {
  std::string& value = member(name);
  value += '"';
  append_iso_from_wall_us(value, wall_us, "+00:00");
  value += '"';
  return *this;
}

ReplyObjectWriter& ReplyObjectWriter::epoch_time_or_null(std::string_view name, const std::optional<double>& epoch) {
  if (!epoch) return null(name);
  std::string& value = member(name);
  value += '"';
  append_iso_from_epoch_saturated(value, *epoch);
  value += '"';
  return *this;
}

ReplyObjectWriter& ReplyObjectWriter::integer(std::string_view name, long long value) {
  append_integer(member(name), value);
  return *this;
}

ReplyObjectWriter& ReplyObjectWriter::boolean(std::string_view name, bool value) {
  member(name) += value ? "true" : "false";
  return *this;
}

ReplyObjectWriter& ReplyObjectWriter::null(std::string_view name) {
  member(name) += "null";
  return *this;
}

// The text goes in unchecked, so it must be one complete value whose own objects are already
// sorted.
ReplyObjectWriter& ReplyObjectWriter::raw(std::string_view name, std::string_view reply_text) {
  member(name) += reply_text;
  return *this;
}

std::string dump_file_form(const Json& value) {
  std::string out;
  out.reserve(512);
  append_value(out, value, kFileForm);
  return out;
}

}  // namespace pelkd
