// The install tree and the packages built from this build folder: layout, metadata, and a Debian
// package installed, reinstalled and removed in a dpkg root of its own next to an integrator's settings.
#include <errno.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/system/sim_fixture.h"

namespace {

struct shell_result {
    int code;
    std::string out;  // standard output and error
};

shell_result shell(const std::string& command) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool is_file(const std::string& path, bool executable = false) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (!executable || (st.st_mode & 0111) == 0111);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

// A fresh folder, removed at the end unless the test failed.
struct temp_dir {
    std::string path;
    temp_dir() {
        const char* tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelvar-package-XXXXXX";
        if (!mkdtemp(path.data())) path.clear();
    }
    ~temp_dir() {
        const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
        if (t && t->result()->Failed())
            fprintf(stderr, "package test folder kept in %s\n", path.c_str());
        else if (!path.empty())
            nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

// The files every install holds, below the root it installs to.
const char* const kFiles[] = {"/opt/qelvar/bin/qelvard",
                              "/opt/qelvar/etc/settings.example",
                              "/opt/qelvar/share/doc/qelvard/README.md",
                              "/opt/qelvar/share/doc/qelvard/device-profile.md",
                              "/usr/lib/systemd/system/qelvard.service",
                              "/etc/init.d/qelvard",
                              "/usr/share/doc/qelvard/copyright",
                              "/usr/share/doc/qelvard/changelog.gz"};

TEST(Install, DaemonUnderItsPrefixAndServiceFilesUnderTheRoot) {
    temp_dir d;
    ASSERT_FALSE(d.path.empty());
    // Installed where it runs (under DESTDIR), and into a staging prefix: the same tree either way.
    shell_result res =
        shell("DESTDIR=" + d.path + "/root cmake --install " QELVAR_BUILD_DIR " --prefix /opt/qelvar");
    ASSERT_EQ(res.code, 0) << res.out;
    res = shell("cmake --install " QELVAR_BUILD_DIR " --prefix " + d.path + "/stage");
    ASSERT_EQ(res.code, 0) << res.out;
    for (const char* f : kFiles) {
        std::string file = f;
        bool exec = file.find("/bin/") != std::string::npos || file.find("init.d") != std::string::npos;
        EXPECT_TRUE(is_file(d.path + "/root" + file, exec)) << file;
        std::string staged = file.compare(0, 12, "/opt/qelvar/") == 0 ? file.substr(11) : file;
        EXPECT_TRUE(is_file(d.path + "/stage" + staged, exec)) << staged;
    }
    EXPECT_FALSE(is_file(d.path + "/root/opt/qelvar/etc/settings"));
}

// The packages of one cpack run, shared by the tests below.
class Packages : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new temp_dir;
        shell_result res =
            shell("cpack -G 'DEB;TGZ' -B " + dir_->path + " --config " QELVAR_BUILD_DIR "/CPackConfig.cmake");
        cpack_ = new shell_result(res);
        arch_ = trimmed(shell("dpkg --print-architecture").out);
        deb_ = dir_->path + "/qelvard_" QELVAR_VERSION "_" + arch_ + ".deb";
        tgz_ = dir_->path + "/qelvard-" QELVAR_VERSION "-" + arch_ + ".tar.gz";
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete cpack_;
    }
    void SetUp() override {
        SIM_REQUIRE_TOOL("cpack");
        SIM_REQUIRE_TOOL("dpkg-deb");
        ASSERT_EQ(cpack_->code, 0) << cpack_->out;
        ASSERT_TRUE(is_file(deb_)) << cpack_->out;
    }

    // Regular files and links of the package, as absolute paths.
    static std::set<std::string> deb_files() {
        std::set<std::string> files;
        std::stringstream in(shell("dpkg-deb --fsys-tarfile " + deb_ + " | tar -t").out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line.back() != '/') files.insert(line.substr(1));
        return files;
    }

