// Namespaces and the file system of the simulated router. Every mount is made in a private mount
// namespace, so nothing of it is seen on the host.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/sim.h"

namespace {

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool fail(std::string* why, const std::string& what) {
    *why = what + ": " + strerror(errno);
    return false;
}

bool write_file(const char* path, const std::string& text, std::string* why) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(why, std::string("cannot open ") + path);
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok) fail(why, std::string("cannot write ") + path);
    close(fd);
    return ok;
}

bool mount_tmpfs(const char* dir, std::string* why) {
    if (mount("tmpfs", dir, "tmpfs", MS_NOSUID, "mode=0755") == 0) return true;
    return fail(why, std::string("cannot mount a tmpfs on ") + dir);
}

bool make_dir(const char* path, mode_t mode, std::string* why) {
    if (mkdir(path, mode) != 0) return fail(why, std::string("cannot create ") + path);
    // The mode is meant as given, whatever the launcher's umask.
    if (chmod(path, mode) != 0) return fail(why, std::string("cannot chmod ") + path);
    return true;
}

// Binds the host file behind fd over a new empty file at path.
bool bind_file(int fd, const char* path, std::string* why) {
    int t = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (t < 0) return fail(why, std::string("cannot create ") + path);
    close(t);
    if (mount(fd_path(fd).c_str(), path, nullptr, MS_BIND, nullptr) == 0) return true;
    return fail(why, std::string("cannot bind ") + path);
}

// The settings file is copied, so that the daemon reads what the state directory held at the start.
bool copy_settings(int state_fd, std::string* why) {
    int in = openat(state_fd, "settings", O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        if (errno == ENOENT) return true;  // the router has no settings file
        return fail(why, "cannot open the state's settings");
    }
    int out = open(SIM_SETTINGS_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return fail(why, std::string("cannot create ") + SIM_SETTINGS_PATH);
    }
    bool ok = true;
    char buf[8192];
    ssize_t n;
    while (ok && (n = read(in, buf, sizeof buf)) > 0) ok = write(out, buf, n) == n;
    if (!ok || n < 0) fail(why, "cannot copy the settings");
    close(in);
    close(out);
    return ok && n == 0;
}

bool make_symlink(const char* target, const char* path, std::string* why) {
    if (symlink(target, path) == 0) return true;
    return fail(why, std::string("cannot create ") + path);
}

bool layout_run(const sim_config& c, std::string* why) {
    return mount_tmpfs("/run", why) && (!c.run_dir || make_dir("/run/qelvar", 0755, why)) &&
           make_dir("/run/lock", 01777, why) && make_dir("/run/sys", 0755, why) &&
           make_dir("/run/sys/hardware", 0755, why) && make_dir("/run/sys/hardware/gnss", 0755, why);
}

bool layout_opt(const sim_host& h, std::string* why) {
    return mount_tmpfs("/opt", why) && make_dir("/opt/qelvar", 0755, why) &&
           make_dir("/opt/qelvar/bin", 0755, why) && make_dir("/opt/qelvar/etc", 0755, why) &&
           bind_file(h.daemon, SIM_DAEMON_PATH, why) && copy_settings(h.state, why);
}

// /var/tmp of the router is its own, so that nothing the router keeps there reaches the host.
bool layout_var_tmp(std::string* why) {
    if (mount("tmpfs", "/var/tmp", "tmpfs", MS_NOSUID, "mode=1777") == 0) return true;
    return fail(why, "cannot mount a tmpfs on /var/tmp");
}

// The GNSS files are links into STATE/gnss/: each exists in the router while its state file exists,
// and shows the state file's current text.
bool layout_gnss(const sim_config& c, std::string* why) {
    for (const sim_link& l : SIM_GNSS_LINKS)
        if (!make_symlink((c.state_dir + "/" + l.state_name).c_str(), l.path, why)) return false;
    return true;
}

// /sys/class/net is STATE/net itself, so the interfaces and counters that the test lays out there, and
// every later change, are what the router sees.
bool layout_net(int state_fd, std::string* why) {
    if (mount(fd_path(state_fd).append("/net").c_str(), "/sys/class/net", nullptr, MS_BIND, nullptr) == 0)
        return true;
    return fail(why, "cannot bind STATE/net over /sys/class/net");
}

