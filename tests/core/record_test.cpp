#include <gtest/gtest.h>

#include <limits>

#include "core/record.hpp"

using zv::Record;
using zv::core::dumps;
using zv::core::dumps_indented;
using zv::core::float_text;

TEST(Record, FloatTextLikePython) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1800.0, "1800.0"},  {0.1, "0.1"},
      {-2.5, "-2.5"},      {1e-5, "1e-05"},
      {0.0001, "0.0001"},  {1e16, "1e+16"},
      {1.5e16, "1.5e+16"}, {123456789012345.0, "123456789012345.0"},
      {0.0, "0.0"},        {1.0 / 3, "0.3333333333333333"},
      {2e-7, "2e-07"},     {std::numeric_limits<double>::infinity(), "Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.v), c.want) << c.v;
}

TEST(Record, OneLineFormKeepsOrderAndEscapesLikeJsonDumps) {
  Record r;
  r["worker"] = 2;
  r["pid"] = 4242;
  r["at"] = 1800.0;
  r["topic"] = "Café \"quotes\"\n";
  r["emoji"] = "\xF0\x9F\x98\x80";
  r["list"] = Record::array({1, true, nullptr});
  r["empty"] = Record::object();
  EXPECT_EQ(
      dumps(r),
      "{\"worker\": 2, \"pid\": 4242, \"at\": 1800.0, \"topic\": \"Caf\\u00e9 \\\"quotes\\\"\\n\", "
      "\"emoji\": \"\\ud83d\\ude00\", \"list\": [1, true, null], \"empty\": {}}");
}

TEST(Record, IndentedFormLikeJsonDumpsIndent2) {
  Record r;
  r["a"] = Record::array({1, 2});
  r["b"] = Record::object();
  r["c"] = Record{{"d", "x"}};
  EXPECT_EQ(
      dumps_indented(r),
      "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": {\n    \"d\": \"x\"\n  }\n}");
}

TEST(Record, ControlCharactersAndBrokenUtf8) {
  EXPECT_EQ(dumps(Record("\x01\t")), "\"\\u0001\\t\"");
  EXPECT_EQ(dumps(Record(std::string("a\xFF"
                                     "b"))),
            "\"a\\ufffdb\"");
  EXPECT_EQ(zv::core::dumps_compact(Record{{"k", "é"}}), "{\"k\":\"é\"}");
}

TEST(Record, ParseReportsBadText) {
  EXPECT_FALSE(zv::core::parse_record("{nope"));
  auto r = zv::core::parse_record(R"({"z": 1, "a": 2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->begin().key(), "z");
  EXPECT_TRUE((*r)["z"].is_number_integer());
}

TEST(Record, TruthOfStoredValues) {
  using zv::core::truthy;
  struct Case {
    Record value;
    bool truth;
  } cases[] = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {-3, true},
      {0u, false},
      {7u, true},
      {0.0, false},
      {-0.0, false},
      {0.5, true},
      {"", false},
      {" ", true},
      {"0", true},
      {Record::array(), false},
      {Record::array({0}), true},
      {Record::object(), false},
      {Record{{"k", nullptr}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.truth) << c.value.dump();
  const Record obj = {{"on", 1}, {"off", ""}};
  EXPECT_TRUE(truthy(obj, "on"));
  EXPECT_FALSE(truthy(obj, "off"));
  EXPECT_FALSE(truthy(obj, "missing"));
  EXPECT_FALSE(truthy(Record::array({1}), "on"));
}
