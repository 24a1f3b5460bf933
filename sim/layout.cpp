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

bool layout_run(const sim_config& c, std::string* why) {
    return mount_tmpfs("/run", why) && (!c.run_dir || make_dir("/run/qelvar", 0755, why)) &&
           make_dir("/run/lock", 01777, why);
}

bool layout_opt(const sim_host& h, std::string* why) {
    return mount_tmpfs("/opt", why) && make_dir("/opt/qelvar", 0755, why) &&
           make_dir("/opt/qelvar/bin", 0755, why) && make_dir("/opt/qelvar/etc", 0755, why) &&
           bind_file(h.daemon, SIM_DAEMON_PATH, why) && copy_settings(h.state, why);
}

bool make_symlink(const char* target, const char* path, std::string* why) {
    if (symlink(target, path) == 0) return true;
    return fail(why, std::string("cannot create ") + path);
}

bool layout_dev(const sim_host& h, std::string* why) {
    if (!mount_tmpfs("/dev", why)) return false;
    if (!bind_file(h.dev_null, "/dev/null", why) || !bind_file(h.dev_zero, "/dev/zero", why) ||
        !bind_file(h.dev_urandom, "/dev/urandom", why))
        return false;
    if (h.dev_fuse >= 0 && !bind_file(h.dev_fuse, "/dev/fuse", why)) return false;
    if (!make_dir("/dev/pts", 0755, why)) return false;
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
        return fail(why, "cannot mount a devpts instance");
    return make_symlink("pts/ptmx", "/dev/ptmx", why) && make_symlink("/proc/self/fd", "/dev/fd", why) &&
           make_symlink("/proc/self/fd/0", "/dev/stdin", why) &&
           make_symlink("/proc/self/fd/1", "/dev/stdout", why) &&
           make_symlink("/proc/self/fd/2", "/dev/stderr", why);
}

// A fake tool: appends its arguments as one line to STATE/tools/NAME.calls, prints STATE/tools/NAME.out
// and exits with the number in STATE/tools/NAME.status (0 without that file).
std::string fake_tool(const std::string& state_dir, const std::string& name) {
    std::string quoted = "'";
    for (char ch : state_dir + "/tools/" + name) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "'";
    return "#!/bin/sh\n"
           "# " + name + " of the simulated router: records its call instead of acting\n"
           "t=" + quoted + "\n"
           "printf '%s\\n' \"$*\" >>\"$t.calls\"\n"
           "[ -r \"$t.out\" ] && cat \"$t.out\"\n"
           "s=$(cat \"$t.status\" 2>/dev/null)\n"
           "exit \"${s:-0}\"\n";
}

// The fakes are placed through an overlay on each tool's directory (/bin and /sbin may be links to
// /usr/bin and /usr/sbin), so the rest of the directory stays the host's and nothing on the host changes.
// Upper and work directories live on a scratch tmpfs that is detached again once the overlays hold it.
bool layout_tools(const sim_config& c, int state_fd, std::string* why) {
    if (mkdirat(state_fd, "tools", 0755) != 0 && errno != EEXIST) return fail(why, "cannot create STATE/tools");
    std::vector<std::string> dirs;
    std::vector<std::vector<std::string>> names;
    for (const char* tool : SIM_FAKE_TOOLS) {
        std::string path = tool;
        std::string dir = path.substr(0, path.rfind('/'));
        char real[PATH_MAX];
        if (!realpath(dir.c_str(), real)) return fail(why, "cannot resolve " + dir);
        size_t i = 0;
        while (i < dirs.size() && dirs[i] != real) ++i;
        if (i == dirs.size()) {
            dirs.push_back(real);
            names.emplace_back();
        }
        names[i].push_back(path.substr(path.rfind('/') + 1));
    }
    const char* scratch = "/mnt";
    if (mount("tmpfs", scratch, "tmpfs", MS_NOSUID, "mode=0755") != 0) return fail(why, "cannot mount a scratch tmpfs");
    for (size_t i = 0; i < dirs.size(); ++i) {
        std::string base = std::string(scratch) + "/" + std::to_string(i);
        std::string upper = base + "/upper", work = base + "/work";
        if (!make_dir(base.c_str(), 0755, why) || !make_dir(upper.c_str(), 0755, why) ||
            !make_dir(work.c_str(), 0755, why))
            return false;
        for (const std::string& n : names[i]) {
            std::string file = upper + "/" + n;
            std::string text = fake_tool(c.state_dir, n);
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
            bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) close(fd);
            if (!ok || chmod(file.c_str(), 0755) != 0) return fail(why, "cannot write the fake " + n);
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
    if (h->dev_null < 0 || h->dev_zero < 0 || h->dev_urandom < 0)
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
    static constexpr kind kinds[] = {{"user", CLONE_NEWUSER}, {"mnt", CLONE_NEWNS}, {"ipc", CLONE_NEWIPC},
                                     {"net", CLONE_NEWNET}};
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
    return layout_run(c, why) && layout_opt(h, why) && layout_dev(h, why) && layout_tools(c, h.state, why) &&
           (!c.net || loopback_up(why));
}

void state_write(int state_fd, const char* name, const std::string& text) {
    std::string tmp = std::string(".") + name + ".tmp";
    int fd = openat(state_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (ok) renameat(state_fd, tmp.c_str(), state_fd, name);
}
