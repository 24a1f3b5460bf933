// What the simulated router guarantees the other system tests: its tools and devices act only on the
// state directory and answer from it while the router runs, and the host keeps its own.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/system/sim_fixture.h"

namespace {

using simtest::router;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A command run in the router: its exit status (-1 when it did not end) and its output.
struct ran {
    int code;
    std::string out;
};

// Runs one command to its end. The counter is shared by the whole test process, so each command
// gets a log of its own (cmd1.log, cmd2.log and so on) and its output never mixes with that of an
// earlier one.
ran run_in(router& r, const std::vector<std::string>& argv) {
    static int n = 0;
    std::string log = "cmd" + std::to_string(++n) + ".log";
    // The log is read only after this wait, so it holds all that the command itself wrote.
    simtest::exit_status e = router::wait_child(r.spawn_inside(argv, log.c_str()));
    return {e.exited ? e.code : -1, read_file(r.state_dir() + "/" + log)};
}

// One request on the router's /dev/gpio, opened from the host through the supervisor's root: the
// result, or -errno.
long gpio_ioctl(router& r, unsigned long code, long arg = 0) {
    int fd = open(r.path_inside("/dev/gpio").c_str(), O_RDWR | O_CLOEXEC);
    // The offset keeps a failed open apart from a failed request: ENOENT (2) here gives -1002,
    // while a request that fails with EIO (5) gives -5.
    if (fd < 0) return -1000 - errno;
    long v = ioctl(fd, code, arg);
    // errno is taken before close(), which may overwrite it.
    if (v < 0) v = -errno;
    close(fd);
    return v;
}

TEST(Simulator, ClockToolsRecordTheirCallsAndAnswerAsTheTestChose) {
    router r;
    simtest::start_options o;
    o.hold = true;  // the daemon is not needed
    SIM_START(r, o);
    // Only date is given an exit status. hwclock keeps its default of 0, which shows that the
    // setting holds for one tool.
    r.set_tool("date", 3);

    auto date = router::wait_child(r.spawn_inside({"/bin/date", "-s", "2001-02-03 04:05:06"}));
    auto hwclock = router::wait_child(r.spawn_inside({"/sbin/hwclock", "--systohc"}));
    EXPECT_EQ(date.code, 3);
    EXPECT_EQ(hwclock.code, 0);
    // The two arguments are recorded as one line, joined by a space.
    EXPECT_EQ(r.tool_calls("date"), std::vector<std::string>{"-s 2001-02-03 04:05:06"});
    EXPECT_EQ(r.tool_calls("hwclock"), std::vector<std::string>{"--systohc"});

    // The host's own program is untouched.
    char magic[4] = {};
    // This path does not go through path_inside(), so it names the host's file, whose first four
    // bytes must still be those of an ELF program.
    int fd = open("/bin/date", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, magic, 4), 4);
    close(fd);
    // The literal is in two pieces because in "\x7fELF" the E would be read as another hex digit
    // of the escape.
    EXPECT_EQ(std::string(magic, 4),
              "\x7f"
              "ELF");
}

TEST(Simulator, SerialPortCarriesBytesBothWaysToItsFarEnd) {
    router r;
    simtest::start_options o;
    o.hold = true;
    SIM_START(r, o);
    int far = r.connect_serial("ttyS0");
    ASSERT_GE(far, 0);

    // Raw mode comes first: a line in its usual mode would hold back "pong", which has no newline,
    // and head would wait on. Without -echo the far end could get its own bytes back.
    pid_t p = r.spawn_inside(
        {"/bin/sh", "-c", "stty -F /dev/ttyS0 raw -echo && printf ping >/dev/ttyS0 && head -c 4 /dev/ttyS0"});
    char got[4];
    size_t n = 0;
    // One read may return fewer bytes than asked for, say 2 and then 2 more, so n gathers them
    // until all 4 are there.
    while (n < 4) {
        ssize_t k = read(far, got + n, 4 - n);
        ASSERT_GT(k, 0);
        n += static_cast<size_t>(k);
    }
    EXPECT_EQ(std::string(got, 4), "ping");
    // The arrival of "ping" proves that stty has finished, so "pong" meets a line that is already
    // raw.
    ASSERT_EQ(write(far, "pong", 4), 4);
    // head ends by itself after 4 bytes. The far end stays open until then, so that the line is
    // not closed while head still reads.
    auto e = router::wait_child(p);
    close(far);
    EXPECT_EQ(e.code, 0);
    std::ifstream out(r.state_dir() + "/inside.log");
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "pong");
}

