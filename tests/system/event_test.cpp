// Events and unsolicited responses of the real daemon against the test master: the worker's events from
// the router's values, the unsolicited exchange with its confirmation, repeats and blocking, and the
// READ that meets an outstanding exchange.
#include <string.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using namespace master;
using namespace stacktest;
using simtest::router;
using clk = std::chrono::steady_clock;

// Counter 4 is the system's uptime, present on every router; with LIMIT 1 it passes a step in every
// cycle and makes an event, and the event's value (the uptime) tells the events apart.
const char* const kUptimeEvents =
    "MOD_QELVAR_COUNTER4_ENABLED=1\nMOD_QELVAR_COUNTER4_CLASS=1\nMOD_QELVAR_COUNTER4_LIMIT=1\n";

std::string unsol_settings(unsigned confirm_s, unsigned delay_s, unsigned limit, const std::string& points) {
    return settings(proto::tcp, "MOD_QELVAR_CONFIRM_TIMEOUT=" + std::to_string(confirm_s) +
                                    "\nMOD_QELVAR_RESEND_DELAY=" + std::to_string(delay_s) +
                                    "\nMOD_QELVAR_RESEND_LIMIT=" + std::to_string(limit) + "\n" + points);
}

double seconds_since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

// The uptime values of the counter events in a message; every event object must be one of counter 4.
std::vector<int64_t> uptimes(const Response& r) {
    std::vector<int64_t> v;
    for (const Object& o : r.objects) {
        EXPECT_EQ(o.group, 22) << describe(o);
        EXPECT_EQ(o.index, 4u) << describe(o);
        v.push_back(o.value);
    }
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << to_hex(r.raw);
    return v;
}

// Waits for the response with this SEQ; unsolicited responses received first are appended to unsol.
Response response_to(Master& m, uint8_t seq, Deadline d, std::vector<Response>& unsol) {
    for (;;) {
        std::optional<Received> got = m.receive(d);
        if (!got) throw std::runtime_error("no response with SEQ " + std::to_string(seq));
        if (got->kind != Received::Kind::fragment) throw std::runtime_error(describe(*got));
        Response r = got->response();
        if (r.function == UNSOLICITED_RESPONSE)
            unsol.push_back(r);
        else if (r.function == RESPONSE && r.seq() == seq)
            return r;
        else
            throw std::runtime_error("unexpected message " + to_hex(r.raw));
    }
}

class Unsolicited : public testing::Test {
  protected:
    // Starts the daemon with these settings and attaches the master over TCP.
    void boot(const std::string& text, const char* pcap = nullptr) {
        SIM_START(r_, simtest::start_options{.settings = text});
        ASSERT_TRUE(wait_bound(r_, proto::tcp));
        m_ = attach(r_, proto::tcp);
        ASSERT_TRUE(m_);
        settle(r_, *m_);
        if (pcap) ASSERT_TRUE(r_.capture_start(pcap));
    }

    // An exchange answered without objects, as ENABLE and DISABLE UNSOLICITED are.
    void bare_exchange(const bytes& request) {
        Response resp = m_->exchange(request, simtest::kWait);
        EXPECT_EQ(resp.function, RESPONSE);
        EXPECT_TRUE(resp.objects.empty()) << to_hex(resp.raw);
        EXPECT_EQ(resp.raw.size(), 4u) << to_hex(resp.raw);
    }

    uint32_t stat(int n) {
        std::optional<simtest::stats_segment> s = r_.read_stats();
        uint32_t v = 0;
        if (s) memcpy(&v, s->bytes.data() + 4 * n, sizeof v);
        return v;
    }

    router r_;
    std::unique_ptr<Master> m_;
};