// STATE/name bound over the host's /etc/name, when the state directory has that file. A link whose
// target lay under a path the layout replaced (/run) gets that target created in the router.
bool layout_etc_file(int state_fd, const char* name, std::string* why) {
    std::string src = fd_path(state_fd) + "/" + name;
    if (access(src.c_str(), F_OK) != 0) return true;
    std::string path = std::string("/etc/") + name;
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0 && target[0] == '/' && access(path.c_str(), F_OK) != 0) {
        target[n] = '\0';
        path = target;
        for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
            if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST)
                return fail(why, "cannot create the directories of " + path);
        int t = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (t < 0) return fail(why, "cannot create " + path);
        close(t);
    }
    if (mount(src.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0) return true;
    return fail(why, "cannot bind STATE/" + std::string(name) + " over " + path);
}

// The state directory's folders of the emulators, so that they may be filled while the router runs.
bool state_dirs(int state_fd, std::string* why) {
    for (const char* d : {"tools", "gpio", "status", "gnss", "net"})
        if (mkdirat(state_fd, d, 0755) != 0 && errno != EEXIST)
            return fail(why, std::string("cannot create STATE/") + d);
    return true;
}

bool layout_dev(const sim_host& h, std::string* why) {
    if (!mount_tmpfs("/dev", why)) return false;
    if (!bind_file(h.dev_null, "/dev/null", why) || !bind_file(h.dev_zero, "/dev/zero", why) ||
        !bind_file(h.dev_urandom, "/dev/urandom", why) || !bind_file(h.dev_full, "/dev/full", why))
        return false;
    if (h.dev_fuse >= 0 && !bind_file(h.dev_fuse, "/dev/fuse", why)) return false;
    if (!make_dir("/dev/pts", 0755, why)) return false;
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") !=
        0)
        return fail(why, "cannot mount a devpts instance");
    return make_symlink("pts/ptmx", "/dev/ptmx", why) && make_symlink("/proc/self/fd", "/dev/fd", why) &&
           make_symlink("/proc/self/fd/0", "/dev/stdin", why) &&
           make_symlink("/proc/self/fd/1", "/dev/stdout", why) &&
           make_symlink("/proc/self/fd/2", "/dev/stderr", why);
}