TEST(Simulator, GpioDeviceAndIoToolShareTheLines) {
    router r;
    simtest::start_options o;
    o.hold = true;
    // Lines not named here do not exist in this router. A known request for such a line fails with
    // EIO, a request the device does not know with ENOTTY.
    o.gpio = {{"bin0", 1}, {"bin1", 0}, {"out0", 0}, {"temperature", 300}, {"port1_kind", 3}};
    SIM_START(r, o);

    // The list of requests at the end names these codes in the order of the calls: this first one
    // is "read bin0". For out0, 0x80004206 reads and 0x40004206 writes.
    EXPECT_EQ(gpio_ioctl(r, 0x80004207), 1);
    EXPECT_EQ(gpio_ioctl(r, 0x8000421B), 0);
    EXPECT_EQ(gpio_ioctl(r, 0x8000422E), -EIO) << "bin2: a line the router lacks";
    EXPECT_EQ(gpio_ioctl(r, 0x80004211), 300);
    EXPECT_EQ(gpio_ioctl(r, 0x80004212), -EIO) << "value18: a reading left out";
    EXPECT_EQ(gpio_ioctl(r, 0x8000420B), 3);
    EXPECT_EQ(gpio_ioctl(r, 0x80004209), -EIO);
    EXPECT_EQ(gpio_ioctl(r, 0x80004208), -ENOTTY);
    EXPECT_EQ(gpio_ioctl(r, 0x40004207, 1), -ENOTTY) << "an input cannot be written";
    EXPECT_EQ(gpio_ioctl(r, 0x4000422B, 1), -EIO) << "out1: a line the router lacks";

    ran bin0 = run_in(r, {"/usr/bin/io", "get", "bin0"});
    // The io tool gives the value of the line as its exit status too, so 1 here is the level of
    // bin0 and not a failure.
    EXPECT_EQ(bin0.code, 1);
    EXPECT_EQ(bin0.out, "1\n");
    ran bin2 = run_in(r, {"/usr/bin/io", "get", "bin2"});
    EXPECT_EQ(bin2.out, "") << "nothing for a line the router lacks";

    // A write through the device changes what the io tool reports, and a change by the test reaches both.
    EXPECT_EQ(gpio_ioctl(r, 0x40004206, 1), 0);
    EXPECT_EQ(r.gpio("out0"), 1);
    ran out0 = run_in(r, {"/usr/bin/io", "get", "out0"});
    EXPECT_EQ(out0.code, 1);
    EXPECT_EQ(out0.out, "1\n");
    EXPECT_EQ(gpio_ioctl(r, 0x80004206), 1);
    // An output takes 1 but not 2. The refused write is still recorded, as "write out0 2".
    EXPECT_EQ(gpio_ioctl(r, 0x40004206, 2), -EINVAL);
    r.set_gpio("bin1", 1);
    EXPECT_EQ(gpio_ioctl(r, 0x8000421B), 1);
    EXPECT_EQ(run_in(r, {"/usr/bin/io", "get", "bin1"}).code, 1);
    // nullopt takes the line away while the router runs, and io then prints nothing, as for bin2.
    r.set_gpio("bin0", std::nullopt);
    EXPECT_EQ(run_in(r, {"/usr/bin/io", "get", "bin0"}).out, "");

    // Each ioctl leaves one entry, refused ones included. The test's own gpio() and set_gpio()
    // leave none: between "write out0 1" and "read out0" there is no trace of the r.gpio("out0")
    // call.
    EXPECT_EQ(r.gpio_requests(),
              (std::vector<std::string>{"read bin0", "read bin1", "read bin2", "read temperature",
                                        "read value18", "read port1_kind", "read port0_kind",
                                        "unknown 0x80004208", "unknown 0x40004207", "write out1 1",
                                        "write out0 1", "read out0", "write out0 2", "read bin1"}));
    EXPECT_EQ(r.tool_calls("io"),
              (std::vector<std::string>{"get bin0", "get bin2", "get out0", "get bin1", "get bin0"}));
}

TEST(Simulator, HardwareLeftOutIsAbsentFromTheRouter) {
    router r;
    simtest::start_options o;
    o.hold = true;
    // Only the device goes. The lines keep the values that start_options gives them, so io still
    // prints 0 for out1.
    o.gpio_device = false;
    o.serial_ports = {"ttyS0"};
    SIM_START(r, o);

    EXPECT_FALSE(r.file_mode("/dev/gpio"));
    EXPECT_FALSE(r.file_mode("/dev/ttyS1"));
    EXPECT_EQ(r.connect_serial("ttyS1"), -1);
    EXPECT_TRUE(r.file_mode("/dev/ttyS0"));
    // The io tool still knows its lines.
    EXPECT_EQ(run_in(r, {"/usr/bin/io", "get", "out1"}).out, "0\n");
}