TEST_F(Unsolicited, EnabledClassIsReportedAfterTheNullResponseAndConfirmedEventsAreGone) {
    SIM_REQUIRE_TOOL("dumpcap");
    SIM_REQUIRE_TOOL("tshark");
    ASSERT_NO_FATAL_FAILURE(boot(unsol_settings(1, 1, 2, kUptimeEvents), "unsol.pcapng"));
    if (IsSkipped()) return;

    // Class 0 has no unsolicited reporting: the events only accumulate over two cycles.
    bare_exchange(enable_unsolicited({0}));
    EXPECT_FALSE(m_->receive(2500ms)) << "unsolicited before any class was enabled";

    bare_exchange(enable_unsolicited({1, 2, 3}));
    Response u = m_->wait_unsolicited(3s);
    EXPECT_EQ(u.raw[0], 0xF2) << "FIR, FIN, CON, UNS and SEQ 2, after the null response: " << to_hex(u.raw);
    std::vector<int64_t> carried = uptimes(u);
    EXPECT_GE(carried.size(), 2u) << "the events of the cycles before the enabling";
    m_->confirm(u);

    // The confirmed events never come again: neither in a class poll nor in the next report.
    std::vector<Response> later;
    Response poll = m_->exchange(read_class({1, 2, 3}), simtest::kWait);
    if (poll.con()) m_->confirm(poll);
    later.push_back(poll);
    later.push_back(m_->wait_unsolicited(3s));
    EXPECT_EQ(later.back().raw[0], 0xF3);
    for (const Response& r : later)
        for (int64_t v : uptimes(r)) EXPECT_GT(v, carried.back()) << "sent again: " << to_hex(r.raw);

    auto rows = decoded(r_, "unsol.pcapng", {"dnp3.al.func", "dnp3.al.seq"}, "dnp3.al.func");
    ASSERT_TRUE(rows);
    std::vector<std::string> exchange;
    for (const auto& row : *rows)
        if (row[0] == "130" || row[0] == "0") exchange.push_back(row[0] + " seq " + row[1]);
    ASSERT_GE(exchange.size(), 2u);
    EXPECT_EQ(exchange[0], "130 seq 2");
    EXPECT_EQ(exchange[1], "0 seq 2");
}

TEST_F(Unsolicited, UnconfirmedResponseIsRepeatedThenBlocked) {
    // CONFIRM_TIMEOUT 1, RESEND_DELAY 2, RESEND_LIMIT 2: a wait of N s lasts N to N + 1 s on the
    // whole-second clock, so a repeat comes 3 to 5 s after the send before it, and then the blocking.
    ASSERT_NO_FATAL_FAILURE(boot(unsol_settings(1, 2, 2, kUptimeEvents)));
    if (IsSkipped()) return;
    bare_exchange(enable_unsolicited({1, 2, 3}));
    Response first = m_->wait_unsolicited(3s);
    clk::time_point sent = clk::now();
    EXPECT_EQ(first.raw[0], 0xF2);
    EXPECT_EQ(first.iin, 0) << "the report took every buffered event";
    std::vector<int64_t> carried = uptimes(first);

    // A CONFIRM during the resend delay is ignored: the repeat still comes.
    ASSERT_TRUE(r_.wait_log("timeout of CONFIRM after unsolicited", LOG_NOTICE, 3s)) << r_.log_text();
    m_->confirm(first);
    for (int repeat = 1; repeat <= 2; ++repeat) {
        SCOPED_TRACE(repeat);
        Response again = m_->wait_unsolicited(7s);
        double gap = seconds_since(sent);
        sent = clk::now();
        EXPECT_GE(gap, 2.9);
        EXPECT_LE(gap, 5.5);
        // The events made since would set CLASS 1 in a fresh IIN.
        EXPECT_EQ(to_hex(again.raw), to_hex(first.raw)) << "same SEQ, IIN and events";
    }
    auto blocked = r_.wait_log("allowed retries of unsolicited are exhausted, blocking unsolicited messages",
                               LOG_NOTICE, 3s);
    ASSERT_TRUE(blocked) << r_.log_text();
    EXPECT_EQ(r_.log_count("timeout of CONFIRM after unsolicited", LOG_NOTICE), 2u);
    EXPECT_FALSE(m_->receive(2500ms)) << "sent while blocked";
    EXPECT_EQ(stat(23), 4u) << "the null response and three sends";

    // The late CONFIRM of the blocked response is ignored too: a READ, answered at once, still gets its
    // events, with those made since; once it is confirmed, reporting resumes with the next SEQ.
    m_->confirm(first);
    clk::time_point asked = clk::now();
    Response poll = m_->exchange(read_class({1, 2, 3}), simtest::kWait);
    EXPECT_LT(seconds_since(asked), 0.8);
    EXPECT_TRUE(poll.con());
    std::vector<int64_t> polled = uptimes(poll);
    for (int64_t v : carried) EXPECT_TRUE(std::count(polled.begin(), polled.end(), v) == 1) << v;
    EXPECT_GT(polled.back(), carried.back());
    m_->confirm(poll);
    Response next = m_->wait_unsolicited(3s);
    EXPECT_EQ(next.raw[0], 0xF3);
    EXPECT_GT(uptimes(next).front(), polled.back());
    EXPECT_EQ(stat(23), 5u);
}

