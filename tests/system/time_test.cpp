// Time synchronisation of the real daemon: NEED_TIME until the master writes the time, the router's
// clocks set through the date and hwclock recorders of the simulated router, DELAY MEASURE, the
// g50v3 correction after RECORD CURRENT TIME, and nothing of it when time synchronisation is off.
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <thread>

#include "tests/system/stack_fixture.h"
#include "tests/system/trace.h"

namespace {

using namespace master;
using namespace stacktest;
using simtest::router;
using std::chrono::steady_clock;

constexpr const char* kPcap = "time.pcapng";
// 2023-11-14 22:13:20.123 UTC
constexpr uint64_t kTime = 1'700'000'000'123;

// The seconds since 1970 of a date argument "MMDDhhmmYYYY.SS" read as UTC; -1 when it is not one.
int64_t date_seconds(const std::string& arg) {
    struct tm t {};
    if (sscanf(arg.c_str(), "%2d%2d%2d%2d%4d.%2d", &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_year,
               &t.tm_sec) != 6 ||
        arg.size() != 15)
        return -1;
    t.tm_mon -= 1;
    t.tm_year -= 1900;
    return int64_t(timegm(&t));
}

int64_t ms_between(steady_clock::time_point a, steady_clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The messages of dev_set_time and of a successful synchronisation, as "LEVEL:text".
std::vector<std::string> clock_messages(const router& r) {
    std::vector<std::string> v;
    for (const simtest::log_line& l : r.logs())
        if (l.text.find("dev_set_time") != std::string::npos ||
            l.text.find("Time synchronized") != std::string::npos)
            v.push_back(std::to_string(l.level) + ":" + l.text);
    return v;
}

class TimeSync : public testing::Test {
  protected:
    void start(int time_sync) {
        SIM_START(r_, simtest::start_options{
                          .settings = settings(proto::tcp,
                                               "MOD_QELVAR_TIME_SYNC=" + std::to_string(time_sync) + "\n")});
        ASSERT_TRUE(wait_bound(r_, proto::tcp));
        m_ = attach(r_, proto::tcp);
        ASSERT_TRUE(m_);
        settle(r_, *m_);
        ASSERT_TRUE(r_.capture_start(kPcap));
    }

    // Waits until the request sent after the first `mark` log lines has been handled and its messages
    // are recorded.
    void wait_handled(size_t mark, const char* function) {
        ASSERT_TRUE(simtest::wait_traced(r_, mark, function)) << r_.log_text();
    }

    // Application function codes of the recorded packets, once the capture decodes without a fault.
    std::vector<std::string> dissected_functions() {
        m_.reset();
        return decoded_functions(r_, kPcap);
    }

    router r_;
    std::unique_ptr<Master> m_;
};

TEST_F(TimeSync, NeedTimeUntilTheMasterWritesTheTimeThenTheClocksAreSet) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    if (IsSkipped()) return;
    // Before the time is written every response asks for it, whatever the request (but the bare
    // refusal of an unsupported function).
    const bytes before[] = {read_class({1, 2, 3, 0}), read_objects(50, 1, 0x07, 1), record_current_time(),
                            write_iin_clear(), disable_unsolicited({1, 2, 3})};
    for (const bytes& req : before) {
        Response resp = m_->exchange(req, simtest::kWait);
        EXPECT_EQ(resp.iin, iin::NEED_TIME) << to_hex(resp.raw);
    }
    steady_clock::time_point sent = steady_clock::now();
    Response delay = m_->exchange(delay_measure(), simtest::kWait);
    int64_t round_trip = ms_between(sent, steady_clock::now());
    EXPECT_EQ(delay.iin, iin::NEED_TIME);
    bytes objects = delay.object_data();
    ASSERT_EQ(objects.size(), 6u) << to_hex(delay.raw);
    EXPECT_EQ(to_hex(objects).substr(0, 11), "34 02 07 01");
    EXPECT_LE(objects[4] | objects[5] << 8, round_trip)
        << "the delay is the time the outstation held the request";
    EXPECT_TRUE(r_.tool_calls("date").empty());

    Response write = m_->exchange(write_time(kTime), simtest::kWait);
    EXPECT_EQ(to_hex(write.raw), to_hex(bytes{uint8_t(0xC0 | write.seq()), 0x81, 0x00, 0x00}));
    EXPECT_EQ(r_.tool_calls("date"), std::vector<std::string>{"-u 111422132023.20"});
    EXPECT_EQ(r_.tool_calls("hwclock"), std::vector<std::string>{"-w -u"});
    // The hardware clock is written from the system clock, so after it.
    struct stat date_st {
    }, hwclock_st{};
    ASSERT_EQ(stat((r_.state_dir() + "/tools/date.calls").c_str(), &date_st), 0);
    ASSERT_EQ(stat((r_.state_dir() + "/tools/hwclock.calls").c_str(), &hwclock_st), 0);
    EXPECT_LE(date_st.st_mtim.tv_sec * 1'000'000'000LL + date_st.st_mtim.tv_nsec,
              hwclock_st.st_mtim.tv_sec * 1'000'000'000LL + hwclock_st.st_mtim.tv_nsec);
    // The WRITE's own message, not its trace: the trace of the WRITE among the requests before may
    // still be on its way.
    ASSERT_TRUE(r_.wait_log("Time synchronized from DNP3 Master", LOG_INFO)) << r_.log_text();
    EXPECT_EQ(clock_messages(r_),
              std::vector<std::string>{std::to_string(LOG_INFO) +
                                       ":Time synchronized from DNP3 Master: 2023-11-14 22:13:20 UTC"});

    // The outstation never asks again.
    for (const bytes& req : before) {
        Response resp = m_->exchange(req, simtest::kWait);
        EXPECT_EQ(resp.iin & iin::NEED_TIME, 0) << to_hex(resp.raw);
    }
    EXPECT_EQ(m_->exchange(delay_measure(), simtest::kWait).iin, 0);

    std::vector<std::string> want;
    for (const char* f : {"1", "1", "24", "2", "21", "23", "2", "1", "1", "24", "2", "21", "23"}) {
        want.push_back(f);
        want.push_back("129");
    }
    EXPECT_EQ(dissected_functions(), want);
}

// Times from 2038 on and the largest DNP3 time reach the clocks as written (a 32-bit time_t wraps the
// first to 1901).
TEST_F(TimeSync, TimesAfter2038AndTheLargestAreSetAsWritten) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    if (IsSkipped()) return;
    for (uint64_t t : {uint64_t{2'147'483'648'000}, (uint64_t{1} << 48) - 1}) {
        size_t mark = r_.logs().size();
        EXPECT_EQ(m_->exchange(write_time(t), simtest::kWait).iin, 0);
        wait_handled(mark, "WRITE");
    }
    EXPECT_EQ(r_.tool_calls("date"), (std::vector<std::string>{"-u 011903142038.08", "-u 0802053110889.50"}));
    // The trace that the second wait saw may be the first WRITE's.
    ASSERT_TRUE(r_.wait_log("10889-08-02 05:31:50 UTC", LOG_INFO)) << r_.log_text();
    const std::string info = std::to_string(LOG_INFO) + ":Time synchronized from DNP3 Master: ";
    EXPECT_EQ(clock_messages(r_), (std::vector<std::string>{info + "2038-01-19 03:14:08 UTC",
                                                            info + "10889-08-02 05:31:50 UTC"}));
}

// A failing date or hwclock is only logged: the WRITE is answered normally and NEED_TIME is cleared.
struct clock_failure {
    const char* name;
    int date_status, hwclock_status;
    std::vector<std::string> messages;
};

void PrintTo(const clock_failure& c, std::ostream* os) { *os << c.name; }

class ClockFailure : public TimeSync, public testing::WithParamInterface<clock_failure> {};

TEST_P(ClockFailure, IsLoggedAndTheWriteStillClearsNeedTime) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    if (IsSkipped()) return;
    r_.set_tool("date", GetParam().date_status);
    r_.set_tool("hwclock", GetParam().hwclock_status);
    size_t mark = r_.logs().size();  // after the settling WRITE
    Response write = m_->exchange(write_time(kTime), simtest::kWait);
    EXPECT_EQ(write.iin, 0) << to_hex(write.raw);
    EXPECT_TRUE(write.objects.empty());
    // hwclock runs even when date failed.
    EXPECT_EQ(r_.tool_calls("date"), std::vector<std::string>{"-u 111422132023.20"});
    EXPECT_EQ(r_.tool_calls("hwclock"), std::vector<std::string>{"-w -u"});
    wait_handled(mark, "WRITE");
    std::vector<std::string> want;
    for (const std::string& m : GetParam().messages) want.push_back(std::to_string(LOG_ERR) + ":" + m);
    EXPECT_EQ(clock_messages(r_), want);
    EXPECT_EQ(m_->exchange(read_class({0}), simtest::kWait).iin, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ClockFailure,
    testing::Values(clock_failure{"DateFails", 1, 0, {"dev_set_time - cannot set system time"}},
                    clock_failure{"HwclockFails", 0, 1, {"dev_set_time - cannot write hwclock"}},
                    clock_failure{
                        "BothFail",
                        2,
                        1,
                        {"dev_set_time - cannot set system time", "dev_set_time - cannot write hwclock"}}),
    [](const testing::TestParamInfo<clock_failure>& p) { return std::string(p.param.name); });

TEST_F(TimeSync, TimeAtLastRecordedTimeIsCorrectedByTheTimeSinceTheRecord) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    if (IsSkipped()) return;
    constexpr uint64_t kMaster = 1'700'000'000'000;  // 22:13:20.000

