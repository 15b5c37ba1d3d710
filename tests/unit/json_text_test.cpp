/*
 * Pins down the text that numbers and JSON documents are turned into, and the rounding and
 * emptiness rules beside it. format_double is held to fixed tables and to std::to_chars over
 * thousands of generated values, and round3 to a standard library text read back as a number. The
 * two meet where a rounded value is printed and its decimals are counted. The dump tests then
 * compare whole strings from the sorted ASCII form and the insertion-ordered file form, so a
 * changed space, escape or member order fails them. The random generators have fixed seeds, so a
 * failing value comes up again on the next run.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelkd/core/json.hpp"
#include "pelkd/core/json_text.hpp"

namespace pelkd {
namespace {

TEST(FormatDouble, ShortestRoundTripWithPointOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{30.0, "30.0"},
                                         {12.5, "12.5"},
                                         {182.417, "182.417"},
                                         {5e-06, "5e-06"},
                                         {-5e-06, "-5e-06"},
                                         {1e-05, "1e-05"},
                                         {9.999e-05, "9.999e-05"},
                                         {0.0001, "0.0001"},
                                         {0.001, "0.001"},
                                         {9999999999999998.0, "9999999999999998.0"},
                                         {1000000000000000.0, "1000000000000000.0"},
                                         {1e16, "1e+16"},
                                         {1.5e16, "1.5e+16"},
                                         {123456789012345680.0, "1.2345678901234568e+17"},
                                         {1e22, "1e+22"},
                                         {1.7976931348623157e308, "1.7976931348623157e+308"},
                                         {5e-324, "5e-324"},
                                         {0.0, "0.0"},
                                         {-0.0, "-0.0"},
                                         {-0.3, "-0.3"},
                                         {1741944399.875, "1741944399.875"},
                                         {0.1 + 0.2, "0.30000000000000004"}}) {
    // Comparing texts also tells -0.0 from 0.0, which compare equal as doubles.
    EXPECT_EQ(format_double(c.value), c.text) << c.text;
  }
}

// Numbers of thousandths and of millionths take a shorter way to their text; it must
// be the same text the shortest round-trip conversion gives, at and around the edges
// of that way.
TEST(FormatDouble, ThousandthsGiveTheShortestRoundTripText) {
  // to_chars without a precision gives the fewest digits that read back to the same double. It
  // writes whole numbers without a point, so 259200 comes out as "259200" and needs ".0" added to
  // match format_double.
  auto shortest_fixed = [](double value) {
    char buffer[64];
    std::string text(buffer, std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr);
    return text.find('.') == std::string::npos ? text + ".0" : text;
  };
  std::mt19937_64 random(20261216);
  // The large values sit on both sides of 2^42 = 4398046511104 and 2^32 = 4294967296, the same
  // limits that bound the random thousandths and millionths below.
  std::vector<double> values = {0.001, -0.001, 0.01, 0.999, 1.0, 49.376, 259200.0, 4398046511103.999,
                                4398046511104.0, -4398046511103.999, 4398046511103.9995, 0.0015, 1e-3 + 1e-19,
                                1798918893.168182, 4294967295.999999, 4294967296.000001, -4294967295.999999,
                                0.0001, 0.000101, 0.000099, 0.003616, 1e-6 + 1e-19};
  for (int i = 0; i < 20000; ++i) {
    // The bound is 2^42 * 1000, which is under 2^53, so the count converts to double exactly and
    // the division yields the double nearest to that decimal. The random right shift spreads the
    // values over many magnitudes; without it nearly all would lie close to the upper limit.
    long long thousandths = static_cast<long long>(random() % 4398046511104000ULL) >> (random() % 42);
    values.push_back((random() % 2 ? 1.0 : -1.0) * static_cast<double>(thousandths) / 1000.0);
    values.push_back(std::nextafter(values.back(), 0.0));  // a neighbour: no number of thousandths
    long long millionths = static_cast<long long>(random() % 4294967296000000ULL) >> (random() % 42);
    values.push_back((random() % 2 ? 1.0 : -1.0) * static_cast<double>(millionths) / 1e6);
    values.push_back(std::nextafter(values.back(), 0.0));
    // Dropping 11 of 64 bits leaves 53, as many as a double holds, and dividing by 2^53 gives a
    // fraction in [0, 1).
    values.push_back(static_cast<double>(random() >> 11) / 9007199254740992.0 * 1e4);  // anything
  }
  for (double value : values) {
    // The reference writes plain digits at every magnitude, while format_double turns to an
    // exponent here, so the texts would rightly differ. Zeros, which the shift can produce, are
    // left to the table test.
    if (value == 0.0 || std::abs(value) < 1e-4 || std::abs(value) >= 1e16) continue;  // the exponent's ranges
    // Neighbouring doubles look alike in the stream's default six digits; hexfloat shows the exact
    // value that failed.
    ASSERT_EQ(format_double(value), shortest_fixed(value)) << std::hexfloat << value;
  }
}

// The plain text of a number that is no number of thousandths is written from its
// shortest scientific digits; it must be what the shortest fixed conversion gives,
// over every exponent that form is used for and at its edges.
TEST(FormatDouble, PlainTextFromScientificDigitsIsTheShortestFixedText) {
  auto shortest_fixed = [](double value) {
    char buffer[64];
    std::string text(buffer, std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr);
    return text.find('.') == std::string::npos ? text + ".0" : text;
  };
  // From 2^53 = 9007199254740992 upwards doubles are two apart, so these whole numbers use up the
  // full precision and still need ".0" after them.
  std::vector<double> values = {1e-4, 0.00010000000000000002, 9.999999999999999e15, 9007199254740992.0,
                                9007199254740994.0, 9007199254740993.0 * 1.0000000000000002, 4503599627370497.5,
                                1798918893.168182, 0.003616, 0.182417, 123456.7890123, 1e15 + 0.5, 0.1 + 0.2};
  std::mt19937_64 random(20270102);
  for (int i = 0; i < 40000; ++i) {
    double fraction = static_cast<double>(random() >> 11) / 9007199254740992.0;  // [0, 1), all 53 bits
    double value = (1.0 + fraction) * std::ldexp(1.0, static_cast<int>(random() % 67) - 14);  // 2^-14 to 2^53
    values.push_back(random() % 2 ? value : -value);
    // The double just below a power of ten has a long run of nines: under 1.0 it is
    // 0.9999999999999999. Its decimal exponent is one lower than the power's, which tests where
    // the point is placed.
    values.push_back(std::nextafter(std::pow(10.0, static_cast<int>(random() % 20) - 4), 0.0));
  }
  for (double value : values) {
    if (std::abs(value) < 1e-4 || std::abs(value) >= 1e16) continue;  // the exponent's ranges
    ASSERT_EQ(format_double(value), shortest_fixed(value)) << std::hexfloat << value;
  }
}

// Ties are judged on the stored binary value, not on the decimal in the source. 0.0625 is exactly
// 62.5 thousandths and goes to the even 62. 0.0005 is stored slightly high and must give 0.001,
// although 0.0005 * 1000 rounds to exactly 0.5, which half-even would take down to 0.
TEST(Round3, ExactBinaryValueHalfEven) {
  struct Case {
    double value;
    double rounded;
  };
  for (const Case& c : std::vector<Case>{{182.76422222222223, 182.764},
                                         {30000.4567, 30000.457},
                                         {0.0625, 0.062},    // exact tie, down to even
                                         {0.1875, 0.188},    // exact tie, up to even
                                         {0.3125, 0.312},
                                         {-0.0625, -0.062},
                                         {0.0005, 0.001},    // stored a little above the tie
                                         {1.0005, 1.0},      // stored a little below the tie
                                         {2.0005, 2.001},
                                         {2.675, 2.675},
                                         {1234.5675, 1234.568},
                                         {-0.3, -0.3},
                                         {0.0, 0.0}}) {
    EXPECT_EQ(round3(c.value), c.rounded) << c.value;
  }
}

// round3 decides most values without writing a text; the text written by the
// standard library and read back is the reference it must match bit for bit.
TEST(Round3, MatchesTheStandardLibrarysFixedTextReadBack) {
  auto by_text = [](double value) {
    char buffer[512];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    double rounded = value;
    std::from_chars(buffer, written.ptr, rounded);
    return rounded;
  };
  std::vector<double> values = {0.0, -0.0, 1e-310, -0.0004, -0.0005, 0.0625, 0.1875, 4398046511103.9995,
                                4398046511104.0, -4398046511104.0, 1e15 + 0.5, 9007199254740993.0};
  // This is the POSIX random(), which returns at most 31 bits, not a local generator as in the
  // FormatDouble tests.
  srandom(7);
  for (int i = 0; i < 20000; ++i) {
    // Exact ties (every odd number of sixteenths is k + 0.5 thousandths), their
    // neighbours, the doubles nearest a decimal tie (just above or below it, so the
    // product itself rounds to the tie), and anything.
    const double sign = i % 2 ? 1.0 : -1.0;
    // The numerator stays below 2^32 and 16 is a power of two, so the quotient is exact and a true
    // tie: 3/16 = 0.1875 is 187.5 thousandths.
    double tie = (2.0 * static_cast<double>(random() % (1L << (i % 36))) + 1.0) / 16.0 * sign;
    values.push_back(tie);
    values.push_back(std::nextafter(tie, 1e300));
    values.push_back(std::nextafter(tie, -1e300));
    // An odd number of two-thousandths is half a thousandth off the grid: 1/2000 = 0.0005. Most
    // such decimals have no exact double, so the stored value falls to one side of the tie.
    values.push_back((2.0 * static_cast<double>(random() % (1L << (i % 40))) + 1.0) / 2000.0 * sign);
    values.push_back(std::ldexp(static_cast<double>(random()), static_cast<int>(random() % 80) - 60));
  }
  for (double value : values) {
    double expected = by_text(value);
    // The equality below can't see the sign of zero. -0.0004 is written as "-0.000" and reads back
    // as -0.0, so round3 must keep the minus.
    ASSERT_EQ(std::signbit(round3(value)), std::signbit(expected)) << std::hexfloat << value;
    ASSERT_EQ(round3(value), expected) << std::hexfloat << value;
  }
}

TEST(Round3, ResultPrintsWithAtMostThreeDecimals) {
  for (double value : {182.76422222222223, 0.1 + 0.2, 1741944399.87549, 5000.0004999}) {
    std::string text = format_double(round3(value));
    // Counts the characters after the point: "182.764" has 7 with the point at index 3, giving 7 -
    // 3 - 1 = 3.
    EXPECT_LE(text.size() - text.find('.') - 1, 3u) << text;
  }
}

TEST(DumpSortedAscii, SortsMembersOfEveryObjectAndKeepsArrayOrder) {
  Json doc = Json::parse(R"({"b": 1, "a": {"d": [3, {"z": 1, "y": 2}, 1], "c": null}, "Z": [], "_x": {}})");
  EXPECT_EQ(dump_sorted_ascii(doc), R"({"Z":[],"_x":{},"a":{"c":null,"d":[3,{"y":2,"z":1},1]},"b":1})");
}

// Sorting goes by the raw name, not its escaped text: an escape starts with a backslash (92),
// which would put the accented name between "Z" (90) and "_x" (95) instead of last. "a_b" precedes
// "ab" because the underscore is below "b" (98).
TEST(DumpSortedAscii, OrdersNamesByCharacterCode) {
  Json doc = Json::object();
  for (const char* name : {"z", "\xc3\xa9", "_x", "Z", "a_b", "ab", "A"}) doc[name] = 0;
  EXPECT_EQ(dump_sorted_ascii(doc), R"({"A":0,"Z":0,"_x":0,"a_b":0,"ab":0,"z":0,"\u00e9":0})");
}

// Characters beyond U+FFFF are split in two: U+1F600 less 0x10000 is 0xF600, whose upper ten bits
// 0x3D give d83d and lower ten bits 0x200 give de00.
TEST(DumpSortedAscii, EscapesEverythingOutsidePrintableAscii) {
  struct Case {
    const char* name;
    // A std::string with an explicit length keeps the zero byte of the control character case; a
    // plain C string would end before it.
    std::string text;
    std::string written;  // inside the quotes
  };
  for (const Case& c : std::vector<Case>{
           {"accented letter", "caf\xc3\xa9", R"(caf\u00e9)"},
           {"capital accented letter, lower-case hex", "\xc3\x89t\xc3\xa9", R"(\u00c9t\u00e9)"},
           {"three-byte character", "\xe2\x82\xac", R"(\u20ac)"},
           {"beyond U+FFFF as surrogate pair", "\xf0\x9f\x98\x80", R"(\ud83d\ude00)"},
           {"first character beyond U+FFFF", "\xf0\x90\x80\x80", R"(\ud800\udc00)"},
           {"line feed", "a\nb", R"(a\nb)"},
           {"short escapes", "\b\f\r\t", R"(\b\f\r\t)"},
           {"other control characters", std::string("\x01\x1f\0", 3), R"(\u0001\u001f\u0000)"},
           {"delete", "\x7f", R"(\u007f)"},
           {"solidus stays", "a/b", "a/b"},
           {"quotation mark and backslash", R"(say "x" \ y)", R"(say \"x\" \\ y)"},
           {"printable ascii unchanged", " ~!az09{}", " ~!az09{}"}}) {
    EXPECT_EQ(dump_sorted_ascii(Json(c.text)), '"' + c.written + '"') << c.name;
  }
  EXPECT_EQ(dump_sorted_ascii(Json::object({{"\xc3\xa9t\xc3\xa9", "x"}})), R"({"\u00e9t\u00e9":"x"})")
      << "member names are escaped too";
}

// 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer and not exact as a
// double, so it shows that unsigned values keep their own path.
TEST(DumpSortedAscii, IntegersStayIntegersAndFloatsCarryAPoint) {
  Json doc = Json::array({30, 30.0, -7, 12.5, 5e-06, 1e16, 18446744073709551615ull, true, false, nullptr});
  EXPECT_EQ(dump_sorted_ascii(doc), "[30,30.0,-7,12.5,5e-06,1e+16,18446744073709551615,true,false,null]");
}

// Names are added out of alphabetical order on purpose, so sorting would show. Empty objects and
// arrays take no inner space.
TEST(DumpFileForm, InsertionOrderWithSpacedSeparators) {
  Json doc = Json::object();
  doc["z"] = 1;
  doc["a"] = Json::object({{"y", 2.0}, {"b", Json::array({1, "two", nullptr})}});
  doc["m"] = Json::object();
  doc["e"] = Json::array();
  EXPECT_EQ(dump_file_form(doc), R"({"z": 1, "a": {"y": 2.0, "b": [1, "two", null]}, "m": {}, "e": []})");
}

// Quotation marks and backslashes are escaped too, as JSON requires, while the delete character
// stays raw here, unlike in the sorted ASCII form.
TEST(DumpFileForm, WritesNonAsciiRawAndEscapesOnlyControls) {
  Json doc = Json::object({{"n\xc3\xa4me", "caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f"}, {"s", "a\nb\t\"q\"\\/\x01"}});
  EXPECT_EQ(dump_file_form(doc),
            "{\"n\xc3\xa4me\": \"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\", \"s\": \"a\\nb\\t\\\"q\\\"\\\\/\\u0001\"}");
}

TEST(DumpFileForm, NoFinalLineFeedAndReadsBack) {
  Json doc = Json::object({{"schema", "pelkd_v2_test"}, {"t", 1741944399.875}, {"n", 3}});
  std::string text = dump_file_form(doc);
  // Stops the test on an empty text, since back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(Json::parse(text), doc);
}

// The type and emptiness decide, not what a text or container holds: "0", "false" and a list
// holding 0 all count as given.
TEST(IsFalsy, EmptyOrZeroValuesCountAsNotGiven) {
  struct Case {
    const char* name;
    Json value;
    bool falsy;
  };
  for (const Case& c : std::vector<Case>{{"null", nullptr, true},
                                         {"false", false, true},
                                         {"integer zero", 0, true},
                                         {"float zero", 0.0, true},
                                         {"empty text", "", true},
                                         {"empty list", Json::array(), true},
                                         {"empty object", Json::object(), true},
                                         {"true", true, false},
                                         {"negative integer", -1, false},
                                         {"small float", 5e-06, false},
                                         {"text zero", "0", false},
                                         {"text false", "false", false},
                                         {"blank text", " ", false},
                                         {"list of zero", Json::array({0}), false},
                                         {"object with member", Json::object({{"a", 0}}), false}}) {
    EXPECT_EQ(is_falsy(c.value), c.falsy) << c.name;
  }
}

}  // namespace
}  // namespace pelkd
