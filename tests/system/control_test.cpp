// Controls of the real daemon on the emulated GPIO lines of the simulated router: select before
// operate, its cancellation and expiry, direct operate with and without a response, the refusals, and
// the command and status-change events that a control leaves; every exchange decodes independently.
#include <syslog.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tests/system/stack_fixture.h"
#include "tests/system/trace.h"

namespace {

using namespace master;
using namespace stacktest;
using simtest::router;

constexpr const char* kPcap = "control.pcapng";
// SELECT or OPERATE of LATCH_ON on output 0, as a master sends it.
const bytes kLatchOn0 = from_hex("0C 01 28 01 00 00 00 03 01 00 00 00 00 00 00 00 00 00");

// Output 0 is modifiable and reports its events in class 1; output 1 is not modifiable. The master
// confirms events within the confirmation time-out.
std::string control_settings(unsigned sbo_timeout, const std::string& extra) {
    return settings(
        proto::tcp,
        "MOD_QELVAR_SBO_TIMEOUT=" + std::to_string(sbo_timeout) +
            "\nMOD_QELVAR_CONFIRM_TIMEOUT=10\nMOD_QELVAR_BOUT0_ENABLED=1\nMOD_QELVAR_BOUT0_CLASS=1\n"
            "MOD_QELVAR_BOUT0_MODIFIABLE=1\nMOD_QELVAR_BOUT1_ENABLED=1\n"
            "MOD_QELVAR_BOUT1_MODIFIABLE=0\n" +
            extra);
}

// The echo of a control request with the status byte of its last object replaced.
bytes with_status(bytes objects, uint8_t status) {
    objects.back() = status;
    return objects;
}

class Controls : public testing::Test {
  protected:
    void start(unsigned sbo_timeout = 30, const std::string& extra = "") {
        SIM_START(r_, simtest::start_options{.settings = control_settings(sbo_timeout, extra)});
        ASSERT_TRUE(wait_bound(r_, proto::tcp));
        m_ = attach(r_, proto::tcp);
        ASSERT_TRUE(m_);
        settle(r_, *m_);
        ASSERT_TRUE(r_.capture_start(kPcap));
    }

    // The state of an output line as the emulated GPIO device holds it.
    std::optional<int> line(unsigned output) { return r_.gpio("out" + std::to_string(output)); }

    // How often the daemon has asked the device to drive an output line.
    size_t drives() {
        size_t n = 0;
        for (const std::string& req : r_.gpio_requests())
            if (req.rfind("write out", 0) == 0) n++;
        return n;
    }
    bool driven() { return drives() > 0; }

    // Waits until the line shows the state; without a response there is nothing else to wait on.
    bool wait_line(unsigned output, int state) {
        auto end = std::chrono::steady_clock::now() + simtest::kWait;
        while (line(output) != state) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    Response command(uint8_t function, const bytes& objects) {
        return m_->exchange(request(function, objects), simtest::kWait);
    }

    // A READ of the events, confirmed when it asks for it.
    Response read_events(const bytes& req) {
        Response resp = m_->exchange(req, simtest::kWait);
        if (resp.con()) m_->confirm(resp);
        return resp;
    }

    // The notices of the requests so far, once the request named last, sent after the first `mark` log
    // lines, has been handled.
    std::vector<std::string> request_notices(size_t mark, const char* last_function) {
        EXPECT_TRUE(simtest::wait_traced(r_, mark, last_function)) << r_.log_text();
        std::vector<std::string> v;
        for (const simtest::log_line& l : r_.logs())
            if (l.level == LOG_NOTICE && l.text != "started" && l.text.rfind("TCP connection", 0) != 0 &&
                l.text.rfind("MOD_QELVAR_MASTER_IPADDR is empty", 0) != 0)
                v.push_back(l.text);
        return v;
    }

    // Application function codes of the recorded packets, once the capture decodes without a fault.
    std::vector<std::string> dissected_functions() {
        m_.reset();
        return decoded_functions(r_, kPcap);
    }

    router r_;
    std::unique_ptr<Master> m_;
};

TEST_F(Controls, SelectThenOperateDrivesTheOutputAndLeavesItsEvents) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    ASSERT_EQ(line(0), 0);
    read_events(read_class({1}));  // whatever the start left

    Response sel = command(SELECT, kLatchOn0);
    EXPECT_EQ(sel.object_data(), kLatchOn0) << to_hex(sel.raw);
    EXPECT_EQ(sel.iin, 0);
    EXPECT_FALSE(driven()) << "a SELECT executes nothing";