TEST_F(Unsolicited, ReadDuringTheWaitIsHeldUntilConfirmOrTimeout) {
    // CONFIRM_TIMEOUT 2: the READ is held at least a second before the time-out would release it.
    ASSERT_NO_FATAL_FAILURE(boot(unsol_settings(2, 1, 2, kUptimeEvents)));
    if (IsSkipped()) return;
    bare_exchange(enable_unsolicited({1, 2, 3}));
    std::vector<Response> unsol;

    // Answered once the unsolicited response is confirmed, without its events.
    Response u1 = m_->wait_unsolicited(3s);
    uint8_t seq = m_->next_seq();
    m_->request(with_seq(read_class({1, 2, 3}), seq));
    EXPECT_FALSE(m_->receive(kQuiet)) << "a READ answered while an unsolicited response awaits its CONFIRM";
    m_->confirm(u1);
    clk::time_point confirmed = clk::now();
    Response poll = response_to(*m_, seq, simtest::kWait, unsol);
    EXPECT_LT(seconds_since(confirmed), 0.5);
    EXPECT_TRUE(unsol.empty());
    for (int64_t v : uptimes(poll)) EXPECT_GT(v, uptimes(u1).back());
    if (poll.con()) m_->confirm(poll);

    // Answered at the confirmation time-out, with the events of the abandoned exchange, which is not
    // repeated.
    Response u2 = m_->wait_unsolicited(3s);
    EXPECT_EQ(u2.raw[0], 0xF3);
    seq = m_->next_seq();
    clk::time_point asked = clk::now();
    m_->request(with_seq(read_class({1, 2, 3}), seq));
    poll = response_to(*m_, seq, simtest::kWait, unsol);
    double waited = seconds_since(asked);
    // A wait of whole seconds lasts N to N + 1 s from the send; the daemon's latency comes on top (an
    // emulated daemon took 3.008 s).
    EXPECT_GE(waited, 0.8);
    EXPECT_LE(waited, 3.5);
    EXPECT_TRUE(unsol.empty()) << to_hex(unsol.front().raw);
    EXPECT_TRUE(poll.con());
    std::vector<int64_t> polled = uptimes(poll);
    for (int64_t v : uptimes(u2)) EXPECT_TRUE(std::count(polled.begin(), polled.end(), v) == 1) << v;
    EXPECT_EQ(stat(23), 3u);
    m_->confirm(poll);
    Response u3 = m_->wait_unsolicited(3s);
    EXPECT_EQ(u3.raw[0], 0xF4) << "the abandoned exchange is not repeated";
    EXPECT_GT(uptimes(u3).front(), polled.back());
}

TEST_F(Unsolicited, LongConfirmationTimeOutHoldsAReadTwoSecondsAtMostAndDisableEndsTheWait) {
    // A confirmation time-out of 10 minutes, which a master that never confirms would wait out.
    ASSERT_NO_FATAL_FAILURE(boot(unsol_settings(600, 1, 2, kUptimeEvents)));
    if (IsSkipped()) return;
    bare_exchange(enable_unsolicited({1, 2, 3}));
    std::vector<Response> unsol;

    // A READ behind the unconfirmed response is answered 2 to 3 s later, with that response's events.
    Response u1 = m_->wait_unsolicited(3s);
    uint8_t seq = m_->next_seq();
    clk::time_point asked = clk::now();
    m_->request(with_seq(read_class({1, 2, 3}), seq));
    Response poll = response_to(*m_, seq, simtest::kWait, unsol);
    double waited = seconds_since(asked);
    EXPECT_GE(waited, 1.8);
    EXPECT_LE(waited, 3.5);
    EXPECT_TRUE(unsol.empty()) << to_hex(unsol.front().raw);
    std::vector<int64_t> polled = uptimes(poll);
    for (int64_t v : uptimes(u1)) EXPECT_EQ(std::count(polled.begin(), polled.end(), v), 1) << v;
    if (poll.con()) m_->confirm(poll);

    // DISABLE UNSOLICITED of the class that the next response carries ends its wait at once.
    Response u2 = m_->wait_unsolicited(3s);
    bare_exchange(disable_unsolicited({1}));
    asked = clk::now();
    poll = m_->exchange(read_class({1, 2, 3}), simtest::kWait);
    EXPECT_LT(seconds_since(asked), 0.5);
    polled = uptimes(poll);
    for (int64_t v : uptimes(u2)) EXPECT_EQ(std::count(polled.begin(), polled.end(), v), 1) << v;
    EXPECT_TRUE(r_.wait_log("unsolicited response left unconfirmed after DISABLE UNSOLICITED", LOG_NOTICE))
        << r_.log_text();
}

// ---- Binary inputs of the emulated GPIO device ----

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A change of an input line, and the span in which the daemon must have sampled it.
struct toggle {
    uint32_t index;  // binary input, line "binN"
    int value;
    int64_t set_ms;      // just before the change
    int64_t sampled_ms;  // once the daemon has surely read the new state
};

