// The device layer of the real daemon against the emulated router: digital lines settled by the io tool
// and served by /dev/gpio, the status tool's one-section cache, and the points that the settings reader
// enables for the hardware present, all seen through a test master's class 0 polls and the emulators'
// records.
#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "tests/system/stack_fixture.h"

namespace {

using namespace master;
using namespace stacktest;
using simtest::router;
using simtest::start_options;

constexpr uint8_t kOnline = 0x01;

// The settings keys that enable the named points ("BIN0", "COUNTER4", ...); outputs are modifiable.
std::string enabled(std::initializer_list<const char*> points) {
    std::string s;
    for (const char* p : points) s += std::string("MOD_QELVAR_") + p + "_ENABLED=1\n";
    return s + "MOD_QELVAR_BOUT0_MODIFIABLE=1\nMOD_QELVAR_BOUT1_MODIFIABLE=1\n";
}

const std::initializer_list<const char*> kEveryPoint = {
    "BIN0",    "BIN1",    "BIN2",    "BIN3",     "BOUT0",    "BOUT1",    "ANALOG0",  "ANALOG1",
    "ANALOG2", "ANALOG3", "ANALOG4", "COUNTER0", "COUNTER1", "COUNTER2", "COUNTER3", "COUNTER4"};

// The class 0 objects by kind, in the order of the response.
struct points {
    std::vector<Object> all;

    const Object& at(uint8_t group, uint32_t index) const {
        static const Object none{};
        for (const Object& o : all)
            if (o.group == group && o.index == index) return o;
        return none;
    }
    const Object& bin(uint32_t i) const { return at(1, i); }
    const Object& bout(uint32_t i) const { return at(10, i); }
    const Object& analog(uint32_t i) const { return at(30, i); }
    const Object& counter(uint32_t i) const { return at(20, i); }
    // The online bits as "bins bouts analogs counters", e.g. "1111 11 11111 11111".
    std::string online() const {
        std::string s;
        for (const Object& o : all) {
            if (!s.empty() && o.index == 0) s += ' ';
            s += o.flags & kOnline ? '1' : '0';
        }
        return s;
    }
    std::string text() const {
        std::string s;
        for (const Object& o : all) s += describe(o) + "\n";
        return s;
    }
};

class Device : public testing::Test {
  protected:
    void start(start_options o) {
        o.settings = settings(proto::tcp, o.settings);
        SIM_START(r_, o);
        m_ = attach(r_, proto::tcp);
        ASSERT_TRUE(m_);
    }

    points poll() { return points{m_->exchange(read_class({0}), simtest::kWait).objects}; }

    // Polls until done holds or the deadline passes; the last poll.
    points poll_until(const std::function<bool(const points&)>& done) {
        auto end = std::chrono::steady_clock::now() + simtest::kWait;
        points p = poll();
        while (!done(p) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
            p = poll();
        }
        return p;
    }

    // The store once the worker has sampled the enabled points at least once: an enabled counter 4 (the
    // uptime) then no longer carries the RESTART flag of the start-up.
    points poll_sampled() {
        return poll_until([](const points& p) { return p.counter(4).flags == kOnline; });
    }

    router r_;
    std::unique_ptr<Master> m_;
};

bool mentions(const std::vector<std::string>& lines, const std::string& word) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(word) != std::string::npos; });
}

TEST_F(Device, LinesTheIoToolKnowsAreReadAndDrivenThroughTheDeviceAndOthersAreUnsupported) {
    start_options o{.settings = enabled({"BIN0", "BIN1", "BIN2", "BIN3", "BOUT0", "BOUT1", "COUNTER4"})};
    o.gpio["bin0"] = 1;
    o.gpio.erase("bin2");
    o.gpio.erase("out1");
    ASSERT_NO_FATAL_FAILURE(start(o));
    if (IsSkipped()) return;

    points p = poll_sampled();
    EXPECT_EQ(p.online(), "1101 10 00000 00001") << p.text();
    EXPECT_EQ(p.bin(0).value, 1) << p.text();
    // Each line was settled by one run of the io tool.
    std::vector<std::string> io = r_.tool_calls("io");
    std::sort(io.begin(), io.end());
    EXPECT_EQ(io, (std::vector<std::string>{"get bin0", "get bin1", "get bin2", "get bin3", "get out0",
                                            "get out1"}));

    // A known line is read from the device from then on.
    r_.set_gpio("bin1", 1);
    p = poll_until([](const points& q) { return q.bin(1).value == 1; });
    EXPECT_EQ(p.bin(1).value, 1) << p.text();

    // A known output is driven through the device; an unknown one is not driven at all.
    Response on = m_->exchange(control(DIRECT_OPERATE, {{.index = 0, .code = LATCH_ON}}), simtest::kWait);
    EXPECT_EQ(on.iin & (iin::PARAMETER_ERROR | iin::OBJECT_UNKNOWN), 0) << to_hex(on.raw);
    EXPECT_EQ(r_.gpio("out0"), 1);
    m_->exchange(control(DIRECT_OPERATE, {{.index = 1, .code = LATCH_ON}}), simtest::kWait);
    p = poll_until([](const points& q) { return q.bout(0).value == 1; });
    EXPECT_EQ(p.bout(0).value, 1) << "read back from the device\n" << p.text();

    std::vector<std::string> dev = r_.gpio_requests();
    for (const char* seen : {"read bin0", "read bin1", "read bin3", "read out0", "write out0 1"})
        EXPECT_TRUE(mentions(dev, seen)) << seen;
    EXPECT_FALSE(mentions(dev, "bin2"));
    EXPECT_FALSE(mentions(dev, "out1"));
    EXPECT_EQ(r_.tool_calls("io").size(), 6u) << "no line is probed twice";
}