    Response op = command(OPERATE, kLatchOn0);
    EXPECT_EQ(op.object_data(), kLatchOn0) << to_hex(op.raw);
    EXPECT_EQ(op.iin, iin::CLASS_1_EVENTS) << "the command event waits in class 1";
    EXPECT_EQ(line(0), 1);

    // The command event at once: index 0, commanded state 1, status 0.
    Response cmd = read_events(read_objects(13, 0, 0x06));
    ASSERT_EQ(cmd.objects.size(), 1u) << to_hex(cmd.raw);
    EXPECT_EQ(to_hex(cmd.object_data()).substr(0, 17), "0D 02 17 01 00 80") << to_hex(cmd.raw);
    EXPECT_TRUE(cmd.con());

    // The worker's next poll reads the output back and stores its status change, reported in class 1.
    std::optional<Object> change;
    auto end = std::chrono::steady_clock::now() + simtest::kWait;
    while (!change && std::chrono::steady_clock::now() < end) {
        Response ev = read_events(read_class({1}));
        for (const Object& o : ev.objects) {
            EXPECT_NE(o.group, 13) << "the command event was confirmed: " << describe(o);
            if (o.group == 11) change = o;
        }
        if (!change) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(change) << r_.log_text();
    EXPECT_EQ(change->index, 0u);
    EXPECT_EQ(change->value, 1);
    EXPECT_EQ(change->flags, 0x81) << "online, state 1";
    EXPECT_GE(change->time, cmd.objects[0].time);

    // The selection was used up.
    Response again = command(OPERATE, kLatchOn0);
    EXPECT_EQ(again.object_data(), with_status(kLatchOn0, STATUS_NO_SELECT)) << to_hex(again.raw);
    EXPECT_EQ(again.iin, iin::OBJECT_UNKNOWN);
    EXPECT_TRUE(r_.wait_log("OPERATE without related SELECT", LOG_NOTICE)) << r_.log_text();
    EXPECT_EQ(read_events(read_objects(13, 0, 0x06)).objects.size(), 0u) << "nothing was executed";

    std::vector<std::string> f = dissected_functions();
    ASSERT_GE(f.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(f.begin() + 2, f.begin() + 8),
              (std::vector<std::string>{"3", "129", "4", "129", "1", "129"}));
}

TEST_F(Controls, ReadAfterSelectCancelsIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    EXPECT_EQ(command(SELECT, kLatchOn0).iin, 0);
    m_->exchange(read_class({0}), simtest::kWait);
    Response op = command(OPERATE, kLatchOn0);
    EXPECT_EQ(op.object_data(), with_status(kLatchOn0, STATUS_NO_SELECT)) << to_hex(op.raw);
    EXPECT_EQ(op.iin, iin::OBJECT_UNKNOWN);
    EXPECT_FALSE(driven());
    auto cancel = r_.wait_log("received different command (code 0x01) then SELECT or OPERATE after SELECT");
    ASSERT_TRUE(cancel) << r_.log_text();
    EXPECT_EQ(cancel->level, LOG_NOTICE);
    EXPECT_EQ(dissected_functions(), (std::vector<std::string>{"3", "129", "1", "129", "4", "129"}));
}

TEST_F(Controls, OperateAfterTheSelectTimeoutGetsTimeout) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    if (IsSkipped()) return;
    EXPECT_EQ(command(SELECT, kLatchOn0).iin, 0);
    auto expired = r_.wait_log("timeout of OPERATE after SELECT");
    ASSERT_TRUE(expired) << r_.log_text();
    EXPECT_EQ(expired->level, LOG_NOTICE);
    Response op = command(OPERATE, kLatchOn0);
    EXPECT_EQ(op.object_data(), with_status(kLatchOn0, STATUS_TIMEOUT)) << to_hex(op.raw);
    EXPECT_EQ(op.iin, iin::OBJECT_UNKNOWN);
    EXPECT_FALSE(driven());
    EXPECT_EQ(dissected_functions(), (std::vector<std::string>{"3", "129", "4", "129"}));
}

TEST_F(Controls, DirectOperateOfAnUnknownIndexIsRefusedAndDrivesNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    bytes index2 = kLatchOn0;
    index2[5] = 0x02;
    Response resp = command(DIRECT_OPERATE, index2);
    EXPECT_EQ(resp.object_data(), with_status(index2, STATUS_NOT_SUPPORTED)) << to_hex(resp.raw);
    EXPECT_EQ(resp.iin, iin::PARAMETER_ERROR);
    EXPECT_FALSE(driven());
    size_t mark = r_.logs().size();
    EXPECT_EQ(read_events(read_objects(13, 0, 0x06)).objects.size(), 0u);
    EXPECT_EQ(request_notices(mark, "READ"), std::vector<std::string>{})
        << "a refused direct operate is not logged";
    EXPECT_EQ(dissected_functions(), (std::vector<std::string>{"5", "129", "1", "129"}));
}

TEST_F(Controls, DirectOperateNoResponseDrivesTheOutputSilently) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    m_->request(control(DIRECT_OPERATE_NR, {{.index = 0, .code = LATCH_ON}}));
    EXPECT_TRUE(wait_line(0, 1));
    EXPECT_FALSE(m_->receive(kQuiet)) << "no response";
    // With a response the same control echoes; the latch off comes back in the command events.
    bytes off = control(DIRECT_OPERATE, {{.index = 0, .code = LATCH_OFF}});
    Response resp = m_->exchange(off, simtest::kWait);
    EXPECT_EQ(resp.object_data(), bytes(off.begin() + 2, off.end()));
    EXPECT_EQ(resp.iin & ~iin::CLASS_1_EVENTS, 0);
    EXPECT_EQ(line(0), 0);
    Response cmd = read_events(read_objects(13, 0, 0x06));
    ASSERT_EQ(cmd.objects.size(), 2u) << to_hex(cmd.raw);
    EXPECT_EQ(cmd.objects[0].value, 1);
    EXPECT_EQ(cmd.objects[1].value, 0);
    EXPECT_EQ(dissected_functions(), (std::vector<std::string>{"6", "5", "129", "1", "129", "0"}));
}

