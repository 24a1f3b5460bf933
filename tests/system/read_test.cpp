// The application layer of the real daemon over TCP: READ responses, the confirmation of a CON
// request, the refusal of function codes it does not serve, and their counters; every exchange is
// recorded and decoded by an independent dissector too.
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using namespace master;
using namespace stacktest;
using simtest::router;

constexpr const char* kPcap = "read.pcapng";

class ReadOverTcp : public testing::Test {
  protected:
    void SetUp() override {
        uptime_at_start_ = uptime();
        SIM_START(r_, simtest::start_options{.settings = settings(proto::tcp)});
        ASSERT_TRUE(wait_bound(r_, proto::tcp));
        m_ = attach(r_, proto::tcp);
        ASSERT_TRUE(m_);
        settle(r_, *m_);
        ASSERT_TRUE(r_.capture_start(kPcap));
    }

    // Application function code and objects of every DNP3 packet of the capture, "func:objects".
    std::vector<std::string> dissected() {
        std::vector<std::string> v;
        m_.reset();
        auto rows = decoded(r_, kPcap, {"dnp3.al.func", "dnp3.al.obj"}, "dnp3.al.func");
        if (rows)
            for (const auto& row : *rows) v.push_back(row[0] + ":" + row[1]);
        return v;
    }

    static double uptime() {
        double s = 0;
        std::ifstream("/proc/uptime") >> s;
        return s;
    }

    double uptime_at_start_ = 0;
    router r_;
    std::unique_ptr<Master> m_;
};

struct expected_header {
    uint8_t group, variation;
    uint32_t start, stop;
};

TEST_F(ReadOverTcp, IntegrityPollGivesTheStoreAsClassZero) {
    Response resp = m_->exchange(read_class({1, 2, 3, 0}), simtest::kWait);
    EXPECT_TRUE(resp.fir() && resp.fin());
    EXPECT_FALSE(resp.con()) << "no events to confirm";
    EXPECT_EQ(resp.seq(), 1) << "the SEQ after the settling WRITE";
    EXPECT_EQ(resp.iin, 0);

    // No point is enabled: every point reads flags 00 (for binary points the state too). A disabled
    // point keeps the reading of its source at start-up; counter 4 is the system's uptime.
    const expected_header want[] = {{1, 2, 0, 3}, {10, 2, 0, 1}, {30, 1, 0, 4}, {20, 1, 0, 4}};
    ASSERT_EQ(resp.headers.size(), std::size(want)) << to_hex(resp.raw);
    size_t total = 0;
    for (size_t h = 0; h < std::size(want); ++h) {
        const ObjectHeader& got = resp.headers[h];
        EXPECT_EQ(got.group, want[h].group);
        EXPECT_EQ(got.variation, want[h].variation);
        EXPECT_EQ(got.start, want[h].start);
        EXPECT_EQ(got.stop, want[h].stop);
        EXPECT_EQ(got.count, want[h].stop - want[h].start + 1);
        total += got.count;
    }
    ASSERT_EQ(resp.objects.size(), total);
    for (const Object& o : resp.objects) EXPECT_EQ(o.flags, 0) << describe(o);
    const Object& up = resp.objects.back();
    EXPECT_EQ(up.group, 20);
    EXPECT_EQ(up.index, 4u);
    EXPECT_GE(up.value, static_cast<int64_t>(uptime_at_start_) - 1);
    EXPECT_LE(up.value, static_cast<int64_t>(uptime()) + 1);
    auto read = r_.wait_log("requested function READ");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->level, LOG_DEBUG);

    counters c(r_);
    c.add({0, 7, 17, 22, 15});
    EXPECT_TRUE(c.match());
    EXPECT_EQ(dissected(),
              (std::vector<std::string>{"1:0x3c02,0x3c03,0x3c04,0x3c01", "129:0x0102,0x0a02,0x1e01,0x1401"}));
}

TEST_F(ReadOverTcp, ReadWithConGetsTheConfirmationFirst) {
    bytes req = with_seq(read_class({1}), 2);
    req[0] |= 0x20;
    m_->request(req);
    std::optional<Received> first = m_->receive(simtest::kWait);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind, Received::Kind::fragment) << describe(*first);
    EXPECT_EQ(to_hex(first->fragment), "C2 00 00 00");
    std::optional<Received> second = m_->receive(simtest::kWait);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->kind, Received::Kind::fragment) << describe(*second);
    EXPECT_EQ(to_hex(second->fragment), "C2 81 00 00") << "no class 1 events";

    counters c(r_);
    c.add({0, 7, 17, 20, 22, 15, 15});
    EXPECT_TRUE(c.match());
    EXPECT_EQ(dissected(), (std::vector<std::string>{"1:0x3c02", "0:", "129:"}));
}