// text as one single-quoted shell word.
std::string shell_quoted(const std::string& text) {
    std::string q = "'";
    for (char ch : text) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

// A fake tool: appends its arguments as one line to STATE/tools/NAME.calls, prints STATE/tools/NAME.out
// and exits with the number in STATE/tools/NAME.status (0 without that file).
std::string fake_tool(const std::string& state_dir, const std::string& name) {
    return "#!/bin/sh\n"
           "# " +
           name +
           " of the simulated router: records its call instead of acting\n"
           "t=" +
           shell_quoted(state_dir + "/tools/" + name) +
           "\n"
           "printf '%s\\n' \"$*\" >>\"$t.calls\"\n"
           "[ -r \"$t.out\" ] && cat \"$t.out\"\n"
           "s=$(cat \"$t.status\" 2>/dev/null)\n"
           "exit \"${s:-0}\"\n";
}

// "io get LINE": prints the line's state from STATE/gpio/LINE (shared with /dev/gpio) and exits with it;
// for a line the router lacks it prints nothing and exits with 1.
std::string io_tool(const std::string& state_dir) {
    return "#!/bin/sh\n"
           "# io of the simulated router: the digital lines of STATE/gpio/\n"
           "s=" +
           shell_quoted(state_dir) +
           "\n"
           "printf '%s\\n' \"$*\" >>\"$s/tools/io.calls\"\n"
           "[ \"$#\" -eq 2 ] && [ \"$1\" = get ] || { echo 'usage: io get LINE' >&2; exit 2; }\n"
           "case \"$2\" in bin0|bin1|bin2|bin3|out0|out1) ;; *) exit 1 ;; esac\n"
           "v=$(cat \"$s/gpio/$2\" 2>/dev/null)\n"
           "case \"$v\" in 0|1) echo \"$v\"; exit \"$v\" ;; esac\n"
           "exit 1\n";
}

// "status -v SECTION": prints STATE/status/SECTION and exits with the number in STATE/status/SECTION.exit
// (0 without that file); a section without a text prints nothing and exits with 1. With
// STATE/status/SECTION.delay it first sleeps that many seconds (a tool that hangs before it answers);
// with STATE/status/SECTION.hang it hangs after printing, its output still open, until it is killed.
std::string status_tool(const std::string& state_dir) {
    return "#!/bin/sh\n"
           "# status of the simulated router: the sections of STATE/status/\n"
           "s=" +
           shell_quoted(state_dir) +
           "\n"
           "printf '%s\\n' \"$*\" >>\"$s/tools/status.calls\"\n"
           "while read -r k v; do\n"
           "  [ \"$k\" = Cpus_allowed_list: ] && echo \"$v\" >\"$s/tools/status.affinity\"\n"
           "done </proc/$$/status\n"
           "[ \"$#\" -eq 2 ] && [ \"$1\" = -v ] || { echo 'usage: status -v SECTION' >&2; exit 2; }\n"
           "case \"$2\" in ''|.*|*/*) exit 1 ;; esac\n"
           "f=\"$s/status/$2\"\n"
           "d=$(cat \"$f.delay\" 2>/dev/null)\n"
           "[ -n \"$d\" ] && sleep \"$d\"\n"
           "[ -f \"$f\" ] || exit 1\n"
           "cat \"$f\"\n"
           "[ -e \"$f.hang\" ] && exec sleep 3600\n"
           "e=$(cat \"$f.exit\" 2>/dev/null)\n"
           "exit \"${e:-0}\"\n";
}

struct tool_file {
    std::string path;
    std::string text;
};

// The tools are placed through an overlay on each tool's directory (/bin and /sbin may be links to
// /usr/bin and /usr/sbin), so the rest of the directory stays the host's and nothing on the host changes.
// Upper and work directories live on a scratch tmpfs that is detached again once the overlays hold it.
bool layout_tools(const sim_config& c, std::string* why) {
    std::vector<tool_file> tools;
    for (const char* t : SIM_FAKE_TOOLS) {
        std::string path = t;
        tools.push_back({path, fake_tool(c.state_dir, path.substr(path.rfind('/') + 1))});
    }
    tools.push_back({SIM_IO_TOOL, io_tool(c.state_dir)});
    tools.push_back({SIM_STATUS_TOOL, status_tool(c.state_dir)});

    std::vector<std::string> dirs;
    std::vector<std::vector<const tool_file*>> files;
    for (const tool_file& t : tools) {
        std::string dir = t.path.substr(0, t.path.rfind('/'));
        char real[PATH_MAX];
        if (!realpath(dir.c_str(), real)) return fail(why, "cannot resolve " + dir);
        size_t i = 0;
        while (i < dirs.size() && dirs[i] != real) ++i;
        if (i == dirs.size()) {
            dirs.push_back(real);
            files.emplace_back();
        }
        files[i].push_back(&t);
    }
    const char* scratch = "/mnt";
    if (mount("tmpfs", scratch, "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return fail(why, "cannot mount a scratch tmpfs");
    for (size_t i = 0; i < dirs.size(); ++i) {
        std::string base = std::string(scratch) + "/" + std::to_string(i);
        std::string upper = base + "/upper", work = base + "/work";
        if (!make_dir(base.c_str(), 0755, why) || !make_dir(upper.c_str(), 0755, why) ||
            !make_dir(work.c_str(), 0755, why))
            return false;
        for (const tool_file* t : files[i]) {
            std::string name = t->path.substr(t->path.rfind('/') + 1);
            std::string file = upper + "/" + name;
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
            bool ok =
                fd >= 0 && write(fd, t->text.data(), t->text.size()) == static_cast<ssize_t>(t->text.size());
            if (fd >= 0) close(fd);
            if (!ok || chmod(file.c_str(), 0755) != 0) return fail(why, "cannot write the tool " + name);
        }
        std::string opts = "lowerdir=" + dirs[i] + ",upperdir=" + upper + ",workdir=" + work;
        if (mount("overlay", dirs[i].c_str(), "overlay", 0, opts.c_str()) != 0)
            return fail(why, "cannot mount an overlay on " + dirs[i]);
    }
    if (umount2(scratch, MNT_DETACH) != 0) return fail(why, "cannot detach the scratch tmpfs");
    return true;
}

bool loopback_up(std::string* why) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(why, "cannot open a socket");
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP;
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) fail(why, "cannot bring the loopback up");
    close(s);
    return ok;
}

}  // namespace