// Sets line binN and takes note of the device's reads of it, so that sampled() tells when the daemon
// has read the new state: the device reads a line's state just before it records the request, so the
// first read recorded after the change may still have seen the old state, the second cannot.
class input_line {
  public:
    input_line(router& r, uint32_t index) : r_(r), index_(index), name_("bin" + std::to_string(index)) {}

    void set(int value) {
        t_ = toggle{index_, value, wall_ms(), 0};
        r_.set_gpio(name_, value);
        reads_ = reads();
        pending_ = true;
    }
    // True once the last change is sampled; its toggle is then in done().
    bool sampled() {
        if (pending_ && reads() >= reads_ + 2) {
            t_.sampled_ms = wall_ms();
            done_.push_back(t_);
            pending_ = false;
        }
        return !pending_;
    }
    bool wait_sampled() {
        auto end = clk::now() + simtest::kWait;
        while (!sampled()) {
            if (clk::now() >= end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    const std::vector<toggle>& done() const { return done_; }
    // True once the worker has read the line twice: a change before its start fill is no event.
    bool wait_started() {
        auto end = clk::now() + simtest::kWait;
        while (reads() < 2) {
            if (clk::now() >= end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

  private:
    size_t reads() const {
        std::vector<std::string> rq = r_.gpio_requests();
        return size_t(std::count(rq.begin(), rq.end(), "read " + name_));
    }

    router& r_;
    uint32_t index_;
    std::string name_;
    toggle t_{};
    size_t reads_ = 0;
    bool pending_ = false;
    std::vector<toggle> done_;
};

// The event of a toggle: its state, the flags ONLINE and the state bit, and the time of the cycle
// that sampled the change.
testing::AssertionResult event_of(const Object& e, const toggle& t) {
    if (e.group != 2 || e.variation != 2 || e.index != t.index || e.value != t.value ||
        e.flags != (t.value ? 0x81 : 0x01))
        return testing::AssertionFailure() << describe(e) << " for bin" << t.index << " = " << t.value;
    int64_t at = int64_t(e.time);
    // The daemon takes the time just after the read that the device recorded.
    if (at < t.set_ms || at > t.sampled_ms + 100)
        return testing::AssertionFailure()
               << describe(e) << ": time " << at - t.set_ms << " ms after the change, sampled by "
               << t.sampled_ms - t.set_ms << " ms";
    return testing::AssertionSuccess();
}

TEST(InputEvents, EachEdgeMakesOneEventTimedByItsCycle) {
    router r;
    SIM_START(r, simtest::start_options{.settings = unsol_settings(2, 1, 1,
                                                                   "MOD_QELVAR_BIN0_ENABLED=1\n"
                                                                   "MOD_QELVAR_BIN0_CLASS=1\n")});
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    std::unique_ptr<Master> m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    settle(r, *m);
    input_line bin0(r, 0);
    ASSERT_TRUE(bin0.wait_started());
    for (int value : {1, 0}) {
        SCOPED_TRACE(value);
        bin0.set(value);
        ASSERT_TRUE(bin0.wait_sampled());
        Response poll = m->exchange(read_class({1, 2, 3}), simtest::kWait);
        ASSERT_EQ(poll.objects.size(), 1u) << to_hex(poll.raw);
        EXPECT_TRUE(event_of(poll.objects[0], bin0.done().back()));
        EXPECT_LE(int64_t(poll.objects[0].time) - bin0.done().back().set_ms, 1500) << "later than its cycle";
        ASSERT_TRUE(poll.con());
        m->confirm(poll);
        Response state = m->exchange(read_objects(1, 2, 0x00, 0, 0), simtest::kWait);
        ASSERT_EQ(state.objects.size(), 1u) << to_hex(state.raw);
        EXPECT_EQ(state.objects[0].flags, value ? 0x81 : 0x01);
    }
    // Two more cycles without a change make no event.
    bin0.set(0);
    ASSERT_TRUE(bin0.wait_sampled());
    Response poll = m->exchange(read_class({1, 2, 3}), simtest::kWait);
    EXPECT_TRUE(poll.objects.empty()) << to_hex(poll.raw);
}

// What the master has received of the binary input events, and which of them it has confirmed.
class event_ledger {
  public:
    // Takes the events of a message: none may have been confirmed before, and within the message the
    // classes come in order (input N is in class N + 1) and each input's events in time order.
    void received(const Response& r) {
        uint32_t last_index = 0;
        std::map<uint32_t, uint64_t> last_time;
        for (const Object& o : r.objects) {
            EXPECT_EQ(o.group, 2) << describe(o);
            EXPECT_GE(o.index, last_index) << "class order in " << to_hex(r.raw);
            last_index = o.index;
            EXPECT_GT(o.time, last_time[o.index]) << "time order in " << to_hex(r.raw);
            last_time[o.index] = o.time;
            std::pair<uint32_t, uint64_t> key{o.index, o.time};
            EXPECT_EQ(confirmed_.count(key), 0u)
                << describe(o) << " received again after its confirmation, in " << to_hex(r.raw);
            if (seen_.insert(key).second) first_[o.index].push_back(o);
        }
    }
    void confirmed(const Response& r) {
        for (const Object& o : r.objects) confirmed_.insert({o.index, o.time});
    }
    // Each event once, in the order first received.
    const std::vector<Object>& events(uint32_t index) { return first_[index]; }

  private:
    std::set<std::pair<uint32_t, uint64_t>> seen_, confirmed_;
    std::map<uint32_t, std::vector<Object>> first_;
};

TEST(InputEvents, NoEventIsLostOrComesBackOnceConfirmed) {
    // CONFIRM_TIMEOUT 2 leaves at least a second for each confirmation; one repeat, then blocking.
    router r;
    SIM_START(r, simtest::start_options{.settings = unsol_settings(2, 1, 1,
                                                                   "MOD_QELVAR_BIN0_ENABLED=1\n"
                                                                   "MOD_QELVAR_BIN0_CLASS=1\n"
                                                                   "MOD_QELVAR_BIN1_ENABLED=1\n"
                                                                   "MOD_QELVAR_BIN1_CLASS=2\n")});
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    std::unique_ptr<Master> m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    settle(r, *m);
    Response enabled = m->exchange(enable_unsolicited({1, 2, 3}), simtest::kWait);
    ASSERT_TRUE(enabled.objects.empty());

    // Input 0 changes in every step, input 1 in two steps of three; a step ends when its changes are
    // sampled. The master confirms the unsolicited responses in turn at once, after their repeat, or
    // never; a blocked exchange and, at the end, the rest are fetched by a READ.
    enum policy { at_once, after_repeat, never };
    const char* const kBlocking =
        "allowed retries of unsolicited are exhausted, blocking unsolicited messages";
    constexpr int kSteps = 12;
    input_line lines[] = {input_line(r, 0), input_line(r, 1)};
    for (input_line& l : lines) ASSERT_TRUE(l.wait_started());
    int values[2] = {0, 0};
    int step = 0;
    event_ledger ledger;
    std::optional<Response> outstanding;  // the unsolicited exchange not yet ended by the master
    policy rule = at_once;
    int exchanges = 0, repeats = 0, ended[3] = {0, 0, 0};
    size_t blocks = 0;
    std::optional<uint8_t> read_seq;  // the READ awaiting its response
    bool final_read = false;
    clk::time_point quiet_since = clk::now();
    auto send_read = [&] {
        read_seq = m->next_seq();
        m->request(with_seq(read_class({1, 2, 3}), *read_seq));
    };
    auto confirm = [&](const Response& resp) {
        m->confirm(resp);
        ledger.confirmed(resp);
    };

    for (auto end = clk::now() + 100s;;) {
        ASSERT_LT(clk::now(), end) << "at step " << step << "\n" << r.log_text();
        bool sampled = lines[0].sampled() && lines[1].sampled();
        if (sampled && step < kSteps) {
            for (int i = 0; i < 2; ++i)
                if (i == 0 || step % 3 != 2) lines[i].set(values[i] ^= 1);
            ++step;
            continue;
        }
        if (outstanding && rule == never && !read_seq) {
            size_t n = 0;
            for (const simtest::log_line& l : r.logs()) n += l.text == kBlocking;
            if (n > blocks) {
                EXPECT_EQ(repeats, 1) << "one repeat before blocking";
                blocks = n;
                send_read();
            }
        }
        if (sampled && step == kSteps && !outstanding && !read_seq && clk::now() - quiet_since > 2500ms) {
            if (final_read) break;
            final_read = true;
            send_read();
        }

        std::optional<Received> got = m->receive(50ms);
        if (!got) continue;
        quiet_since = clk::now();
        ASSERT_EQ(got->kind, Received::Kind::fragment) << describe(*got);
        Response resp = got->response();
        ledger.received(resp);
        if (resp.function == RESPONSE) {
            ASSERT_TRUE(read_seq && resp.seq() == *read_seq) << "unexpected " << to_hex(resp.raw);
            read_seq.reset();
            if (resp.con()) confirm(resp);
            // The READ ended a blocked exchange, or one that gave way to the held READ.
            if (outstanding) ++ended[rule];
            outstanding.reset();
            continue;
        }
        ASSERT_EQ(resp.function, UNSOLICITED_RESPONSE) << to_hex(resp.raw);
        if (outstanding && resp.seq() == outstanding->seq()) {
            EXPECT_EQ(to_hex(resp.raw), to_hex(outstanding->raw)) << "a repeat is the same response";
            ++repeats;
            if (rule == after_repeat) {
                confirm(resp);
                ++ended[rule];
                outstanding.reset();
            }
            continue;
        }
        ASSERT_FALSE(outstanding) << "a new unsolicited response before the last one ended: "
                                  << to_hex(resp.raw);
        EXPECT_FALSE(resp.objects.empty());
        rule = policy(exchanges++ % 3);
        repeats = 0;
        if (rule == at_once) {
            confirm(resp);
            ++ended[rule];
        } else {
            outstanding = resp;
        }
    }

    for (int p : {at_once, after_repeat, never})
        EXPECT_GE(ended[p], 1) << "no exchange ended by policy " << p;
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<Object>& got = ledger.events(i);
        const std::vector<toggle>& want = lines[i].done();
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k) EXPECT_TRUE(event_of(got[k], want[k])) << "change " << k;
    }
}

// A WAN byte counter that stays just below 2^32, whose next limit has wrapped past 0, is not past it:
// no event in 10 s.
TEST(CounterEvents, UnchangedCounterNear2To32MakesNoEvent) {
    router r;
    simtest::start_options o{.settings =
                                 settings(proto::tcp,
                                          "MOD_QELVAR_COUNTER0_ENABLED=1\nMOD_QELVAR_COUNTER0_CLASS=1\n"
                                          "MOD_QELVAR_COUNTER0_LIMIT=1000\n")};
    o.interfaces = {{"wwan0", {4294967000u, 2000}}};
    SIM_START(r, o);
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    std::unique_ptr<Master> m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    settle(r, *m);
    auto end = clk::now() + 10s;
    int reads = 0;
    while (clk::now() < end) {
        Response resp = m->exchange(read_objects(22, 0, 0x06), simtest::kWait);
        EXPECT_TRUE(resp.objects.empty()) << to_hex(resp.raw);
        EXPECT_EQ(resp.iin & iin::CLASS_1_EVENTS, 0);
        reads++;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_GE(reads, 10);
    Response stat = m->exchange(read_objects(20, 0, 0x01, 0, 0), simtest::kWait);
    ASSERT_EQ(stat.objects.size(), 1u) << to_hex(stat.raw);
    EXPECT_EQ(stat.objects[0].value, 4294967000) << "the counter is read";
}

// The 101st event of a buffer is lost, and the master learns it: IIN2.3 from then on, until it has read
// and confirmed the events. The command buffer of an output fills within a second.
TEST(EventOverflow, ReportedUntilTheMasterConfirms) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp,
                                                             "MOD_QELVAR_BOUT0_MODIFIABLE=1\n"
                                                             "MOD_QELVAR_BOUT0_CLASS=1\n"
                                                             "MOD_QELVAR_CONFIRM_TIMEOUT=10\n")});
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    std::unique_ptr<Master> m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    settle(r, *m);
    // Twenty commands beyond the buffer: one message for them all (a bounded rate).
    for (int j = 0; j < 120; j++) {
        Response resp = m->exchange(
            control(DIRECT_OPERATE, {{.index = 0, .code = j % 2 ? LATCH_OFF : LATCH_ON}}), simtest::kWait);
        EXPECT_EQ((resp.iin & iin::EVENT_BUFFER_OVERFLOW) != 0, j >= 100) << j;
    }
    EXPECT_TRUE(r.wait_log("Event buffer for binary output command 0 is full", LOG_NOTICE)) << r.log_text();
    EXPECT_EQ(r.log_count("Event buffer for binary output command 0 is full"), 1u) << r.log_text();
    Response events = m->exchange(read_class({1}), simtest::kWait);
    EXPECT_EQ(events.of(13).size(), 100u) << to_hex(events.raw);
    EXPECT_NE(events.iin & iin::EVENT_BUFFER_OVERFLOW, 0) << "read, not yet confirmed";
    ASSERT_TRUE(events.con());
    m->confirm(events);
    Response after = m->exchange(read_class({0}), simtest::kWait);
    EXPECT_EQ(after.iin & (iin::EVENT_BUFFER_OVERFLOW | iin::CLASS_1_EVENTS), 0) << to_hex(after.raw);
}

}  // namespace

