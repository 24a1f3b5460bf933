#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/router/router_fixture.h"

namespace {

// ---- Line settings ----

struct line_case {
    // Fields up to stopbits are the input; rate, code and format are the outcome expected from
    // them.
    const char* name;
    uint32_t baudrate, databits;
    const char* parity;
    uint32_t stopbits;
    uint32_t rate;
    speed_t code;
    tcflag_t format;  // character size, parity and stop bits
};

// Unsupported values fall back one by one: 1800 baud gives 9600, 6 data bits give 8 and 3 stop
// bits give 1, while the other settings stand. Parity goes by the first character and its case, so
// "Odd" sets PARENB and PARODD but "odd" sets neither.
const line_case kLines[] = {
    {"absent_keys_give_9600_8N1", 0, 0, "", 0, 9600, B9600, CS8},
    {"baud_1800_gives_9600", 1800, 8, "N", 1, 9600, B9600, CS8},
    {"baud_150_gives_9600", 150, 8, "N", 1, 9600, B9600, CS8},
    {"baud_300_lowest", 300, 8, "N", 1, 300, B300, CS8},
    {"baud_115200", 115200, 8, "N", 1, 115200, B115200, CS8},
    {"baud_576000", 576000, 8, "N", 1, 576000, B576000, CS8},
    {"baud_4000000_highest", 4000000, 8, "N", 1, 4000000, B4000000, CS8},
    {"seven_even_two", 19200, 7, "E", 2, 19200, B19200, CS7 | PARENB | CSTOPB},
    {"odd_by_first_character", 9600, 8, "Odd", 1, 9600, B9600, CS8 | PARENB | PARODD},
    {"lower_case_odd_is_none", 9600, 8, "odd", 1, 9600, B9600, CS8},
    {"databits_6_give_8", 9600, 6, "None", 1, 9600, B9600, CS8},
    {"stopbits_3_give_1", 9600, 8, "N", 3, 9600, B9600, CS8},
};

class LineSetup : public testing::TestWithParam<line_case> {};

TEST_P(LineSetup, TermiosFlags) {
    const line_case& r = GetParam();
    termios t{};
    // Starts from flags that a raw line must not have, so the checks show that serial_setup clears
    // them and does not merely add its own.
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG;
    t.c_cflag = CRTSCTS | CS5;
    t.c_cc[VMIN] = 7;
    t.c_cc[VTIME] = 3;
    serial_setup(&t, r.baudrate, r.databits, r.parity, r.stopbits);
    EXPECT_EQ(serial_speed(r.baudrate), r.rate);
    EXPECT_EQ(cfgetispeed(&t), r.code);
    EXPECT_EQ(cfgetospeed(&t), r.code);
    // The speed is kept in the same word; its bits are masked out because the speed was checked
    // above.
    EXPECT_EQ(t.c_cflag & ~tcflag_t(CBAUD | CIBAUD), tcflag_t(CREAD | CLOCAL | HUPCL) | r.format);
    EXPECT_EQ(t.c_iflag, tcflag_t(IGNBRK | IGNPAR));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 7);  // the control characters are the device's
    EXPECT_EQ(t.c_cc[VTIME], 3);
}
INSTANTIATE_TEST_SUITE_P(Router, LineSetup, testing::ValuesIn(kLines), name_of());

TEST(SerialOpen, AppliesTheLineSettingsToATerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // A pseudo-terminal keeps 8 bits without parity whatever it is told; speed and the rest it keeps.
    int fd = serial_open(ptsname(master), 19200, 8, "N", 2);
    ASSERT_GE(fd, 0);
    // Read back through the still open descriptor, since the structure that serial_open filled is
    // not visible here.
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    EXPECT_EQ(t.c_cflag & (CSTOPB | CLOCAL | HUPCL), tcflag_t(CSTOPB | CLOCAL | HUPCL));
    EXPECT_EQ(t.c_iflag, tcflag_t(IGNBRK | IGNPAR));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    close(master);
}

TEST(SerialOpen, Failures) {
    log_clear();
    EXPECT_EQ(serial_open("/nonexistent/ttyS9", 9600, 8, "N", 1), -1);
    // Refused line settings are logged, but the descriptor is still returned, so the caller has to
    // close it.
    int fd = serial_open("/dev/null", 9600, 8, "N", 1);  // opens, but takes no line settings
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"3 open(/nonexistent/ttyS9) error: No such file or directory",
                                        "3 tcsetattr(/dev/null) error: Inappropriate ioctl for device"}));
}

// ---- Half-duplex lines ----

