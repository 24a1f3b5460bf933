// The request model: object headers, their objects and verdicts parsed from received bytes, ranges and
// control relay output blocks.
#include "app_fixture.h"

namespace {

// The headers of a request, one line each: "g.v q verdict end objects" and the objects' "index@offset+size".
std::string headers_of(const app_request& q) {
    std::string s;
    for (uint16_t i = 0; i < q.header_count; i++) {
        const app_header& h = q.headers[i];
        char line[64];
        snprintf(line, sizeof line, "%s%u.%u q%02X v%d end %u:", i ? " | " : "", h.group, h.variation,
                 h.qualifier, h.verdict, h.end);
        s += line;
        for (uint16_t j = 0; j < h.objects; j++) {
            const app_object& o = q.objects[h.first + j];
            snprintf(line, sizeof line, " %u@%u+%u", o.index, o.offset, o.size);
            s += line;
        }
    }
    return s;
}

struct header_case {
    const char* name;
    const char* bytes;
    uint8_t group, variation, qualifier;
    uint32_t start, stop, count;
    const char* model;  // headers_of the bytes parsed without values
};

const header_case kHeaders[] = {
    {"all_objects", "01 02 06", 1, 2, 0x06, 0, 0, 0, "1.2 q06 v0 end 3:"},
    {"start_stop_8", "1E 01 00 02 04", 30, 1, 0x00, 2, 4, 0, "30.1 q00 v0 end 5:"},
    {"start_stop_16", "1E 01 01 00 00 FF FF", 30, 1, 0x01, 0, 0xFFFF, 0, "30.1 q01 v0 end 7:"},
    {"start_stop_32", "14 01 02 01 00 00 80 FF FF FF FF", 20, 1, 0x02, 0x80000001, 0xFFFFFFFF, 0,
     "20.1 q02 v0 end 11:"},
    {"count_16_index_16", "0C 01 28 01 00 01 00", 12, 1, 0x28, 0, 0, 1, "12.1 q28 v0 end 7: 1@7+0"},
    {"count_8_index_8", "0C 01 17 01 01", 12, 1, 0x17, 0, 0, 1, "12.1 q17 v0 end 5: 1@5+0"},
    {"count_32_index_32", "0C 01 39 02 00 00 00 04 03 02 01 08 07 06 05", 12, 1, 0x39, 0, 0, 2,
     "12.1 q39 v0 end 15: 16909060@11+0 84281096@15+0"},
    {"count_8_no_prefix", "1E 01 07 03", 30, 1, 0x07, 0, 0, 3, "30.1 q07 v0 end 4:"},
    {"size_prefix_in_a_read", "01 01 67 01", 1, 1, 0x67, 0, 0, 1, "1.1 q67 v3 end 4:"},
    {"free_format_range", "29 02 5B 03", 41, 2, 0x5B, 0, 0, 0, "41.2 q5B v3 end 3: | 3.0 q00 v1 end 4:"},
    {"virtual_range", "01 01 03", 1, 1, 0x03, 0, 0, 0, "1.1 q03 v3 end 3:"},
    {"reserved_prefix", "01 01 77 09", 1, 1, 0x77, 0, 0, 9, "1.1 q77 v3 end 4:"},
};

class ParseHeader : public testing::TestWithParam<header_case> {};

TEST_P(ParseHeader, ReadsTheFieldsOfItsQualifier) {
    const header_case& k = GetParam();
    const app_request& q = parsed(k.bytes, false);
    ASSERT_GE(q.header_count, 1);
    const app_header& h = q.headers[0];
    EXPECT_EQ(h.group, k.group);
    EXPECT_EQ(h.variation, k.variation);
    EXPECT_EQ(h.qualifier, k.qualifier);
    EXPECT_EQ(h.start, k.start);
    EXPECT_EQ(h.stop, k.stop);
    EXPECT_EQ(h.count, k.count);
    EXPECT_EQ(headers_of(q), k.model);
}

// Every truncation ends the parse at a header marked as cut, with no object reaching past the bytes.
TEST_P(ParseHeader, MarksEveryTruncation) {
    std::vector<uint8_t> b = from_hex(GetParam().bytes);
    for (size_t n = 1; n < b.size(); n++) {
        const app_request& q = parsed(to_hex(b.data(), int32_t(n)), false);
        ASSERT_EQ(q.header_count, 1) << n << " bytes";
        const app_header& h = q.headers[0];
        if (h.verdict == APP_HEADER_UNKNOWN && n >= h.end) continue;  // taken alone: it had all it needs
        EXPECT_TRUE(h.verdict == APP_HEADER_TRUNCATED || h.verdict == APP_HEADER_SHORT) << n << " bytes";
        EXPECT_LE(h.end, n) << n << " bytes";
        for (uint16_t j = 0; j < h.objects; j++) EXPECT_LE(q.objects[h.first + j].offset, n) << n << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, ParseHeader, testing::ValuesIn(kHeaders), name_of());

struct model_case {
    const char* name;
    const char* bytes;
    bool with_data;
    const char* model;
};

#define CROB "03 01 00 00 00 00 00 00 00 00 00"
const model_case kModels[] = {
    {"consecutive_headers", "3C 02 06 1E 01 00 01 03 3C 01 06", false,
     "60.2 q06 v0 end 3: | 30.1 q00 v0 end 8: | 60.1 q06 v0 end 11:"},
    {"index_list_in_a_read", "01 02 17 03 00 02 03", false, "1.2 q17 v0 end 7: 0@5+0 2@6+0 3@7+0"},
    {"index_list_cut_short", "01 02 17 03 00 02", false, "1.2 q17 v2 end 6: 0@5+0 2@6+0"},
    {"header_cut_short_ends_the_parse", "3C 02 06 1E 01 00 01 3C 01 06", false,
     "60.2 q06 v0 end 3: | 30.1 q00 v0 end 8: | 1.6 q00 v1 end 10:"},
    {"crob_under_index", "0C 01 28 01 00 05 00 " CROB, true, "12.1 q28 v0 end 18: 5@7+11"},
    {"two_crobs_under_a_range", "0C 01 00 03 04 " CROB " " CROB, true, "12.1 q00 v0 end 27: 3@5+11 4@16+11"},
    {"crob_cut_short", "0C 01 17 02 00 " CROB " 01 03 01", true, "12.1 q17 v2 end 16: 0@5+11"},
    {"analog_output_blocks",
     "29 01 17 01 00 11 22 33 44 00 29 04 17 01 01 "
     "01 02 03 04 05 06 07 08 00",
     true, "41.1 q17 v0 end 10: 0@5+5 | 41.4 q17 v0 end 24: 1@15+9"},
    {"time_objects", "32 01 07 01 01 02 03 04 05 06 32 02 07 01 00 01 02 03 04 05 06 07 08 09", true,
     "50.1 q07 v0 end 10: 0@4+6 | 50.2 q07 v0 end 24: 0@14+10"},
    {"unknown_object_taken_alone", "32 05 07 01 32 01 07 01 01 02 03 04 05 06", true,
     "50.5 q07 v3 end 4: | 50.1 q07 v0 end 14: 0@8+6"},
    {"packed_bits", "50 01 00 07 07 00 0A 01 00 00 09 FF 03", true,
     "80.1 q00 v0 end 6: | 10.1 q00 v0 end 13:"},
    {"packed_bits_cut_short", "0A 01 00 00 10 FF", true, "10.1 q00 v2 end 5:"},
    {"indexed_output_values", "0A 02 17 02 00 81 01 01 0A 01 28 01 00 01 00 00", true,
     "10.2 q17 v0 end 8: 0@5+1 1@7+1 | 10.1 q28 v0 end 16: 1@15+1"},
    {"output_short_form_then_a_header", "0A 02 17 01 00 32 01 07 01 01 02 03 04 05 06", true,
     "10.2 q17 v0 end 5: 0@5+0 | 50.1 q07 v0 end 15: 0@9+6"},
    {"output_value_then_a_header", "0A 02 17 01 00 81 32 01 07 01 01 02 03 04 05 06", true,
     "10.2 q17 v0 end 6: 0@5+1 | 50.1 q07 v0 end 16: 0@10+6"},
    {"output_short_form_at_the_end", "0A 02 28 01 00 01 00", true, "10.2 q28 v0 end 7: 1@7+0"},
    {"size_prefixed_count", "28 01 47 02 02 AA BB 03 00", true, "40.1 q47 v2 end 7: 0@5+2"},
    {"count_of_2_32_cut_short", "0C 01 39 FF FF FF FF 00 00 00 00 " CROB, true,
     "12.1 q39 v2 end 22: 0@11+11"},
    {"range_0_to_ffffffff_in_a_write", "0A 01 02 00 00 00 00 FF FF FF FF 00", true, "10.1 q02 v2 end 11:"},
};

class ParseRequest : public testing::TestWithParam<model_case> {};

TEST_P(ParseRequest, RecordsHeadersAndObjects) {
    EXPECT_EQ(headers_of(parsed(GetParam().bytes, GetParam().with_data)), GetParam().model);
}

INSTANTIATE_TEST_SUITE_P(Requests, ParseRequest, testing::ValuesIn(kModels), name_of());

struct range_case {
    const char* name;
    uint8_t qualifier;
    uint32_t start, stop, count;
    uint32_t n;
    bool selects;
    uint32_t first, last;
};

const range_case kRanges[] = {
    {"stop_clamped", 0x00, 2, 9, 0, 4, true, 2, 3},
    {"start_at_n", 0x00, 4, 4, 0, 4, false, 0, 0},
    {"start_32_bit_max", 0x02, 0xFFFFFFFF, 0xFFFFFFFF, 0, 4, false, 0, 0},
    {"full_16_bit_range", 0x01, 0, 0xFFFF, 0, 4, true, 0, 3},
    {"stop_below_start", 0x00, 3, 1, 0, 4, true, 3, 1},
    {"all", 0x06, 0, 0, 0, 4, true, 0, 3},
    {"count_2", 0x07, 0, 0, 2, 4, true, 0, 1},
    {"count_9", 0x07, 0, 0, 9, 4, true, 0, 3},
    {"count_0", 0x07, 0, 0, 0, 4, false, 0, 0},
    {"count_16_bit_max", 0x08, 0, 0, 0xFFFF, 4, true, 0, 3},
    {"count_32_bit_max", 0x09, 0, 0, 0xFFFFFFFF, 4, true, 0, 3},
    {"index_prefix_ignored", 0x17, 0, 0, 1, 4, true, 0, 0},
    {"outputs_index_prefix_ignored", 0x28, 0, 0, 1, 2, true, 0, 0},
    {"virtual", 0x03, 0, 0, 1, 4, false, 0, 0},
    {"undefined_0A", 0x0A, 0, 0, 1, 4, false, 0, 0},
    {"undefined_0F", 0x0F, 0, 0, 1, 4, false, 0, 0},
};

class Range : public testing::TestWithParam<range_case> {};

TEST_P(Range, SelectsPointsOfTheType) {
    const range_case& k = GetParam();
    app_header h{};
    h.group = 1;
    h.variation = 2;
    h.qualifier = k.qualifier;
    h.start = k.start;
    h.stop = k.stop;
    h.count = k.count;
    uint32_t first = 0, last = 0;
    ASSERT_EQ(app_range(h, k.n, &first, &last), k.selects);
    if (!k.selects) return;
    EXPECT_EQ(first, k.first);
    EXPECT_EQ(last, k.last);
}

INSTANTIATE_TEST_SUITE_P(Ranges, Range, testing::ValuesIn(kRanges), name_of());

TEST(Crob, ReadsItsElevenBytes) {
    const app_request& q = parsed("0C 01 17 01 00 03 01 E8 03 00 00 D0 07 00 00 00", true);
    ASSERT_EQ(q.object_count, 1);
    crob k = app_crob(q, q.objects[0]);
    EXPECT_EQ(k.control_code, 0x03);
    EXPECT_EQ(k.count, 1);
    EXPECT_EQ(k.on_time, 1000u);
    EXPECT_EQ(k.off_time, 2000u);
    EXPECT_EQ(k.status, 0);
}

}  // namespace