TEST(Simulator, StatusToolPrintsEachSectionWithItsExitStatusAndRecordsTheCalls) {
    router r;
    simtest::start_options o;
    o.hold = true;
    // A section given as text alone exits with 0, as mobile does; sys names its own status, 3.
    o.status = {{"mobile", {"Signal Strength: -60 dBm\n"}}, {"sys", {"Serial Number: X\n", 3}}};
    SIM_START(r, o);

    ran mobile = run_in(r, {"/usr/bin/status", "-v", "mobile"});
    EXPECT_EQ(mobile.code, 0);
    EXPECT_EQ(mobile.out, "Signal Strength: -60 dBm\n");
    ran sys = run_in(r, {"/usr/bin/status", "-v", "sys"});
    EXPECT_EQ(sys.code, 3);
    EXPECT_EQ(sys.out, "Serial Number: X\n") << "printed even when it fails";
    // A section that was not set up prints nothing and exits with 1.
    ran none = run_in(r, {"/usr/bin/status", "-v", "gnss"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out, "");

    r.set_status("mobile", "Signal Strength: -90 dBm\n", 2);
    mobile = run_in(r, {"/usr/bin/status", "-v", "mobile"});
    EXPECT_EQ(mobile.code, 2);
    EXPECT_EQ(mobile.out, "Signal Strength: -90 dBm\n");
    // Calls are counted by section across set_status(): mobile was asked once before the change
    // and once after it. A section never asked for counts 0.
    EXPECT_EQ(r.status_calls("mobile"), 2);
    EXPECT_EQ(r.status_calls("sys"), 1);
    EXPECT_EQ(r.status_calls("module"), 0);
    EXPECT_EQ(r.tool_calls("status"),
              (std::vector<std::string>{"-v mobile", "-v sys", "-v gnss", "-v mobile"}));
}

TEST(Simulator, NamesResolveFromTheTestsHostsFileAndOthersFailAtOnce) {
    router r;
    simtest::start_options o;
    o.hold = true;
    // Appended, so the default entries stay in place.
    o.hosts += "10.9.8.7\tstation.example\n";
    SIM_START(r, o);

    ran known = run_in(r, {"/usr/bin/getent", "hosts", "station.example"});
    EXPECT_EQ(known.code, 0);
    // getent prints the address, blanks and then the name, so the text up to the first blank is
    // the address.
    EXPECT_EQ(known.out.substr(0, known.out.find_first_of(" \t")), "10.9.8.7") << known.out;
    auto before = std::chrono::steady_clock::now();
    // getent exits with 2 when it does not find the key.
    EXPECT_EQ(run_in(r, {"/usr/bin/getent", "hosts", "other.example"}).code, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "no name server is waited for";

    r.set_hosts("10.1.1.1\tlater.example\n");
    EXPECT_EQ(run_in(r, {"/usr/bin/getent", "hosts", "later.example"}).code, 0);
    // This needs a host whose own file does not contain the word "example".
    EXPECT_EQ(read_file("/etc/hosts").find("example"), std::string::npos) << "the host keeps its own";
}

TEST(Simulator, GnssFilesAndInterfaceCountersFollowTheState) {
    router r;
    simtest::start_options o;
    o.hold = true;
    o.gnss_files = {{simtest::kGnssCount, "1\n"}, {simtest::kGnssVarStats, "Latitude: 1N\n"}};
    o.interfaces = {{"wwan0", {5, 6}}};
    SIM_START(r, o);

    // The four files are printed in a fixed order, so the output shows which value belongs to
    // which path: 5 is received and 6 is sent. The two tests at the end print a word only when a
    // file is absent.
    const std::string show =
        "cat /run/sys/hardware/gnss/count /var/tmp/stats.gps /sys/class/net/wwan0/statistics/rx_bytes "
        "/sys/class/net/wwan0/statistics/tx_bytes; test -e /opt/gps || echo no-opt; test -e /run/stats.gps "
        "|| "
        "echo no-run";
    EXPECT_EQ(run_in(r, {"/bin/sh", "-c", show}).out, "1\nLatitude: 1N\n5\n6\nno-opt\nno-run\n");

    // An empty text still creates the file, while nullopt removes it.
    r.set_gnss_file(simtest::kGnssOpt, "");
    r.set_gnss_file(simtest::kGnssCount, std::nullopt);
    // 4294967296 is 2^32, one more than 32 bits can hold; a counter cut to 32 bits would show 0.
    r.set_iface_bytes("wwan0", 4294967296, 7);
    EXPECT_EQ(
        run_in(r, {"/bin/sh", "-c",
                   "test -e /run/sys/hardware/gnss/count || echo no-count; test -e /opt/gps && echo opt; "
                   "cat /sys/class/net/wwan0/statistics/rx_bytes"})
            .out,
        "no-count\nopt\n4294967296\n");
    // This needs a host that has no such file of its own.
    EXPECT_NE(access("/var/tmp/stats.gps", F_OK), 0) << "the host's /var/tmp is untouched";
}

}  // namespace
