#include "pelkd/core/json_text.hpp"

#include <gtest/gtest.h>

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
                                         {1e-05, "1e-05"},
                                         {0.0001, "0.0001"},
                                         {1000000000000000.0, "1000000000000000.0"},
                                         {1e16, "1e+16"},
                                         {0.0, "0.0"},
                                         {-0.3, "-0.3"},
                                         {1741944399.875, "1741944399.875"},
                                         {0.1 + 0.2, "0.30000000000000004"}}) {
    EXPECT_EQ(format_double(c.value), c.text) << c.text;
  }
}

TEST(Round3, ExactBinaryValueHalfEven) {
  struct Case {
    double value;
    double rounded;
  };
  for (const Case& c : std::vector<Case>{{182.76422222222223, 182.764},
                                         {30000.4567, 30000.457},
                                         {0.0625, 0.062},
                                         {0.0005, 0.001},
                                         {1.0005, 1.0},
                                         {2.0005, 2.001},
                                         {-0.3, -0.3}}) {
    EXPECT_EQ(round3(c.value), c.rounded) << c.value;
  }
}

}  // namespace
}  // namespace pelkd
