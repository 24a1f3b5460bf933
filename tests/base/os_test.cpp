/*
 * Tests the helpers that ask the kernel about processes and files, against real ones instead of
 * fakes. The process checks use a forked child that is killed and reaped inside the test. The file
 * checks write their content through temp_file, pass its path to the reader and compare the text
 * that comes back; the destructor removes the file when the scope ends.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/base.h"
#include "tests/support/support.h"

namespace {

// A temporary file with the given content, removed at the end of the scope.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string& content) {
        char name[] = "/tmp/qelvar_os_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
        // mkstemp has replaced the X's in name by now, so this is the real path that the
        // destructor unlinks.
        path = name;
    }
    ~temp_file() { unlink(path.c_str()); }
};

TEST(ProcessAlive, BadIdsLiveAndReaped) {
    EXPECT_EQ(process_alive(0), 0);
    EXPECT_EQ(process_alive(-5), 0);
    // kill(0, 0) would succeed (our own group): the failure shows that nothing was sent.
    errno = 0;
    EXPECT_EQ(pid_kill(0, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(process_alive(1), 1);  // exists, possibly someone else's (EPERM)

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child must not fall through into the rest of the test program; it sleeps here until the
    // SIGKILL below.
    if (pid == 0) {
        for (;;) pause();
    }
    EXPECT_EQ(process_alive(pid), 1);
    kill(pid, SIGKILL);
    int status;
    // Reaping has to come before the last check: a killed child stays a zombie until it is waited
    // for, and kill with signal 0 still finds a zombie.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(process_alive(pid), 0);
}

struct line_case {
    const char* name;
    std::string content;
    std::string expected;
};

const line_case line_cases[] = {
    {"digit_and_lf", "3\n", "3"},
    {"empty", "", ""},
    {"no_line_end", "abc", "abc"},
    {"crlf_then_more", "abc\r\ndef\n", "abc"},
    {"leading_cr_skipped", "\r3\n", "3"},
    {"only_line_end_unchanged", "\n", "\n"},
    {"only_crlf_unchanged", "\r\nnext\n", "\r\n"},
    {"long_line_cut_at_255", std::string(300, 'x'), std::string(255, 'x')},
};

class ReadFirstLine : public testing::TestWithParam<line_case> {};

TEST_P(ReadFirstLine, Reads) {
    temp_file f(GetParam().content);
    EXPECT_EQ(std::string(read_first_line(f.path.c_str())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadFirstLine, testing::ValuesIn(line_cases), name_of());

TEST(ReadFirstLineMissing, IsEmpty) { EXPECT_STREQ(read_first_line("/nonexistent/qelvar"), ""); }

TEST(ReadWholeFile, LimitEmptyMissingAndProc) {
    std::string content;
    for (int i = 0; i < 3000; ++i) content += char('a' + i % 26);
    temp_file big(content);
    EXPECT_EQ(file_exists(big.path.c_str()), 1);

    // The 3000-character file is cut to 1024 characters, and the result still ends in a null byte.
    // The buffer is the caller's to free.
    char* p = read_whole_file(big.path.c_str(), 1024);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), content.substr(0, 1024));
    free(p);

    p = read_whole_file(big.path.c_str(), 1 << 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), content);
    free(p);

    temp_file empty("");
    p = read_whole_file(empty.path.c_str(), 1024);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    free(p);

    // /proc reports size 0 although reading gives text.
    p = read_whole_file("/proc/self/status", 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    free(p);

    EXPECT_EQ(read_whole_file("/nonexistent/qelvar", 1024), nullptr);
    EXPECT_EQ(file_exists("/nonexistent/qelvar"), 0);
}

}  // namespace