TEST_F(Controls, NonModifiableOutputIsRefusedWithItsStatus) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    bytes on1 = control(DIRECT_OPERATE, {{.index = 1, .code = LATCH_ON}});
    Response resp = m_->exchange(on1, simtest::kWait);
    EXPECT_EQ(resp.object_data(), with_status(bytes(on1.begin() + 2, on1.end()), STATUS_NOT_SUPPORTED));
    EXPECT_EQ(resp.iin, 0);
    // Nor does a WRITE of the output switch it on; its response says so.
    EXPECT_EQ(m_->exchange(request(WRITE, from_hex("0A 02 17 01 01 81")), simtest::kWait).iin,
              iin::PARAMETER_ERROR);
    EXPECT_FALSE(driven());
    EXPECT_EQ(line(1), 0);
    size_t mark = r_.logs().size();
    EXPECT_EQ(read_events(read_objects(13, 0, 0x06)).objects.size(), 0u);
    EXPECT_EQ(request_notices(mark, "READ"),
              (std::vector<std::string>{"binary output 1 has disabled modifications",
                                        "binary output 1 has disabled modifications"}));
    EXPECT_EQ(dissected_functions(), (std::vector<std::string>{"5", "129", "2", "129", "1", "129"}));
}

// A WRITE of a binary output object drives the output to the state it carries, and the short form
// without a value switches it on; each is a command event.
TEST_F(Controls, WriteOfAnOutputSetsTheStateWritten) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    read_events(read_class({1}));
    EXPECT_EQ(m_->exchange(request(WRITE, from_hex("0A 02 17 01 00 81")), simtest::kWait).iin &
                  ~iin::CLASS_1_EVENTS,
              0);
    EXPECT_EQ(line(0), 1);
    EXPECT_EQ(m_->exchange(request(WRITE, from_hex("0A 02 17 01 00 01")), simtest::kWait).iin &
                  ~iin::CLASS_1_EVENTS,
              0);
    EXPECT_EQ(line(0), 0) << "state OFF";
    EXPECT_EQ(
        m_->exchange(request(WRITE, from_hex("0A 02 17 01 00")), simtest::kWait).iin & ~iin::CLASS_1_EVENTS,
        0);
    EXPECT_EQ(line(0), 1) << "the short form";
    Response cmd = read_events(read_objects(13, 0, 0x06));
    ASSERT_EQ(cmd.objects.size(), 3u) << to_hex(cmd.raw);
    EXPECT_EQ(cmd.objects[0].value, 1);
    EXPECT_EQ(cmd.objects[1].value, 0);
    EXPECT_EQ(cmd.objects[2].value, 1);
    for (const Object& o : cmd.objects) EXPECT_EQ(o.status, STATUS_SUCCESS) << describe(o);
}

