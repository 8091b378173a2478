#include <gtest/gtest.h>

#include "platform/parquet/encoding.hpp"

using namespace vostrel_core;
using namespace std::string_view_literals;

// Level sections of a maximum level 0: zero-width runs that only count.
TEST(ParquetEncoding, ZeroLevelsTable) {
    struct Case {
        std::string_view bytes;
        std::size_t count;
        bool ok;
    } cases[] = {
        {""sv, 0, true},
        {"\x88\x01"sv, 68, true},                             // one RLE run of 68
        {"\x88\x01"sv, 5, true},                              // a run may cover more than the page
        {"\x03"sv, 5, true},                                  // a bit-packed group of eight, no bytes
        {"\x02\x03\x0a"sv, 14, true},                         // RLE 1, bit-packed 8, RLE 5
        {"\xff\xff\xff\xff\xff\xff\xff\xff\x7f"sv, 3, true},  // a huge bit-packed run
        {"\x88\x01"sv, 69, false},                            // the runs end early
        {"\x88"sv, 1, false},                                 // a cut run header
        {"\x00"sv, 1, false},                                 // an empty RLE run
        {"\x01"sv, 1, false},                                 // an empty bit-packed run
        {"\x88\x01\x00"sv, 68, false},                        // a run at width 1 leaves its value byte
        {"\x03\x01"sv, 8, false},                             // a level 1 packed at width 1
        {"\x02"sv, 0, false},                                 // levels on a page without values
    };
    for (const auto& c : cases)
        EXPECT_EQ(parquet::check_zero_levels(c.bytes, c.count).ok(), c.ok)
            << ::testing::PrintToString(std::string(c.bytes)) << " " << c.count;
}