TEST_F(Device, WithoutTheDeviceKnownLinesReadZeroAndItsReadingsFail) {
    start_options o{.settings = enabled({"BIN1", "ANALOG0", "ANALOG1", "COUNTER4"})};
    o.gpio_device = false;
    o.gpio["bin0"] = 1;
    o.gpio["bin1"] = 1;
    ASSERT_NO_FATAL_FAILURE(start(o));
    if (IsSkipped()) return;

    points p = poll_sampled();
    // bin1 exists for the io tool, so it is enabled, but its device request fails: 0, offline. The disabled
    // bin0 keeps its first reading, the io tool's exit status. The readings fail (-1), so their points are
    // disabled and keep -1 and -1 - 273.
    EXPECT_EQ(p.online(), "0000 00 00000 00001") << p.text();
    EXPECT_EQ(p.bin(1).value, 0) << p.text();
    EXPECT_EQ(p.bin(0).value, 1) << p.text();
    EXPECT_EQ(p.analog(0).value, -1) << p.text();
    EXPECT_EQ(p.analog(1).value, -274) << p.text();
}

// The worker reads every point's source once at start-up, in point order, with one cached section:
// analog 2 "mobile"; analogs 3 and 4 one fix, "geoloc" then "gnss" (the longitude takes the fix read for
// the latitude); counters 0 and 1 "bard" back to back (one run); counter 2 "mwan"; counter 3 "sys". No
// point is enabled, so nothing runs after that and no presence test asks for "module".
struct cache_case {
    const char* name;
    const char* failing;  // a section whose tool exits with 1, or nullptr
    std::map<std::string, int> calls;
};

const cache_case kCacheCases[] = {
    {"EverySectionAnswers",
     nullptr,
     {{"mobile", 1}, {"geoloc", 1}, {"gnss", 1}, {"bard", 1}, {"mwan", 1}, {"sys", 1}, {"module", 0}}},
    // A failed run is not kept, so the second read of the section runs the tool again.
    {"FailedSectionIsAskedAgain",
     "bard",
     {{"mobile", 1}, {"geoloc", 1}, {"gnss", 1}, {"bard", 2}, {"mwan", 1}, {"sys", 1}, {"module", 0}}},
    // Without "geoloc" the position comes from the statistics files: "gnss" is never asked.
    {"FailedGeolocSkipsGnss",
     "geoloc",
     {{"mobile", 1}, {"geoloc", 1}, {"gnss", 0}, {"bard", 1}, {"mwan", 1}, {"sys", 1}, {"module", 0}}},
};

void PrintTo(const cache_case& c, std::ostream* os) { *os << c.name; }

class StatusCache : public Device, public testing::WithParamInterface<cache_case> {};