// ---- The restart and a standard master with the shipped settings ----

namespace {

// The shipped defaults with binary input 0 in class 1.
std::string default_settings(const std::string& extra = "") {
    return settings(proto::tcp, "MOD_QELVAR_BIN0_ENABLED=1\nMOD_QELVAR_BIN0_CLASS=1\n" + extra);
}

// Every message that arrives within the wait, in order.
std::vector<Response> received_within(Master& m, std::chrono::milliseconds wait) {
    std::vector<Response> v;
    Deadline d(wait);
    while (std::optional<Received> got = m.receive(d)) {
        if (got->kind != Received::Kind::fragment) throw std::runtime_error(describe(*got));
        v.push_back(got->response());
    }
    return v;
}

// From start-up every reply carries IIN1.7, and the master's first request is followed by a null
// unsolicited response. No event goes out unsolicited until that one is confirmed, enabled or not;
// the master's WRITE of IIN1.7 clears the bit, and a later connection gets no second null response.
TEST(Restart, NullUnsolicitedResponseThenEventsOnceConfirmed) {
    router r;
    SIM_START(r, simtest::start_options{.settings = default_settings()});
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    std::unique_ptr<Master> m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    input_line bin0(r, 0);
    ASSERT_TRUE(bin0.wait_started());
    Response enabled = m->exchange(enable_unsolicited({1, 2, 3}), simtest::kWait);
    EXPECT_NE(enabled.iin & iin::DEVICE_RESTART, 0) << to_hex(enabled.raw);
    Response null = m->wait_unsolicited(simtest::kWait);
    EXPECT_EQ(to_hex(null.raw).substr(0, 5), "F1 82") << to_hex(null.raw);
    EXPECT_TRUE(null.objects.empty()) << to_hex(null.raw);
    EXPECT_NE(null.iin & iin::DEVICE_RESTART, 0);

    bin0.set(1);
    ASSERT_TRUE(bin0.wait_sampled());
    // A READ is answered while the null response waits, without the event's confirmation ending it.
    Response state = m->exchange(read_objects(1, 2, 0x00, 0, 0), simtest::kWait);
    EXPECT_EQ(state.objects.at(0).value, 1);
    EXPECT_TRUE(received_within(*m, 1500ms).empty()) << "an event report before the null one was confirmed";
    m->confirm(null);
    Response events = m->wait_unsolicited(3s);
    EXPECT_EQ(events.raw[0], 0xF2);
    ASSERT_EQ(events.of(2).size(), 1u) << to_hex(events.raw);
    m->confirm(events);

    Response cleared = m->exchange(write_iin_clear(7), simtest::kWait);
    EXPECT_EQ(cleared.iin & iin::DEVICE_RESTART, 0) << to_hex(cleared.raw);
    m.reset();
    m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    Response poll = m->exchange(read_class({1, 2, 3, 0}), simtest::kWait);
    EXPECT_EQ(poll.iin & iin::DEVICE_RESTART, 0);
    for (const Response& u : received_within(*m, 1500ms)) ADD_FAILURE() << "sent again: " << to_hex(u.raw);
}

// A null response that the master never confirmed (its connection dropped, the repeats ran out) is
// sent again when the master, connected anew, enables unsolicited responses. At the shipped log level no
// trace line wakes the unsolicited thread, so each null response comes from the request that made it due.
TEST(Restart, UnconfirmedNullResponseComesAgainOnEnable) {
    router r;
    SIM_START(r, simtest::start_options{
                     .settings = default_settings("MOD_QELVAR_CONFIRM_TIMEOUT=1\nMOD_QELVAR_LOG_LEVEL=6\n")});
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    std::unique_ptr<Master> m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    m->exchange(read_class({0}), simtest::kWait);
    EXPECT_TRUE(m->wait_unsolicited(simtest::kWait).objects.empty());
    m.reset();
    ASSERT_TRUE(r.wait_log("allowed retries of unsolicited are exhausted, blocking unsolicited messages"))
        << r.log_text();
    m = attach(r, proto::tcp);
    ASSERT_TRUE(m);
    m->exchange(read_class({1, 2, 3, 0}), simtest::kWait);
    EXPECT_TRUE(received_within(*m, 500ms).empty()) << "sent again before the master asked for it";
    m->exchange(enable_unsolicited({1, 2, 3}), simtest::kWait);
    Response again = m->wait_unsolicited(simtest::kWait);
    EXPECT_EQ(to_hex(again.raw), "F2 82 80 00");
    m->confirm(again);
}

}  // namespace

