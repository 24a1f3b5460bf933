// The device profile (docs/device-profile.md) walked against the real daemon: the checked tables are
// parsed from the document, and every row is sent as a request and its reply compared with the row, so
// that the document and the code cannot drift apart.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using namespace master;
using namespace stacktest;
using simtest::router;

using row = std::vector<std::string>;

// The rows of the table whose header row starts with the cell `first`, cells trimmed and without
// backticks; the header row and the separator are left out.
std::vector<row> table(const std::string& first) {
    // If the document can't be opened, getline fails at once and the result is empty. The function
    // reports nothing itself, so the tests check a minimum row count or code coverage to keep an
    // empty table from passing.
    std::ifstream f(QELVAR_PROFILE_PATH);
    std::vector<row> rows;
    bool in = false;
    for (std::string line; std::getline(f, line);) {
        // A table line must have its pipe in the first column. The first other line after the
        // wanted header ends the search, so a later table with the same first cell is not read.
        if (line.empty() || line[0] != '|') {
            if (in) break;
            continue;
        }
        row cells;
        // The leading pipe is dropped and the closing one ends the last cell, so "| a | b |" gives
        // two cells. A space after the closing pipe would add an empty third cell and break the
        // column counts the tests assert.
        std::stringstream s(line.substr(1));
        for (std::string c; std::getline(s, c, '|');) {
            std::erase(c, '`');
            size_t a = c.find_first_not_of(' '), b = c.find_last_not_of(' ');
            cells.push_back(a == std::string::npos ? "" : c.substr(a, b - a + 1));
        }
        // Until the header matches, rows of other tables are parsed and dropped here. The matching
        // header row is dropped too, since it only switches `in` on.
        if (!in) {
            in = !cells.empty() && cells[0] == first;
            continue;
        }
        if (cells[0].rfind("---", 0) != 0) rows.push_back(cells);
    }
    return rows;
}

// Splits a comma-separated cell; stoi skips the space after each comma. In base 16 the cell "07,
// 28" gives 0x07 and 0x28. Text that is not a number throws, which fails the running test.
std::vector<int> numbers(const std::string& cell, int base) {
    std::vector<int> v;
    std::stringstream s(cell);
    for (std::string n; std::getline(s, n, ',');) v.push_back(std::stoi(n, nullptr, base));
    return v;
}

// "7..19" or "5".
std::vector<int> code_range(const std::string& cell) {
    size_t dots = cell.find("..");
    // stoi stops at the first character that is not a digit, so "7..19" gives 7 for the low end
    // and the text after the dots gives 19. Both ends are included, 13 codes in all.
    int lo = std::stoi(cell), hi = dots == std::string::npos ? lo : std::stoi(cell.substr(dots + 2));
    std::vector<int> v;
    for (int c = lo; c <= hi; ++c) v.push_back(c);
    return v;
}

// The error bits of an IIN cell: "-", "2.0", "2.1", "2.2".
uint16_t iin_bits(const std::string& cell) {
    if (cell == "-") return 0;
    // The second IIN byte sits in the high half of the 16-bit value. For "2.1" the text after the
    // dot is 1, so the result is 1 << 9, or 0x0200.
    return uint16_t(1u << (8 + std::stoi(cell.substr(2))));
}
// Replies are masked with these bits before comparison, because the remaining IIN bits report
// state such as waiting events, which changes during a walk and is not part of a row.
constexpr uint16_t kErrorBits = iin::NO_FUNC_CODE_SUPPORT | iin::OBJECT_UNKNOWN | iin::PARAMETER_ERROR;

struct header_id {
    int group, variation, qualifier;
    bool operator==(const header_id&) const = default;
};
// Header lists are compared in this form so that a failed expectation prints both sides readably.
// An empty list becomes "none", which also makes a cell without tokens equal to a reply without
// objects.
std::string text(const std::vector<header_id>& v) {
    std::string s;
    for (const header_id& h : v) {
        char b[32];
        snprintf(b, sizeof b, "%sg%dv%d q%02X", s.empty() ? "" : ", ", h.group, h.variation, h.qualifier);
        s += b;
    }
    return s.empty() ? "none" : s;
}