bool host_open(const sim_config& c, sim_host* h, std::string* why) {
    h->state = open(c.state_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (h->state < 0) return fail(why, "cannot open the state directory " + c.state_dir);
    h->daemon = open(c.daemon.c_str(), O_PATH | O_CLOEXEC);
    if (h->daemon < 0) return fail(why, "cannot open the daemon " + c.daemon);
    h->dev_null = open("/dev/null", O_PATH | O_CLOEXEC);
    h->dev_zero = open("/dev/zero", O_PATH | O_CLOEXEC);
    h->dev_urandom = open("/dev/urandom", O_PATH | O_CLOEXEC);
    h->dev_full = open("/dev/full", O_PATH | O_CLOEXEC);
    if (h->dev_null < 0 || h->dev_zero < 0 || h->dev_urandom < 0 || h->dev_full < 0)
        return fail(why, "cannot open the host's devices");
    h->dev_fuse = open("/dev/fuse", O_PATH | O_CLOEXEC);
    return true;
}

bool ns_create(const sim_config& c, std::string* why) {
    int flags = CLONE_NEWNS | CLONE_NEWIPC | (c.net ? CLONE_NEWNET : 0);
    if (geteuid() == 0) {
        if (unshare(flags) == 0) return true;
        return fail(why, "cannot create namespaces");
    }
    // A normal user gets root inside a new user namespace, mapped to itself, so that it may mount.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | flags) != 0) return fail(why, "cannot create a user namespace");
    if (!write_file("/proc/self/setgroups", "deny", why) ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n", why) ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n", why))
        return false;
    return true;
}

bool ns_join(int pid, std::string* why) {
    struct kind {
        const char* name;
        int type;
    };
    static constexpr kind kinds[] = {
        {"user", CLONE_NEWUSER}, {"mnt", CLONE_NEWNS}, {"ipc", CLONE_NEWIPC}, {"net", CLONE_NEWNET}};
    int fds[4];
    bool differs[4];
    for (int i = 0; i < 4; ++i) {
        std::string theirs = "/proc/" + std::to_string(pid) + "/ns/" + kinds[i].name;
        std::string ours = std::string("/proc/self/ns/") + kinds[i].name;
        struct stat a, b;
        fds[i] = open(theirs.c_str(), O_RDONLY | O_CLOEXEC);
        if (fds[i] < 0 || fstat(fds[i], &a) != 0 || stat(ours.c_str(), &b) != 0)
            return fail(why, "cannot open " + theirs);
        differs[i] = a.st_ino != b.st_ino || a.st_dev != b.st_dev;
    }
    for (int i = 0; i < 4; ++i)
        if (differs[i] && setns(fds[i], kinds[i].type) != 0)
            return fail(why, std::string("cannot join the router's ") + kinds[i].name + " namespace");
    for (int fd : fds) close(fd);
    return true;
}

bool layout_create(const sim_config& c, const sim_host& h, std::string* why) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(why, "cannot make the mounts private");
    return state_dirs(h.state, why) && layout_run(c, why) && layout_opt(h, why) && layout_var_tmp(why) &&
           layout_gnss(c, why) && layout_dev(h, why) && layout_net(h.state, why) &&
           layout_etc_file(h.state, "hosts", why) && layout_etc_file(h.state, "resolv.conf", why) &&
           layout_tools(c, why) && (!c.net || loopback_up(why));
}

void state_write(int state_fd, const char* name, const std::string& text) {
    std::string path = name;
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    // The supervisor's temporary name, apart from the one the fixture uses.
    std::string tmp = path.substr(0, base) + "." + path.substr(base) + ".sim";
    int fd = openat(state_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (ok) renameat(state_fd, tmp.c_str(), state_fd, name);
}