namespace {

// A master as SCADA systems run one: it confirms whatever asks for it, polls for integrity at its start
// and on IIN2.3, writes IIN1.7 to 0 when it shows, enables unsolicited responses at its start, and polls
// the classes whose bits show. It counts its READs and keeps a ledger of the binary input events.
class standard_master {
  public:
    explicit standard_master(std::unique_ptr<Master> m) : m_(std::move(m)) {}

    void start() {
        integrity();
        take(m_->exchange(enable_unsolicited({1, 2, 3}), simtest::kWait));
    }
    // Handles what arrives for d, and does what each message's IIN asks for.
    void serve(std::chrono::milliseconds d) {
        for (auto end = clk::now() + d; clk::now() < end;) {
            if (std::optional<Received> got = m_->receive(50ms)) {
                ASSERT_EQ(got->kind, Received::Kind::fragment) << describe(*got);
                take(got->response());
            }
        }
    }
    Response exchange(const bytes& request) {
        Response r = m_->exchange(request, simtest::kWait);
        take(r);
        return r;
    }
    int reads() const { return reads_; }
    uint16_t last_iin() const { return iin_; }
    event_ledger& ledger() { return ledger_; }

  private:
    void integrity() { read(read_class({1, 2, 3, 0})); }
    void read(const bytes& request) {
        ++reads_;
        take(m_->exchange(request, simtest::kWait));
    }
    void take(const Response& r) {
        iin_ = r.iin;
        Response events = r;
        events.objects = r.of(2);
        ledger_.received(events);
        if (r.con()) {
            m_->confirm(r);
            ledger_.confirmed(events);
        }
        if (r.iin & iin::DEVICE_RESTART) take(m_->exchange(write_iin_clear(7), simtest::kWait));
        if (r.iin & iin::EVENT_BUFFER_OVERFLOW)
            integrity();
        else if (r.iin & (iin::CLASS_1_EVENTS | iin::CLASS_2_EVENTS | iin::CLASS_3_EVENTS))
            read(read_class({1, 2, 3}));
    }