// "g1v2 q01, g10v2 q01" (or "none").
std::vector<header_id> tokens(const std::string& cell) {
    // Text that does not match is skipped without an error, so "none" and "echo" both give an
    // empty list. The qualifier must be two upper-case hex digits after a single space, otherwise
    // the token is lost.
    static const std::regex token(R"(g(\d+)v(\d+) q([0-9A-F]{2}))");
    std::vector<header_id> v;
    for (std::sregex_iterator i(cell.begin(), cell.end(), token), end; i != end; ++i)
        v.push_back({std::stoi((*i)[1]), std::stoi((*i)[2]), std::stoi((*i)[3], nullptr, 16)});
    return v;
}

// The headers of a response, runs of the same header (one per point) taken once.
std::vector<header_id> headers_of(const Response& r) {
    std::vector<header_id> v;
    for (const ObjectHeader& h : r.headers) {
        header_id id{h.group, h.variation, h.qualifier};
        // Only neighbours are merged. A header that returns after a different one is listed again,
        // so the order of the reply is kept.
        if (v.empty() || !(v.back() == id)) v.push_back(id);
    }
    return v;
}

// True when `got` can be made from `of` by leaving entries out, without reordering. Each entry of
// `of` is used at most once: with A, B, C the list A, C passes, while C, A fails because the
// search is already past A. An empty `got` passes, so callers must check for that separately.
bool subsequence(const std::vector<header_id>& got, const std::vector<header_id>& of) {
    size_t j = 0;
    for (const header_id& h : got) {
        while (j < of.size() && !(of[j] == h)) ++j;
        if (j == of.size()) return false;
        ++j;
    }
    return true;
}

// The functions that the function-code table says are never answered.
std::set<int> silent_functions() {
    std::set<int> s;
    // The fourth column holds the reply's function code, or "none". Taking the set from the
    // document lets the object walk follow the same rule as the function-code walk.
    for (const row& r : table("Code"))
        if (r.size() >= 4 && r[3] == "none")
            for (int c : code_range(r[0])) s.insert(c);
    return s;
}

// Nothing from the outstation but unsolicited responses, for the quiet time.
testing::AssertionResult nothing_answered(Master& m) {
    // Each skipped unsolicited response leads to another wait of kQuiet, so success means that a
    // last wait ended with nothing received.
    while (std::optional<Received> got = m.receive(kQuiet)) {
        // Anything that is not an application fragment, a link frame for example, counts as an
        // answer. The size check protects the read of the function byte.
        if (got->kind == Received::Kind::fragment && got->fragment.size() > 1 &&
            got->fragment[1] == UNSOLICITED_RESPONSE)
            continue;
        return testing::AssertionFailure() << "unexpected " << describe(*got);
    }
    return testing::AssertionSuccess();
}

// The raw response fragment to a request, for objects the test master does not decode (an echoed
// analog output block): function, IIN and object bytes as sent.
bytes raw_exchange(Master& m, const bytes& req) {
    uint8_t seq = m.next_seq();
    m.request(with_seq(req, seq));
    // One deadline covers the whole loop, so unrelated fragments that are skipped do not lengthen
    // the wait.
    Deadline end(simtest::kWait);
    while (std::optional<Received> got = m.receive(end)) {
        // Four bytes are the control byte, the function and the two IIN bytes. The low four bits
        // of the control byte are the sequence number, which ties the reply to this request and
        // rules out a late one.
        if (got->kind == Received::Kind::fragment && got->fragment.size() >= 4 &&
            got->fragment[1] == RESPONSE && (got->fragment[0] & 0x0F) == seq)
            return got->fragment;
    }
    ADD_FAILURE() << "no response";
    // ADD_FAILURE does not stop the test, so the caller must check the size before indexing the
    // result.
    return {};
}

// ---- Link layer ----

