// Started by the process tests to report what the child received.
//
//   fdprobe args            writes each argument after argv[0] to standard output, each
//                           followed by a NUL byte
//   fdprobe fds <out> [fd]  writes to <out> the open descriptors ("fds 0 1 2 ..."), one line
//                           per console signal and SIGPIPE ("SIGTERM default|ignored|handled")
//                           and the blocked signals ("mask" and their numbers); with [fd],
//                           first writes "probe\n" to that descriptor
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int listArgs(int argc, char** argv) {
    for (int i = 2; i < argc; ++i)
        std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int listDescriptors(int argc, char** argv) {
    if (argc < 3)
        return 2;
    // Read the descriptor list before opening anything else; the directory's own descriptor
    // is left out.
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 3;
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    closedir(dir);

    if (argc > 3) {
        const int fd = std::atoi(argv[3]);
        if (write(fd, "probe\n", 6) != 6)
            return 4;
    }

    std::string report = "fds";
    std::vector<int> sorted = fds;
    std::sort(sorted.begin(), sorted.end());
    for (int fd : sorted)
        report += " " + std::to_string(fd);
    report += "\n";

    const struct {
        int sig;
        const char* name;
    } signals[] = {{SIGPIPE, "SIGPIPE"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"},
                   {SIGHUP, "SIGHUP"},   {SIGTERM, "SIGTERM"}};
    for (const auto& s : signals) {
        struct sigaction sa {};
        sigaction(s.sig, nullptr, &sa);
        const char* state = sa.sa_handler == SIG_DFL ? "default"
                            : sa.sa_handler == SIG_IGN ? "ignored"
                                                       : "handled";
        report += std::string(s.name) + " " + state + "\n";
    }

    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    report += "mask";
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&mask, sig) == 1)
            report += " " + std::to_string(sig);
    }
    report += "\n";

    FILE* out = std::fopen(argv[2], "w");
    if (!out)
        return 5;
    std::fwrite(report.data(), 1, report.size(), out);
    return std::fclose(out) == 0 ? 0 : 6;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "args") == 0)
        return listArgs(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "fds") == 0)
        return listDescriptors(argc, argv);
    std::fprintf(stderr, "usage: fdprobe args ... | fdprobe fds <out> [fd]\n");
    return 2;
}