    std::unique_ptr<Master> m_;
    int reads_ = 0;
    uint16_t iin_ = 0;
    event_ledger ledger_;
};

// With the shipped defaults an output's command events are in no class, so no class poll takes them: a
// full command buffer is reported once, and the integrity poll that the master makes on it clears it.
TEST(StandardMaster, FullBufferOfAPointInNoClassAsksForOneIntegrityPoll) {
    router r;
    SIM_START(r, simtest::start_options{.settings = settings(proto::tcp,
                                                             "MOD_QELVAR_BOUT0_ENABLED=1\n"
                                                             "MOD_QELVAR_BOUT0_MODIFIABLE=1\n")});
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    standard_master m(attach(r, proto::tcp));
    m.start();
    int before = m.reads();
    for (int j = 0; j < 101; j++)
        m.exchange(control(DIRECT_OPERATE, {{.index = 0, .code = j % 2 ? LATCH_OFF : LATCH_ON}}));
    m.serve(2s);
    EXPECT_EQ(m.reads() - before, 1) << "one integrity poll for the lost command event";
    EXPECT_EQ(m.last_iin() & iin::EVENT_BUFFER_OVERFLOW, 0);
}

// Input changes reported to a standard master, unsolicited and by its polls, with the settings a
// router runs: every change arrives, none again once confirmed, across a reconnection, and the master
// is not made to poll in a loop.
class ShippedSettings : public testing::TestWithParam<const char*> {};

std::string shipped_text(const std::string& name) {
    if (name == "defaults") return default_settings();
    std::ifstream f(QELVAR_SOURCE_DIR "/dist/settings.example");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_P(ShippedSettings, EachEventOnceAndNoPollLoop) {
    router r;
    SIM_START(r, simtest::start_options{.settings = shipped_text(GetParam())});
    ASSERT_TRUE(wait_bound(r, proto::tcp));
    input_line bin0(r, 0);
    ASSERT_TRUE(bin0.wait_started());
    auto m = std::make_unique<standard_master>(attach(r, proto::tcp));
    m->start();
    std::vector<Object> got;
    int reads = 0;
    int value = 0;
    for (int step = 0; step < 6; step++) {
        if (step == 3) {  // the master reconnects; its ledger goes on
            reads += m->reads();
            event_ledger kept = m->ledger();
            m.reset();
            m = std::make_unique<standard_master>(attach(r, proto::tcp));
            m->ledger() = kept;
            m->start();
        }
        bin0.set(value ^= 1);
        ASSERT_TRUE(bin0.wait_sampled());
        m->serve(1500ms);
    }
    m->exchange(read_class({1, 2, 3}));
    reads += m->reads();
    const std::vector<Object>& events = m->ledger().events(0);
    ASSERT_EQ(events.size(), bin0.done().size());
    for (size_t k = 0; k < events.size(); ++k) EXPECT_TRUE(event_of(events[k], bin0.done()[k])) << k;
    EXPECT_LE(reads, 12) << "READs for six changes and two starts";
}

INSTANTIATE_TEST_SUITE_P(Shipped, ShippedSettings, testing::Values("defaults", "example"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