TEST(Profile, LinkLayerRows) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp)});
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    std::unique_ptr<Master> m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    std::vector<row> rows = table("Frame from the master");
    ASSERT_GE(rows.size(), 6u) << "the link table was not found";
    for (const row& c : rows) {
        ASSERT_EQ(c.size(), 6u);
        SCOPED_TRACE(c[0]);
        int code = std::stoi(c[1]);
        bool fcv = c[2] == "1";
        // The user data codes need an application fragment to carry, so these rows go through a
        // class 0 read instead of a bare link frame. The reply to the read is checked as well as
        // the link answer.
        if (code == LINK_CONFIRMED_DATA || code == LINK_UNCONFIRMED_DATA) {
            m->config().confirmed_user_data = code == LINK_CONFIRMED_DATA;
            Response resp = m->exchange(read_class({0}), simtest::kWait);
            EXPECT_EQ(resp.function, RESPONSE);
            if (c[5] == "-") {
                EXPECT_TRUE(nothing_answered(*m));
            } else {
                Frame f = m->wait_link(simtest::kWait);
                EXPECT_EQ(f.func(), std::stoi(c[5])) << to_hex(f.raw);
            }
            // Put back so that later exchanges do not go out as confirmed data.
            m->config().confirmed_user_data = false;
            continue;
        }
        // "repeat" sends the inverse of the bit that is due next, which is the bit of the frame
        // before it. Any other text sends 0.
        bool fcb = c[3] == "expected" ? m->fcb() : c[3] == "repeat" ? !m->fcb() : false;
        m->send_link(uint8_t(code), fcb, fcv);
        if (c[5] == "-") {
            EXPECT_TRUE(nothing_answered(*m));
            continue;
        }
        Frame f = m->wait_link(simtest::kWait);
        EXPECT_EQ(f.func(), std::stoi(c[5])) << to_hex(f.raw);
        EXPECT_FALSE(f.prm());
        // Rows depend on those before them through this bit. An acknowledged reset makes 1 the
        // next bit; a test frame sent with 1 then makes it 0. A "repeat" row after that sends 1
        // again, and its acknowledgement leaves 0 as the next bit.
        if (f.func() == LINK_ACK && code == LINK_RESET) m->set_fcb(true);
        if (f.func() == LINK_ACK && code == LINK_TEST) m->set_fcb(!fcb);
    }
}

// ---- Function codes ----

TEST(Profile, FunctionCodeRows) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp,
                                                             "MOD_QELVAR_BOUT0_ENABLED=1\n"
                                                             "MOD_QELVAR_BOUT0_MODIFIABLE=1\n"
                                                             "MOD_QELVAR_SBO_TIMEOUT=10\n")});
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    std::unique_ptr<Master> m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    std::vector<row> rows = table("Code");
    std::set<int> covered;
    for (const row& c : rows) {
        ASSERT_EQ(c.size(), 6u);
        for (int code : code_range(c[0])) {
            SCOPED_TRACE("function " + std::to_string(code) + " (" + c[1] + ")");
            covered.insert(code);
            bytes objects = c[2] == "-" ? bytes{} : from_hex(c[2]);
            if (code >= 128) objects.insert(objects.begin(), {0, 0});  // the IIN of a response code
            bytes req = request(uint8_t(code), objects);
            if (c[3] == "none") {
                // Sent without exchange, which would wait for a response that the row says does
                // not come.
                m->request(with_seq(req, m->next_seq()));
                EXPECT_TRUE(nothing_answered(*m));
                continue;
            }
            Response resp = m->exchange(req, simtest::kWait);
            EXPECT_EQ(resp.function, std::stoi(c[3]));
            EXPECT_EQ(resp.iin & kErrorBits, iin_bits(c[5])) << std::hex << resp.iin;
            EXPECT_EQ(text(headers_of(resp)), text(tokens(c[4])));
        }
    }
    // A set is counted, so a code listed twice does not make up for one left out.
    EXPECT_EQ(covered.size(), 256u) << "the table names every function code";
}

// ---- Objects ----

// Points of each kind, by group.
int points_of(int group) {
    // These counts set the range or quantity in the READ requests: group 1 is asked for 0 to 3
    // with a start-stop qualifier, or for 4 objects with a quantity one.
    switch (group) {
        case 1:
        case 2:
            return 4;
        case 10:
        case 11:
        case 13:
            return 2;
        case 50:
            return 1;
        default:
            return 5;
    }
}

bool is_event_read(int group, int variation, int function) {
    // Group 60 variation 1 is class 0, static data, so only its variations 2 and up count as event
    // reads.
    return function == READ && (group == 2 || group == 11 || group == 13 || group == 22 || group == 32 ||
                                (group == 60 && variation > 1));
}