TEST_F(ReadOverTcp, EmptyReadIsAnsweredWithoutObjects) {
    Response resp = m_->exchange(request(READ), simtest::kWait);
    EXPECT_EQ(to_hex(resp.raw), "C1 81 00 00");
    counters c(r_);
    c.add({0, 7, 17, 22, 15});
    EXPECT_TRUE(c.match());
    // No dissection: the dissector takes a READ without object headers as malformed.
}

TEST_F(ReadOverTcp, TimeReadGivesTheOutstationsClock) {
    auto ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    int64_t before = ms();
    Response resp = m_->exchange(read_objects(50, 1, 0x07, 1), simtest::kWait);
    int64_t after = ms();
    ASSERT_EQ(resp.objects.size(), 1u) << to_hex(resp.raw);
    EXPECT_EQ(to_hex(resp.object_data()).substr(0, 11), "32 01 07 01");
    const Object& t = resp.objects[0];
    EXPECT_EQ(t.group, 50);
    EXPECT_EQ(t.variation, 1);
    EXPECT_GE(static_cast<int64_t>(t.time), before - 1000);
    EXPECT_LE(static_cast<int64_t>(t.time), after + 1000);
    EXPECT_EQ(dissected(), (std::vector<std::string>{"1:0x3201", "129:0x3201"}));
}

// Function codes without a handler get a bare response with NO_FUNC_CODE_SUPPORT and a notice.
struct refused {
    uint8_t function;
    const char* notice;
};

const refused kRefused[] = {
    {0x0E, "requsted unsupported function (code 0x0E)"},
    {0x0D, "requsted unsupported function (code 0x0D)"},
    {0x21, "requsted unsupported function (code 0x21)"},
    {0x16, "requsted unsupported function (code 0x16)"},
    {0x22, "requsted unknown function (code 0x22)"},
    {0x30, "requsted unknown function (code 0x30)"},
    {0x80, "requsted unknown function (code 0x80)"},
    {0x84, "requsted unknown function (code 0x84)"},
    {0xFF, "requsted unknown function (code 0xFF)"},
    {0x81, "requsted useless function (code 0x81 means response, not request)"},
    {0x83, "requsted useless function (code 0x83 means response, not request)"},
};

TEST_F(ReadOverTcp, UnservedFunctionCodesAreRefusedWithTheirNotice) {
    counters c(r_);
    std::vector<std::string> want;
    for (const refused& f : kRefused) {
        SCOPED_TRACE(f.notice);
        // Codes of 128 and above carry two IIN bytes, which the outstation skips.
        bytes objects = f.function >= 0x80 ? bytes{0x00, 0x00} : bytes{};
        Response resp = m_->exchange(request(f.function, objects), simtest::kWait);
        EXPECT_EQ(resp.raw, (bytes{uint8_t(0xC0 | resp.seq()), 0x81, 0x00, 0x01})) << to_hex(resp.raw);
        auto notice = r_.wait_log(f.notice);
        ASSERT_TRUE(notice) << r_.log_text();
        EXPECT_EQ(notice->level, LOG_NOTICE);
        c.add({0, 7, 17, 21, 15});
        EXPECT_TRUE(c.match());
        want.push_back(std::to_string(f.function) + ":");
        want.push_back("129:");
    }
    EXPECT_EQ(dissected(), want);
}

// A router with these points enabled, the master attached over TCP and the traffic recorded.
struct attached {
    router r;
    std::unique_ptr<Master> m;
};