// The master confirms an unsolicited response (here an input's event) between SELECT and OPERATE: the
// selection stands and the OPERATE executes.
TEST_F(Controls, ConfirmOfAnUnsolicitedResponseKeepsTheSelection) {
    ASSERT_NO_FATAL_FAILURE(start(30, "MOD_QELVAR_BIN0_ENABLED=1\nMOD_QELVAR_BIN0_CLASS=1\n"));
    if (IsSkipped()) return;
    read_events(read_class({1}));
    m_->exchange(enable_unsolicited({1}), simtest::kWait);
    EXPECT_EQ(command(SELECT, kLatchOn0).iin & ~iin::CLASS_1_EVENTS, 0);
    r_.set_gpio("bin0", 1);
    bool input_event = false;
    while (!input_event) {
        Response u = m_->wait_unsolicited(simtest::kWait);
        m_->confirm(u);
        for (const Object& o : u.objects) input_event = input_event || o.group == 2;
    }
    Response op = command(OPERATE, kLatchOn0);
    EXPECT_EQ(op.object_data(), kLatchOn0) << to_hex(op.raw);
    EXPECT_EQ(line(0), 1);
    EXPECT_FALSE(r_.wait_log("then SELECT or OPERATE after SELECT", -1, 0ms)) << r_.log_text();
}

// A DIRECT OPERATE repeated with the same SEQ (its response was lost) is answered again, identically,
// and drives the output once.
TEST_F(Controls, RepeatedDirectOperateIsExecutedOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    read_events(read_class({1}));
    bytes req = with_seq(control(DIRECT_OPERATE, {{.index = 0, .code = LATCH_ON}}), 9);
    std::vector<bytes> answers;
    for (int i = 0; i < 2; i++) {
        m_->request(req);
        std::optional<Received> got = m_->receive(simtest::kWait);
        ASSERT_TRUE(got && got->kind == Received::Kind::fragment) << (got ? describe(*got) : "nothing");
        answers.push_back(got->fragment);
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(parse_response(answers[0]).object_data(), bytes(req.begin() + 2, req.end()));
    EXPECT_EQ(drives(), 1u);
    EXPECT_EQ(read_events(read_objects(13, 0, 0x06)).objects.size(), 1u);
    std::vector<std::string> f = dissected_functions();
    const std::vector<std::string> twice{"5", "129", "5", "129"};
    EXPECT_NE(std::search(f.begin(), f.end(), twice.begin(), twice.end()), f.end())
        << testing::PrintToString(f);
}

// PULSE_ON is not supported: the echo says so and the line is not touched.
TEST_F(Controls, PulseOnIsRefusedAsNotSupported) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    bytes pulse = control(DIRECT_OPERATE, {{.index = 0, .code = PULSE_ON, .on_ms = 100, .off_ms = 100}});
    Response resp = m_->exchange(pulse, simtest::kWait);
    EXPECT_EQ(resp.object_data(), with_status(bytes(pulse.begin() + 2, pulse.end()), STATUS_NOT_SUPPORTED));
    EXPECT_FALSE(driven());
    EXPECT_EQ(read_events(read_objects(13, 0, 0x06)).objects.size(), 0u);
    EXPECT_TRUE(r_.wait_log("unsupported CROB type", LOG_NOTICE)) << r_.log_text();
    // Repeated, the refusal is answered every time but logged at a bounded rate.
    for (int i = 0; i < 50; ++i) {
        resp = m_->exchange(pulse, simtest::kWait);
        ASSERT_EQ(resp.object_data(),
                  with_status(bytes(pulse.begin() + 2, pulse.end()), STATUS_NOT_SUPPORTED));
    }
    EXPECT_EQ(r_.log_count("unsupported CROB type"), 1u) << r_.log_text();
}

// A drive that the device refuses is a HARDWARE_ERROR, in the echo and in the command event.
TEST_F(Controls, FailedDriveIsAHardwareError) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    read_events(read_class({1}));
    ASSERT_TRUE(std::ofstream(r_.state_dir() + "/gpio/out0.fail").good());
    bytes on = control(DIRECT_OPERATE, {{.index = 0, .code = LATCH_ON}});
    Response resp = m_->exchange(on, simtest::kWait);
    EXPECT_EQ(resp.object_data(), with_status(bytes(on.begin() + 2, on.end()), 6)) << to_hex(resp.raw);
    EXPECT_EQ(drives(), 1u);
    EXPECT_EQ(line(0), 0);
    Response cmd = read_events(read_objects(13, 0, 0x06));
    ASSERT_EQ(cmd.objects.size(), 1u) << to_hex(cmd.raw);
    EXPECT_EQ(cmd.objects[0].status, 6) << describe(cmd.objects[0]);
    EXPECT_EQ(cmd.objects[0].value, 1) << "the state commanded";
}

}  // namespace