// The request of one row for one function and qualifier, or nothing when the row cannot be built.
std::optional<bytes> build(int group, int variation, int function, int qualifier) {
    Fragment f{uint8_t(function)};
    uint32_t n = uint32_t(points_of(group));
    switch (function) {
        case READ:
            if (qualifier == 0x00 || qualifier == 0x01)
                f.header(uint8_t(group), uint8_t(variation), uint8_t(qualifier), 0, n - 1);
            else if (qualifier == 0x06)
                f.header(uint8_t(group), uint8_t(variation), 0x06);
            else if (qualifier == 0x07 || qualifier == 0x08)
                f.header(uint8_t(group), uint8_t(variation), uint8_t(qualifier), n);
            else if (qualifier == 0x17)
                f.header(uint8_t(group), uint8_t(variation), 0x17, 1).u8(0);
            else if (qualifier == 0x28)
                f.header(uint8_t(group), uint8_t(variation), 0x28, 1).u16(0);
            else
                return std::nullopt;
            return bytes(f);
        case WRITE:
            if (group == 50 && qualifier == 0x07) {
                auto now = std::chrono::system_clock::now().time_since_epoch();
                f.header(50, uint8_t(variation), 0x07, 1)
                    .u48(uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
            } else if (group == 10 && qualifier == 0x17) {
                f.header(10, uint8_t(variation), 0x17, 1).u8(0);
            } else if (group == 10 && qualifier == 0x28) {
                f.header(10, uint8_t(variation), 0x28, 1).u16(0);
            } else if (group == 80 && qualifier == 0x00) {
                // Writes 0 to internal indication 7, the device restart bit, which is how a master
                // clears it.
                f.header(80, 1, 0x00, 7, 7).u8(0);
            } else {
                return std::nullopt;
            }
            return bytes(f);
        case SELECT:
        case OPERATE:
        case DIRECT_OPERATE:
        case DIRECT_OPERATE_NR: {
            f.header(uint8_t(group), uint8_t(variation), uint8_t(qualifier), 1);
            if (qualifier == 0x17)
                f.u8(0);
            else if (qualifier == 0x28)
                f.u16(0);
            else
                return std::nullopt;
            if (group == 12) {
                // A control block of 11 bytes: code, count, on time, off time and status. The
                // status comes last, which the echo check relies on.
                f.u8(LATCH_ON).u8(1).u32(0).u32(0).u8(0);
            } else if (group == 41) {
                // Value sizes by variation, with slot 0 as filler. One more byte is added for the
                // status, so variation 2 takes 3 bytes. The range check must stay ahead of the
                // lookup.
                static const size_t value_size[] = {0, 4, 2, 4, 8};
                if (variation < 1 || variation > 4) return std::nullopt;
                f.raw(bytes(value_size[variation] + 1, 0));
            } else {
                return std::nullopt;
            }
            return bytes(f);
        }
        case ENABLE_UNSOLICITED:
        case DISABLE_UNSOLICITED:
            f.header(uint8_t(group), uint8_t(variation), uint8_t(qualifier));
            return bytes(f);
        default:
            return std::nullopt;
    }
}

// Binary input 0 and output 0 in class 1, the signal strength (analog input 2, outside its band) in
// class 2, the WAN bytes received (counter 0) in class 3; every kind of event is made before the walk.
TEST(Profile, ObjectRows) {
    router r;
    SIM_START(r, simtest::start_options{
                     .settings = settings(proto::tcp,
                                          "MOD_QELVAR_BIN0_ENABLED=1\nMOD_QELVAR_BIN0_CLASS=1\n"
                                          "MOD_QELVAR_BOUT0_ENABLED=1\nMOD_QELVAR_BOUT0_CLASS=1\n"
                                          "MOD_QELVAR_BOUT0_MODIFIABLE=1\nMOD_QELVAR_ANALOG2_ENABLED=1\n"
                                          "MOD_QELVAR_ANALOG2_CLASS=2\nMOD_QELVAR_ANALOG2_LOW=0\n"
                                          "MOD_QELVAR_ANALOG2_HIGH=100\nMOD_QELVAR_COUNTER0_ENABLED=1\n"
                                          "MOD_QELVAR_COUNTER0_CLASS=3\nMOD_QELVAR_COUNTER0_LIMIT=10\n"
                                          "MOD_QELVAR_SBO_TIMEOUT=10\nMOD_QELVAR_CONFIRM_TIMEOUT=1\n"
                                          "MOD_QELVAR_TIME_SYNC=1\n")});
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    std::unique_ptr<Master> m = attach(r, proto::tcp);
    ASSERT_TRUE(m);

    // The worker's first poll (counter 0, filled last at its start, shows ONLINE without RESTART), then a
    // change of each source.
    auto served = [&] {
        Response s = m->exchange(read_objects(20, 1, 0x00, 0, 0), simtest::kWait);
        return !s.objects.empty() && s.objects[0].flags == 0x01;
    };
    auto end = std::chrono::steady_clock::now() + simtest::kWait;
    while (!served() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    r.set_gpio("bin0", 1);
    r.set_iface_bytes("wwan0", 5000, 6000);
    EXPECT_EQ(m->exchange(control(DIRECT_OPERATE, {{.index = 0, .code = LATCH_ON}}), simtest::kWait).iin &
                  kErrorBits,
              0);
    std::set<int> kinds;
    while (kinds.size() < 5 && std::chrono::steady_clock::now() < end + simtest::kWait) {
        // Cleared on each pass because one single response has to show all five groups. The reads
        // are not confirmed, so the events stay queued for the walk.
        kinds.clear();
        for (const ObjectHeader& h : m->exchange(read_class({1, 2, 3}), simtest::kWait).headers)
            kinds.insert(h.group);
        if (kinds.size() < 5) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(kinds, (std::set<int>{2, 11, 13, 22, 32})) << "events of every kind before the walk";

    std::set<int> silent = silent_functions();
    // Stops early if the function table was not read properly; otherwise the walk would wait for
    // replies to requests that get none.
    ASSERT_TRUE(silent.count(DIRECT_OPERATE_NR) && silent.count(CONFIRM));
    std::vector<row> rows = table("Object");
    ASSERT_GE(rows.size(), 40u) << "the object table was not found";
    for (const row& c : rows) {
        ASSERT_EQ(c.size(), 7u);
        int group = std::stoi(c[1]), variation = std::stoi(c[2]);
        std::vector<header_id> want = tokens(c[5]);
        // Functions are the inner loop, so a row listing "3, 4" sends SELECT and then OPERATE with
        // the same qualifier, as an OPERATE has to match the SELECT before it.
        for (int q : numbers(c[4], 16)) {
            for (int function : numbers(c[3], 10)) {
                char what[96];
                snprintf(what, sizeof what, "g%dv%d function %d qualifier %02X (%s)", group, variation,
                         function, q, c[0].c_str());
                SCOPED_TRACE(what);
                std::optional<bytes> req = build(group, variation, function, q);
                ASSERT_TRUE(req) << "the row cannot be sent";
                const std::vector<header_id>& expect = want;
                if (silent.count(function)) {
                    m->request(with_seq(*req, m->next_seq()));
                    EXPECT_TRUE(nothing_answered(*m));
                    continue;
                }
                if (c[5] == "echo") {
                    // The objects come back as sent, but for the status byte of a refused one.
                    bytes got = raw_exchange(*m, *req);
                    ASSERT_GE(got.size(), 4u);
                    // The IIN is sent low byte first: bytes 00 04 give 0x0400, the bit written
                    // "2.2" in the table.
                    uint16_t iin = uint16_t(got[2] | got[3] << 8);
                    EXPECT_EQ(iin & kErrorBits, iin_bits(c[6])) << std::hex << iin;
                    // A response has four bytes ahead of its objects and a request has two,
                    // because requests carry no IIN.
                    bytes objects(got.begin() + 4, got.end()), sent(req->begin() + 2, req->end());
                    ASSERT_EQ(objects.size(), sent.size()) << to_hex(got);
                    // Each built command holds one object, so its status is the last byte of the
                    // request.
                    if (c[6] != "-") sent.back() = STATUS_NOT_SUPPORTED;
                    EXPECT_EQ(to_hex(objects), to_hex(sent));
                    continue;
                }
                Response resp = m->exchange(*req, simtest::kWait);
                EXPECT_EQ(resp.function, RESPONSE);
                EXPECT_EQ(resp.iin & kErrorBits, iin_bits(c[6])) << std::hex << resp.iin;
                std::vector<header_id> got = headers_of(resp);
                // Which events are queued at this moment can vary, so the row lists the headers
                // that may appear and their order. Static reads must match the row exactly.
                if (is_event_read(group, variation, function)) {
                    EXPECT_FALSE(got.empty()) << "events were made for every kind";
                    EXPECT_TRUE(subsequence(got, expect)) << text(got) << " not within " << text(expect);
                } else {
                    EXPECT_EQ(text(got), text(expect));
                }
            }
        }
    }
}

}  // namespace