// Binary input events read as g2v3 follow a common time object with offsets from it: g51v2 until the
// master has set the time, g51v1 after. The independent dissector (which knows g51v1 only) takes the
// responses without a fault and finds the common time in front of the relative times.
TEST(RelativeTimeEvents, ReadOfG2v3CarriesTheCommonTimeFirst) {
    SIM_REQUIRE_TOOL("tshark");
    attached a;
    SIM_START(a.r, simtest::start_options{.settings = settings(proto::tcp,
                                                               "MOD_QELVAR_BIN0_ENABLED=1\n"
                                                               "MOD_QELVAR_TIME_SYNC=1\n")});
    ASSERT_TRUE(wait_bound(a.r, proto::tcp));
    a.m = attach(a.r, proto::tcp);
    ASSERT_TRUE(a.m);
    settle(a.r, *a.m);
    ASSERT_TRUE(a.r.capture_start("cto.pcapng"));

    // Two edges, a cycle or more apart; the READs leave the events unconfirmed until the last.
    auto edge_read = [&](int edge, size_t events) {
        a.r.set_gpio("bin0", edge);
        Response resp;
        auto end = std::chrono::steady_clock::now() + simtest::kWait;
        do {
            resp = a.m->exchange(read_objects(2, 3, 0x06), simtest::kWait);
        } while (resp.of(2).size() < events && std::chrono::steady_clock::now() < end);
        return resp;
    };
    Response unsynced = edge_read(1, 1);
    ASSERT_EQ(unsynced.headers.size(), 2u) << to_hex(unsynced.raw);
    EXPECT_EQ(unsynced.headers[0].group, 51);
    EXPECT_EQ(unsynced.headers[0].variation, 2);
    EXPECT_EQ(unsynced.headers[1].variation, 3);

    a.m->exchange(write_time(uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())),
                  simtest::kWait);
    Response resp = edge_read(0, 2);
    ASSERT_TRUE(resp.con());
    a.m->confirm(resp);
    ASSERT_EQ(resp.headers.size(), 2u) << to_hex(resp.raw);
    EXPECT_EQ(resp.headers[0].group, 51);
    EXPECT_EQ(resp.headers[0].variation, 1);
    EXPECT_EQ(resp.headers[1].group, 2);
    EXPECT_EQ(resp.headers[1].variation, 3);
    std::vector<Object> ev = resp.of(2);
    ASSERT_EQ(ev.size(), 2u) << to_hex(resp.raw);
    EXPECT_EQ(ev[0].time, 0u) << "the first event is the common time";
    EXPECT_GE(ev[1].time, 500u) << describe(ev[1]);
    EXPECT_LE(ev[1].time, 20000u) << describe(ev[1]);
    EXPECT_EQ(ev[0].value, 1);
    EXPECT_EQ(ev[1].value, 0);
    EXPECT_EQ(resp.of(51).at(0).time, unsynced.of(51).at(0).time) << "the first event's time";

    a.m.reset();
    auto rows = decoded(a.r, "cto.pcapng", {"dnp3.al.obj", "dnp3.al.reltimestamp"}, "dnp3.al.func == 129");
    ASSERT_TRUE(rows);
    bool seen = false;
    for (const auto& row : *rows) {
        size_t cto = row[0].find("0x3301"), rel = row[0].find("0x0203");
        seen = seen || (cto != std::string::npos && rel != std::string::npos && cto < rel && !row[1].empty());
    }
    EXPECT_TRUE(seen) << "no response with g51v1 in front of g2v3";
}

// A READ never waits on a source: while the status tool hangs (the worker waits for it up to its time
// limit of 10 s), class 0 polls are answered at once. Answered at once is a few ms; the bound leaves a
// loaded machine its margin, and a poll held behind the tool would take seconds.
TEST(SlowSource, ClassZeroPollIsAnsweredWhileTheStatusToolHangs) {
    attached a;
    SIM_START(a.r,
              simtest::start_options{.settings = settings(proto::tcp, "MOD_QELVAR_ANALOG2_ENABLED=1\n")});
    ASSERT_TRUE(wait_bound(a.r, proto::tcp));
    a.m = attach(a.r, proto::tcp);
    ASSERT_TRUE(a.m);
    settle(a.r, *a.m);
    a.m->exchange(read_class({0}), simtest::kWait);

    // Counted before the tool starts to hang: the first call after this either began before (and the
    // one after it, within the worker's next cycle, hangs) or hangs itself. Polling for 3 s from that
    // call on overlaps the hang by 2 s either way. A call counted here may not have read its delay yet
    // and hang itself: the next one then comes when its 12 s are over, and hangs in turn.
    int before = a.r.status_calls("mobile");
    ASSERT_TRUE(std::ofstream(a.r.state_dir() + "/status/mobile.delay") << "12\n");
    auto end = std::chrono::steady_clock::now() + 12s + simtest::kWait;
    while (a.r.status_calls("mobile") == before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(a.r.status_calls("mobile"), before) << "the worker never asked for the section";

    auto until = std::chrono::steady_clock::now() + 3s;
    int polls = 0;
    std::chrono::milliseconds longest{0};
    while (std::chrono::steady_clock::now() < until) {
        auto t0 = std::chrono::steady_clock::now();
        Response r = a.m->exchange(read_class({0}), simtest::kWait);
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0));
        EXPECT_FALSE(r.of(30).empty());
        polls++;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(polls, 5);
    EXPECT_LT(longest.count(), 1000) << "the longest of " << polls << " polls";
    RecordProperty("longest_poll_ms", int(longest.count()));
    std::remove((a.r.state_dir() + "/status/mobile.delay").c_str());
}

}  // namespace