    static inline temp_dir* dir_;
    static inline shell_result* cpack_;
    static inline std::string arch_, deb_, tgz_;
};

TEST_F(Packages, DebianPackageHoldsTheTreeAndItsMetadata) {
    std::set<std::string> files = deb_files();
    for (const char* f : kFiles) EXPECT_EQ(files.count(f), 1u) << f;
    for (const std::string& f : files)
        EXPECT_TRUE(f.compare(0, 15, "/opt/qelvar/bin") == 0 ||
                    std::find(std::begin(kFiles), std::end(kFiles), f) != std::end(kFiles))
            << "unexpected " << f;

    EXPECT_EQ(trimmed(shell("dpkg-deb -f " + deb_ + " Package").out), "qelvard");
    EXPECT_EQ(trimmed(shell("dpkg-deb -f " + deb_ + " Version").out), QELVAR_VERSION);
    EXPECT_EQ(trimmed(shell("dpkg-deb -f " + deb_ + " Architecture").out), arch_);
    EXPECT_FALSE(trimmed(shell("dpkg-deb -f " + deb_ + " Description").out).empty());
    // The C library at the version the binaries need, and mbed TLS in a TLS build; the computation used
    // for cross builds gives the same.
    std::string depends = trimmed(shell("dpkg-deb -f " + deb_ + " Depends").out);
    EXPECT_TRUE(std::regex_match(
        depends, std::regex("libc6 \\(>= [0-9.]+\\)(, libmbedcrypto7 \\(>= 2\\.28\\.0\\), "
                            "libmbedtls14 \\(>= 2\\.28\\.0\\), libmbedx509-1 \\(>= 2\\.28\\.0\\))?")))
        << depends;
    temp_dir unpacked;
    ASSERT_EQ(shell("dpkg-deb -x " + deb_ + " " + unpacked.path).code, 0);
    shell_result computed =
        shell("cmake -DDIR=" + unpacked.path + " -P " QELVAR_SOURCE_DIR "/dist/deb-depends.cmake");
    EXPECT_EQ(computed.code, 0) << computed.out;
    EXPECT_EQ(trimmed(computed.out), depends);

    // The init script is a conffile; the maintainer scripts are the package's own.
    temp_dir control;
    ASSERT_EQ(shell("dpkg-deb -e " + deb_ + " " + control.path).code, 0);
    EXPECT_EQ(read_file(control.path + "/conffiles"), "/etc/init.d/qelvard\n");
    EXPECT_FALSE(is_file(control.path + "/preinst"));
    for (const char* script : {"postinst", "prerm", "postrm"})
        EXPECT_EQ(read_file(control.path + "/" + script),
                  read_file(QELVAR_SOURCE_DIR "/dist/" + std::string(script)))
            << script;

    // One maintainer, the same in the control file and the changelog's signature.
    std::string maintainer = trimmed(shell("dpkg-deb -f " + deb_ + " Maintainer").out);
    EXPECT_EQ(maintainer.find("localhost"), std::string::npos) << maintainer;
    EXPECT_NE(read_file(QELVAR_SOURCE_DIR "/dist/changelog").find(" -- " + maintainer + "  "),
              std::string::npos)
        << maintainer;
    // Stripped binaries that keep the dynamic symbol table the router's programs read.
    for (const char* bin : {"qelvard", "qelvar-stats", "qelvar-settings", "qelvar-probe"}) {
        std::string path = unpacked.path + "/opt/qelvar/bin/" + bin;
        EXPECT_NE(shell("file -b " + path).out.find(", stripped"), std::string::npos) << bin;
    }
    shell_result dynamic = shell("nm -D --defined-only " + unpacked.path + "/opt/qelvar/bin/qelvard");
    EXPECT_TRUE(std::regex_search(dynamic.out, std::regex(" crcTable\n"))) << dynamic.out;
    EXPECT_TRUE(std::regex_search(dynamic.out, std::regex(" stats\n"))) << dynamic.out;
}

// Debian's checks of the package: clean but for the files under /opt, which is where the router's
// software lives.
TEST_F(Packages, LintianFindsNothingButTheOptTree) {
    SIM_REQUIRE_TOOL("lintian");
    shell_result res = shell("lintian --tag-display-limit 0 " + deb_);
    std::stringstream in(res.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0)
            EXPECT_NE(line.find(" dir-or-file-in-opt "), std::string::npos) << line;
}

// The package in a root of its own (dpkg --root): its maintainer scripts register the service there,
// touch no service of this system, and remove a stopped daemon's statistics block with the package.
TEST_F(Packages, InstallUpgradeAndRemovalKeepTheSettingsAndAChangedInitScript) {
    temp_dir root;
    const std::string r = root.path;
    for (const char* d : {"/var", "/var/lib", "/var/lib/dpkg", "/var/lib/dpkg/info", "/var/lib/dpkg/updates",
                          "/opt", "/opt/qelvar", "/opt/qelvar/etc"})
        ASSERT_EQ(mkdir((r + d).c_str(), 0755), 0) << d;
    std::ofstream(r + "/var/lib/dpkg/status").flush();
    const std::string settings = "MOD_QELVAR_ADDR=7\n";
    std::ofstream(r + "/opt/qelvar/etc/settings") << settings;
    // The root's dpkg database knows no C library. The maintainer scripts run here with DPKG_ROOT set,
    // as when an image is built.
    const std::string dpkg = "dpkg --root=" + r + " --force-depends --force-script-chrootless ";
    auto links = [&] {
        return trimmed(
            shell("cd " + r + "/etc && ls rc?.d 2>/dev/null | grep qelvard | sort | uniq -c | sed 's/^ *//'")
                .out);
    };

    shell_result res = shell(dpkg + "-i " + deb_);
    ASSERT_EQ(res.code, 0) << res.out;
    for (const char* f : kFiles) EXPECT_TRUE(is_file(r + f)) << f;
    EXPECT_EQ(read_file(r + "/opt/qelvar/etc/settings"), settings);
    // Registered in every runlevel, enabled in none.
    EXPECT_EQ(links(), "7 K01qelvard");

    // The integrator's change to the init script survives a reinstall; the settings are never the
    // package's.
    std::ofstream(r + "/etc/init.d/qelvard", std::ios::app) << "# changed here\n";
    std::string changed = read_file(r + "/etc/init.d/qelvard");
    res = shell(dpkg + "--force-confold -i " + deb_);
    ASSERT_EQ(res.code, 0) << res.out;
    EXPECT_EQ(read_file(r + "/etc/init.d/qelvard"), changed);
    EXPECT_EQ(read_file(r + "/opt/qelvar/etc/settings"), settings);

    // The block a stopped daemon left, under the key of the installed file, goes with the package.
    key_t key = ftok((r + "/opt/qelvar/bin/qelvard").c_str(), 1);
    ASSERT_NE(key, -1);
    int block = shmget(key, 96, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(block, 0) << strerror(errno);
    res = shell(dpkg + "--purge qelvard");
    shmid_ds ds;
    bool kept = shmctl(block, IPC_STAT, &ds) == 0;
    if (kept) shmctl(block, IPC_RMID, nullptr);
    ASSERT_EQ(res.code, 0) << res.out;
    EXPECT_FALSE(kept) << "the statistics block outlived the package";
    EXPECT_FALSE(is_file(r + "/opt/qelvar/bin/qelvard"));
    EXPECT_EQ(read_file(r + "/opt/qelvar/etc/settings"), settings);
    EXPECT_EQ(links(), "");
}

TEST_F(Packages, TarballUnpacksAtTheRootWithTheSameFiles) {
    ASSERT_TRUE(is_file(tgz_)) << cpack_->out;
    std::set<std::string> files;
    std::stringstream in(shell("tar -tzf " + tgz_).out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.back() != '/') files.insert("/" + line);
    EXPECT_EQ(files, deb_files());
}

}  // namespace

namespace {

// scripts/packages.sh asks apt only for what is missing: with fake dpkg-query, apt-get and
// debconf-set-selections first on PATH, the calls of apt-get tell what it took as missing.
TEST(PackagesScript, InstallsOnlyWhatNoArchitectureHasInstalled) {
    temp_dir d;
    ASSERT_FALSE(d.path.empty());
    auto tool = [&](const char* name, const std::string& body) {
        std::string path = d.path + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        return chmod(path.c_str(), 0755) == 0;
    };
    // One status line per installed architecture, as dpkg-query -W -f='${db:Status-Status}\n' prints.
    ASSERT_TRUE(tool("dpkg-query",
                     "case \"$3\" in\n"
                     "two_archs) printf 'installed\\ninstalled\\n' ;;\n"
                     "one_arch) printf 'installed\\n' ;;\n"
                     "one_of_two) printf 'config-files\\ninstalled\\n' ;;\n"
                     "removed) printf 'config-files\\n' ;;\n"
                     "*) echo \"no packages found matching $3\" >&2; exit 1 ;;\n"
                     "esac\n"));
    ASSERT_TRUE(tool("apt-get", "echo \"$*\" >>" + d.path + "/apt.calls\n"));
    ASSERT_TRUE(tool("debconf-set-selections", "cat >/dev/null\n"));
    auto ensure = [&](const std::string& packages) {
        unlink((d.path + "/apt.calls").c_str());
        // As root, which installs what is missing; any other user only names it.
        return shell("PATH=" + d.path +
                     ":$PATH bash -c 'source " QELVAR_SOURCE_DIR "/scripts/packages.sh && ensure_packages " +
                     packages + "'");
    };
    if (getuid() != 0) GTEST_SKIP() << "needs root, as the scripts do to install";

    shell_result res = ensure("two_archs one_arch one_of_two");
    EXPECT_EQ(res.code, 0) << res.out;
    EXPECT_EQ(read_file(d.path + "/apt.calls"), "");

    res = ensure("two_archs removed one_arch absent");
    EXPECT_EQ(res.code, 0) << res.out;
    EXPECT_EQ(read_file(d.path + "/apt.calls"),
              "update\ninstall -y --no-install-recommends removed absent\n");
}

}  // namespace