    // Without a recorded time the write is refused in the log only, and the time is still needed.
    Response early = m_->exchange(write_time_last_recorded(kMaster), simtest::kWait);
    EXPECT_EQ(early.iin, iin::NEED_TIME);
    EXPECT_TRUE(r_.wait_log("obj_write - g50v3 without prior RECORD_CURRENT_TIME", LOG_NOTICE))
        << r_.log_text();
    EXPECT_TRUE(r_.tool_calls("date").empty());

    steady_clock::time_point t0 = steady_clock::now();
    Response rec = m_->exchange(record_current_time(), simtest::kWait);
    steady_clock::time_point t1 = steady_clock::now();
    EXPECT_EQ(to_hex(rec.raw), to_hex(bytes{uint8_t(0xC0 | rec.seq()), 0x81, 0x10, 0x00}));
    // The master's time was taken at the record; more than a second passes before it is written.
    std::this_thread::sleep_for(1200ms);
    steady_clock::time_point t2 = steady_clock::now();
    Response write = m_->exchange(write_time_last_recorded(kMaster), simtest::kWait);
    steady_clock::time_point t3 = steady_clock::now();
    EXPECT_EQ(write.iin, 0);

    std::vector<std::string> dates = r_.tool_calls("date");
    ASSERT_EQ(dates.size(), 1u);
    ASSERT_EQ(dates[0].substr(0, 3), "-u ");
    int64_t set = date_seconds(dates[0].substr(3));
    int64_t master_ms = int64_t(kMaster);
    EXPECT_GE(set, (master_ms + ms_between(t1, t2)) / 1000) << dates[0];
    EXPECT_LE(set, (master_ms + ms_between(t0, t3)) / 1000) << dates[0];
    EXPECT_EQ(r_.tool_calls("hwclock"), std::vector<std::string>{"-w -u"});