// A pseudo-terminal has neither modem lines nor a line status: the requests are refused, and the frame
// still goes out.
TEST_F(RouterTest, RtsPortSendsDespiteRefusedRequests) {
    int far = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(far, 0);
    ASSERT_EQ(grantpt(far), 0);
    ASSERT_EQ(unlockpt(far), 0);
    c.targets[1] =
        router_target{serial_open(ptsname(far), 9600, 8, "N", 1), TARGET_SERIAL_RTS, "", 0, 9600, false};
    ASSERT_GE(c.targets[1].fd, 0);
    route(20, 1);
    const bytes request = frame_of(0xC4, 20, 1, bytes(30, 0x22));
    log_clear();
    frame(request);
    EXPECT_EQ(to_hex(read_bytes(far, request.size())), to_hex(request));
    // Clearing RTS, the line status and setting RTS again are refused: one message, the others held
    // back by the port's rate limit, so that the master's frames cannot flood the log.
    EXPECT_EQ(log_lines(), std::vector<std::string>{"3 ioctl error: Inappropriate ioctl for device"});
    close(c.targets[1].fd);
    close(far);
}

// ---- Lock files ----

enum lock_setup { NO_FILE, TEXT, LINK_TO_STALE, DANGLING_LINK, DIRECTORY };

struct lock_case {
    const char* name;
    lock_setup setup;
    const char* text;  // TEXT: content; "$LIVE" and "$OWN" stand for a running process and this one
    int expected;
};

// A lock is taken over when its file names no running process, names this one or holds no number.
// A link or a directory is refused whatever is behind it: the link to a stale id gives 0, although
// the same text in a plain file gives 1.
const lock_case kLocks[] = {
    {"no_file", NO_FILE, "", 1},
    {"stale_id", TEXT, "  99999999\n", 1},  // above any process id the system can give
    {"live_id", TEXT, "$LIVE", 0},
    {"own_id", TEXT, "$OWN", 1},
    {"no_number", TEXT, "garbage\n", 1},
    {"empty", TEXT, "", 1},
    {"symbolic_link_to_stale_lock", LINK_TO_STALE, "", 0},
    {"dangling_symbolic_link", DANGLING_LINK, "", 0},
    {"directory", DIRECTORY, "", 0},
};

std::string pid_text(int pid) {
    char b[16];
    // Ten places, a newline and the closing zero take 12 of the 16 bytes.
    snprintf(b, sizeof b, "%10d\n", pid);
    return b;
}

std::string file_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next step reads it.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class LockFile : public testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be an array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/router_lock_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)!system(("rm -rf " + dir).c_str()); }
};

class LockCases : public LockFile, public testing::WithParamInterface<lock_case> {};

TEST_P(LockCases, Decision) {
    const lock_case& r = GetParam();
    const std::string lock = dir + "/LCK..ttyS1", other = dir + "/elsewhere";
    std::string text = r.text;
    // The parent process is another process that is running during the test, which makes its id a
    // live one.
    if (text == "$LIVE") text = pid_text(getppid());
    if (text == "$OWN") text = pid_text(getpid());
    switch (r.setup) {
        case NO_FILE:
            break;
        case TEXT:
            write_file(lock, text);
            break;
        case LINK_TO_STALE:
            write_file(other, "  99999999\n");
            ASSERT_EQ(symlink(other.c_str(), lock.c_str()), 0);
            break;
        case DANGLING_LINK:
            ASSERT_EQ(symlink(other.c_str(), lock.c_str()), 0);
            break;
        case DIRECTORY:
            ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
            break;
    }
    EXPECT_EQ(serial_lock_try(lock.c_str()), r.expected);
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and hide whether it was replaced
    // by a file.
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    if (r.expected == 1) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(file_text(lock), pid_text(getpid()));
    } else if (r.setup == TEXT) {
        EXPECT_EQ(file_text(lock), text);
    } else if (r.setup == LINK_TO_STALE || r.setup == DANGLING_LINK) {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(file_text(other), r.setup == LINK_TO_STALE ? "  99999999\n" : "");
        // file_text gives an empty string for a missing file as well, so only this check shows
        // that nothing was created through the dangling link.
        EXPECT_EQ(access(other.c_str(), F_OK) == 0, r.setup == LINK_TO_STALE);
    }
}
INSTANTIATE_TEST_SUITE_P(Router, LockCases, testing::ValuesIn(kLocks), name_of());

TEST_F(LockFile, NamedAfterTheDeviceAndRetriedForTheTimeOut) {
    EXPECT_EQ(serial_lock_in(dir.c_str(), "/dev/ttyS1", 1), 1);
    EXPECT_EQ(file_text(dir + "/LCK..ttyS1"), pid_text(getpid()));

    // The parent holds this lock throughout, so every attempt fails and the call lasts for its
    // time-out of 1 s. The upper bound of 3000 ms leaves room for a slow machine.
    write_file(dir + "/LCK..ttyS0", pid_text(getppid()));
    int64_t start = mono_ms();
    EXPECT_EQ(serial_lock_in(dir.c_str(), "/dev/ttyS0", 1), 0);
    int64_t took = mono_ms() - start;
    EXPECT_GE(took, 1000);
    EXPECT_LE(took, 3000);
}

}  // namespace
