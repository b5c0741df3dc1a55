/*
 * Writes and removes the files that let systemd run this program. Install settles everything that
 * can be refused, the program's path and its quoting, before it creates a file; then it writes the
 * environment file, the unit, and asks for a reload. Uninstall goes by the unit file first and
 * stops there if that cannot be removed. The helpers leave the cause of a failure in errno, which
 * the callers print.
 */
#include "service/serviceinstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "arch/process.h"
#include "service/programpath.h"

namespace vq {

namespace {

constexpr const char kSystemdRunningPath[] = "/run/systemd/system";
constexpr const char kSystemctl[] = "/bin/systemctl";

// Creates `path` afresh with exactly `mode` and writes `text`; errno tells a failure.
bool writeNewFile(const char* path, const std::string& text, mode_t mode) {
    // O_EXCL makes an existing file or link fail with EEXIST, which Install relies on to tell
    // "already there" from a real failure.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // open() applies the umask to the mode; fchmod sets exactly the bits asked for.
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // Kept across close() and unlink(), which may overwrite errno before the caller prints it.
    const int error = errno;
    ::close(fd);
    // A partly written file is removed, so that a later install does not meet it as an existing
    // one.
    if (!ok) {
        ::unlink(path);
        errno = error;
    }
    return ok;
}

// The whole file when it is a regular file no larger than `limit`.
bool readSmallFile(const char* path, size_t limit, std::string* out) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buffer[512];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out->append(buffer, static_cast<size_t>(n));
        // Checked after each block, so a large file is given up after at most one block beyond the
        // limit; *out then holds only a part.
        if (out->size() > limit) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

// Returns 0, or 1 after printing why the reload failed.
int reloadSystemd(std::FILE* out) {
    // This directory exists while systemd is the running init; without it, as in a chroot or
    // container, there is nothing to reload and that counts as success.
    if (::access(kSystemdRunningPath, F_OK) != 0)
        return 0;
    w4::Process systemctl;
    if (!systemctl.start({kSystemctl, "daemon-reload"}, {})) {
        std::fprintf(out, "systemctl daemon-reload failed (%d)\n", errno);
        return 1;
    }
    systemctl.close();
    // The number printed below is systemctl's exit code, whereas the message above prints errno.
    if (systemctl.exitCode() != 0) {
        std::fprintf(out, "systemctl daemon-reload failed (%d)\n",
                     static_cast<int>(systemctl.exitCode()));
        return 1;
    }
    return 0;
}

} // namespace

bool quoteSystemdWord(const std::string& word, std::string* out) {
    std::string quoted = "\"";
    for (const char c : word) {
        // Unsigned, so that UTF-8 bytes from 0x80 up pass instead of looking like negative control
        // characters where char is signed. As an example, /opt/a"b% becomes "/opt/a\"b%%".
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return false;
        switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '%': quoted += "%%"; break;
        case '$': quoted += "$$"; break;
        default: quoted += c;
        }
    }
    quoted += '"';
    *out = std::move(quoted);
    return true;
}

// Several settings lean on the runner: Type=notify waits for its READY=1, Restart=on-failure looks
// at its exit code, and KillMode=mixed sends the first signal to the service alone, which then
// stops the server itself. The default waits for that, 30 s and 5 s, fit within TimeoutStopSec=60.
// The leading "-" before the environment path tolerates a missing file.
bool buildServiceUnit(const std::string& programPath, std::string* out) {
    std::string program;
    if (!quoteSystemdWord(programPath, &program))
        return false;
    *out = "[Unit]\n"
           "Description=Provides a persistent Quorvelle server to send and receive files.\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "NotifyAccess=main\n"
           "EnvironmentFile=-" + std::string(kServiceEnvironmentPath) + "\n"
           "ExecStart=" + program + " server --api-allow-remote-control\n"
           // The server's own logons need PAM's setgid unix_chkpwd, so nothing here may imply
           // NoNewPrivileges; the service runs as root, like the system account it stands for.
           "KillMode=mixed\n"
           "TimeoutStopSec=60\n"
           "Restart=on-failure\n"
           "ProtectControlGroups=yes\n"
           "LimitCORE=0\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
    return true;
}

int Install(std::FILE* out) {
    std::string own;
    if (!ownExecutablePath(&own)) {
        std::fprintf(out, "Cannot install service (%d)\n", errno);
        return 1;
    }
    // The unit gets the path with links resolved; realpath allocates the result, hence the copy
    // and free below.
    char* canonical = ::realpath(own.c_str(), nullptr);
    if (!canonical) {
        std::fprintf(out, "Cannot install service (%d)\n", errno);
        return 1;
    }
    const std::string program(canonical);
    std::free(canonical);

    std::string reason;
    if (!isTrustedProgram(program, &reason)) {
        std::fprintf(out, "Cannot install service: %s\n", reason.c_str());
        return 1;
    }
    std::string unit;
    if (!buildServiceUnit(program, &unit)) {
        std::fprintf(out, "Cannot install service: its path holds a control character\n");
        return 1;
    }

    // An existing environment file is kept with the operator's settings, so EEXIST is no failure
    // here; for the unit below it is one.
    if (!writeNewFile(kServiceEnvironmentPath, kServiceEnvironmentText, 0600) && errno != EEXIST) {
        std::fprintf(out, "Failed to write environment file (%d)\n", errno);
        return 1;
    }
    if (!writeNewFile(kServiceUnitPath, unit, 0644)) {
        std::fprintf(out, "Failed to write unit file (%d)\n", errno);
        return 1;
    }
    // The files stay in place if the reload fails; only the exit code and a second message tell of
    // it.
    std::fprintf(out, "Service installed successfully\n");
    return reloadSystemd(out);
}

int Uninstall(std::FILE* out) {
    if (::unlink(kServiceUnitPath) != 0) {
        std::fprintf(out, "Failed to remove unit file (%d)\n", errno);
        return 1;
    }
    // An enabled service has this link; a missing one is the usual case.
    (void)::unlink(kServiceWantsPath);
    // The operator's own start parameters stay.
    std::string text;
    // sizeof counts the closing NUL, so the limit is 27 for a text of 26 bytes: enough to read an
    // unchanged file whole, while a longer one fails the limit or the comparison and is kept.
    if (readSmallFile(kServiceEnvironmentPath, sizeof kServiceEnvironmentText, &text) &&
        text == kServiceEnvironmentText)
        (void)::unlink(kServiceEnvironmentPath);
    std::fprintf(out, "Service deleted successfully\n");
    return reloadSystemd(out);
}

} // namespace vq