TEST_P(StatusCache, ReadsOfOneSectionWithinASecondRunTheToolOnce) {
    const cache_case& c = GetParam();
    start_options o;
    if (c.failing) o.status[c.failing].exit = 1;
    ASSERT_NO_FATAL_FAILURE(start(o));
    if (IsSkipped()) return;

    auto end = std::chrono::steady_clock::now() + simtest::kWait;
    while (r_.status_calls("sys") == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    // Nothing more comes once "sys" has been asked.
    std::this_thread::sleep_for(kQuiet);
    std::map<std::string, int> got;
    for (const auto& [section, n] : c.calls) got[section] = r_.status_calls(section);
    EXPECT_EQ(got, c.calls) << testing::PrintToString(r_.tool_calls("status"));
}

INSTANTIATE_TEST_SUITE_P(Startup, StatusCache, testing::ValuesIn(kCacheCases),
                         [](const testing::TestParamInfo<cache_case>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(Device, SectionWhoseToolFailsReadsAsMissingEvenWithItsText) {
    start_options o{.settings = enabled({"ANALOG2", "COUNTER2", "COUNTER3", "COUNTER4"})};
    o.status["mobile"].exit = 1;
    ASSERT_NO_FATAL_FAILURE(start(o));
    if (IsSkipped()) return;

    points p = poll_sampled();
    EXPECT_EQ(p.online(), "0000 00 00000 00111") << p.text();
    EXPECT_EQ(p.analog(2).value, 0) << p.text();
    EXPECT_EQ(p.counter(2).value, 2 * 1440 + 3 * 60 + 4) << p.text();
    EXPECT_EQ(p.counter(3).value, 1234567) << p.text();

    r_.set_status("mobile", "Signal Strength: -71 dBm\n", 0);
    p = poll_until([](const points& q) { return q.analog(2).flags == kOnline; });
    EXPECT_EQ(p.analog(2).value, -71) << p.text();
}

// The serial number is asked until it gives a number, then kept: the refreshes that follow ("mwan" is
// asked once a second) run no tool for it.
TEST_F(Device, SerialNumberIsAskedUntilItGivesANumberThenKept) {
    start_options o{.settings = enabled({"COUNTER2", "COUNTER3", "COUNTER4"})};
    o.status["sys"] = {"Serial Number: ABCDEFG\n", 0};  // fewer than eight characters: no number
    ASSERT_NO_FATAL_FAILURE(start(o));
    if (IsSkipped()) return;

    auto asked = [this](const char* section, int n) {
        auto end = std::chrono::steady_clock::now() + simtest::kWait;
        while (r_.status_calls(section) < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        return r_.status_calls(section) >= n;
    };
    ASSERT_TRUE(asked("sys", 3)) << "asked again while it gives no number";
    EXPECT_EQ(poll_sampled().counter(3).flags, 0);

    r_.set_status("sys", "Serial Number: ABCDEFG1234567\n", 0);
    points p = poll_until([](const points& q) { return q.counter(3).flags == kOnline; });
    EXPECT_EQ(p.counter(3).value, 1234567) << p.text();
    const int sys = r_.status_calls("sys");
    ASSERT_TRUE(asked("mwan", r_.status_calls("mwan") + 3));
    EXPECT_EQ(r_.status_calls("sys"), sys) << "asked again once known";
    EXPECT_EQ(poll_sampled().counter(3).value, 1234567);
}

// With every point enabled, a point is online exactly when its presence test passed: every source
// stays valid in these routers (but the one without its GPIO device), so an enabled point reads online.
struct presence_case {
    const char* name;
    std::function<void(start_options&)> change;
    const char* online;  // bins bouts analogs counters
};

const presence_case kPresenceCases[] = {
    {"FullRouter", [](start_options&) {}, "1111 11 11111 11111"},
    {"SomeLinesMissing",
     [](start_options& o) {
         o.gpio.erase("bin2");
         o.gpio.erase("bin3");
         o.gpio.erase("out1");
     },
     "1100 10 11111 11111"},
    // The io tool alone decides the lines, which are enabled; without the device every request fails,
    // so the lines read offline, and the readings are not present.
    {"NoGpioDevice", [](start_options& o) { o.gpio_device = false; }, "0000 00 00111 11111"},
    {"ReadingsOfZero",
     [](start_options& o) {
         o.gpio["value18"] = 0;
         o.gpio["temperature"] = 0;
     },
     "1111 11 00111 11111"},
    {"NoModule", [](start_options& o) { o.status["module"].exit = 1; }, "1111 11 11011 11011"},
    {"NoGnssReceiver", [](start_options& o) { o.gnss_files[simtest::kGnssCount] = "0\n"; },
     "1111 11 11100 11111"},
    {"GnssByOptGps",
     [](start_options& o) {
         o.gnss_files = {{simtest::kGnssOpt, ""}};
     },
     "1111 11 11111 11111"},
};

void PrintTo(const presence_case& c, std::ostream* os) { *os << c.name; }

class Presence : public Device, public testing::WithParamInterface<presence_case> {};

TEST_P(Presence, SettingsEnableExactlyThePointsWhoseHardwareExists) {
    start_options o{.settings = enabled(kEveryPoint)};
    GetParam().change(o);
    ASSERT_NO_FATAL_FAILURE(start(o));
    if (IsSkipped()) return;
    points p = poll_sampled();
    EXPECT_EQ(p.online(), GetParam().online) << p.text();
}

INSTANTIATE_TEST_SUITE_P(Routers, Presence, testing::ValuesIn(kPresenceCases),
                         [](const testing::TestParamInfo<presence_case>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
