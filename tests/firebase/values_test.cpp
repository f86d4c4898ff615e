// Value kinds, field paths and the store's order of values.
#include <gtest/gtest.h>

#include <cmath>

#include "cloud/firestore.hpp"
#include "firebase/codec.hpp"

namespace zv::firebase {

// Readable failures.
void PrintTo(const Timestamp& t, std::ostream* os) { *os << t.rfc3339(); }

namespace {

TEST(Timestamp, ParsesAndPrintsRfc3339) {
  // The printed form is normalized: an offset is converted to UTC, so 14:23:10+01:00 prints as
  // 13:23:10Z, and trailing zeros of the fraction are dropped, so 500000000 nanoseconds print as
  // .5. Text without a zone, or with month 13, is refused.
  struct Case {
    const char* text;
    std::optional<Timestamp> expect;
    const char* printed;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", Timestamp(0, 0), "1970-01-01T00:00:00Z"},
      {"2026-12-21T13:23:10.5Z", Timestamp(1797859390, 500000000), "2026-12-21T13:23:10.5Z"},
      {"2026-12-21T13:23:10.123456789Z", Timestamp(1797859390, 123456789),
       "2026-12-21T13:23:10.123456789Z"},
      {"2026-12-21T14:23:10+01:00", Timestamp(1797859390, 0), "2026-12-21T13:23:10Z"},
      {"1969-12-31T23:59:59Z", Timestamp(-1, 0), "1969-12-31T23:59:59Z"},
      {"2026-12-21T13:23:10", std::nullopt, nullptr},
      {"2026-13-01T00:00:00Z", std::nullopt, nullptr},
      {"yesterday", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Timestamp::parse(c.text);
    EXPECT_EQ(got, c.expect);
    if (got && c.printed) {
      EXPECT_EQ(got->rfc3339(), c.printed);
    }
  }
  // Seconds round down and nanoseconds stay non-negative: -1 ms is -1 s plus 999 ms.
  EXPECT_EQ(Timestamp::from_epoch_ms(-1), Timestamp(-1, 999000000));
  EXPECT_EQ(Timestamp::from_epoch_ms(1797859390123).epoch_ms(), 1797859390123);
  auto rec = Timestamp(5, 7).to_record();
  EXPECT_EQ(Timestamp::from_record(rec), Timestamp(5, 7));
  // The 7 nanoseconds are less than a millisecond and are cut off.
  EXPECT_EQ(timestamp_ms(rec), 5000);
  // A number, a date string and a map with a seconds key are ordinary values; none of them is
  // taken for a timestamp.
  for (const Record& other : {Record(5000), Record("2026-12-21T13:23:10Z"), Record{{"seconds", 5}}})
    EXPECT_FALSE(timestamp_ms(other).has_value()) << core::dumps(other);
}

TEST(FieldPath, SplitsAndQuotes) {
  // The wire form quotes a segment only where needed: 3 starts with a digit and gets backquotes,
  // phase1 doesn't. Inside quotes a dot belongs to the name, and a backslash escapes a backquote.
  struct Case {
    const char* dotted;
    FieldPath path;
    const char* wire;
  };
  const Case cases[] = {
      {"status", {"status"}, "status"},
      {"workers.3", {"workers", "3"}, "workers.`3`"},
      {"links.phase1", {"links", "phase1"}, "links.phase1"},
      {"`a.b`.c", {"a.b", "c"}, "`a.b`.c"},
      {"m.`odd key`", {"m", "odd key"}, "m.`odd key`"},
      {"`back\\`tick`", {"back`tick"}, "`back\\`tick`"},
      {"_x9", {"_x9"}, "_x9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dotted);
    EXPECT_EQ(split_field_path(c.dotted), c.path);
    EXPECT_EQ(field_path_text(c.path), c.wire);
  }
  // Empty segments and an unclosed quote are errors; they are not skipped or repaired.
  for (const char* bad : {"", "a..b", ".a", "a.", "`open"})
    EXPECT_THROW(split_field_path(bad), std::invalid_argument) << bad;
}

TEST(Values, EncodeRefusesWhatCannotBeStored) {
  EXPECT_THROW(detail::encode_value(Record{{"x", {DELETE_FIELD}}}), std::invalid_argument);
  // 2^63 is one more than the largest signed 64-bit integer, whereas the unsigned 7 below fits and
  // is stored as a plain integer.
  EXPECT_THROW(detail::encode_value(Record(std::uint64_t{1} << 63)), std::invalid_argument);
  EXPECT_THROW(ArrayUnion(Record(1)), std::invalid_argument);
  auto v = detail::encode_value(Record(std::uint64_t{7}));
  EXPECT_EQ(v.integer_value(), 7);
  EXPECT_EQ(detail::decode_value(detail::encode_value(Record(-3))), Record(-3));
  EXPECT_TRUE(detail::decode_value(detail::encode_value(Record(3.0))).is_number_float());
}

// Kinds rank first and values second: null, booleans, numbers with NaN lowest, timestamps,
// strings, bytes, references, geo points, arrays, maps. A new row must go exactly at its place,
// since position gives the expected result.
TEST(Values, StoreOrder) {
  // Each value sorts before the next one.
  const Record ascending[] = {
      nullptr,
      false,
      true,
      std::nan(""),
      -1.5,
      1,
      1.5,
      2,
      Timestamp(1, 0).to_record(),
      Timestamp(1, 1).to_record(),
      "",
      "a",
      "b",
      Record::binary({0x00}),
      Record::binary({0x01}),
      reference_value("projects/p/databases/d/documents/a/b"),
      reference_value("projects/p/databases/d/documents/a/b/c/d"),
      GeoPoint{1, 2}.to_record(),
      Record::array(),
      {1, 2},
      {1, 3},
      Record::object(),
      Record{{"a", 1}},
      Record{{"b", 0}},
  };
  const std::size_t n = std::size(ascending);
  // Each pair is compared in both directions and each value with itself, so NaN must equal NaN
  // here.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      int c = detail::compare_values(ascending[i], ascending[j]);
      int want = i < j ? -1 : (i > j ? 1 : 0);
      // Only the sign of the result counts, so it is reduced to -1, 0 or 1.
      EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), want)
          << core::dumps(ascending[i]) << " vs " << core::dumps(ascending[j]);
    }
  // Equal values of different kinds can't be rows of the table, which demands strict order.
  EXPECT_EQ(detail::compare_values(Record(1), Record(1.0)), 0)
      << "integers and doubles compare by value";
}

}  // namespace
}  // namespace zv::firebase