    // The record is used once. Waited for by its message: the trace of the WRITE before may still be on
    // its way.
    EXPECT_EQ(m_->exchange(write_time_last_recorded(kMaster), simtest::kWait).iin, 0);
    const char* const refusal = "obj_write - g50v3 without prior RECORD_CURRENT_TIME";
    for (auto end = steady_clock::now() + simtest::kWait;
         r_.log_count(refusal) < 2 && steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(r_.log_count(refusal), 2u);
    EXPECT_EQ(r_.tool_calls("date").size(), 1u);

    EXPECT_EQ(dissected_functions(),
              (std::vector<std::string>{"2", "129", "24", "129", "2", "129", "2", "129"}));
}

TEST_F(TimeSync, OffNeverAsksForTimeNorTouchesTheClocks) {
    ASSERT_NO_FATAL_FAILURE(start(0));
    if (IsSkipped()) return;
    const bytes requests[] = {read_class({1, 2, 3, 0}), write_time(kTime), record_current_time(),
                              write_time_last_recorded(kTime), read_class({0})};
    for (const bytes& req : requests) {
        Response resp = m_->exchange(req, simtest::kWait);
        EXPECT_EQ(resp.iin, 0) << to_hex(resp.raw);
    }
    // DELAY MEASURE is answered all the same.
    Response delay = m_->exchange(delay_measure(), simtest::kWait);
    EXPECT_EQ(delay.iin, 0);
    EXPECT_EQ(to_hex(delay.object_data()).substr(0, 11), "34 02 07 01");
    wait_handled(0, "DELAY MEASURE");
    EXPECT_TRUE(r_.tool_calls("date").empty());
    EXPECT_TRUE(r_.tool_calls("hwclock").empty());
    EXPECT_EQ(clock_messages(r_), std::vector<std::string>{});
    EXPECT_FALSE(r_.wait_log("RECORD_CURRENT_TIME", -1, 0ms)) << "a g50v3 is ignored, not refused";

    std::vector<std::string> want;
    for (const char* f : {"1", "2", "24", "2", "1", "23"}) {
        want.push_back(f);
        want.push_back("129");
    }
    EXPECT_EQ(dissected_functions(), want);
}

}  // namespace
