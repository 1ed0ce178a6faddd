/*
 * Turns command-line file names into checked input/output pairs and processes each pair in its own
 * forked process. PlanJobs comes first and rejects bad or clashing outputs before audio is
 * processed; RunJobs then keeps up to a given number of workers going. A worker reports through
 * pipes for output, errors and progress, and the parent polls them until all three close, then
 * reaps the worker and prints its text in one piece. The parent's signal handler shares g_workers
 * and g_signal with the main loop, which is why the cleanup signals are blocked around changes to
 * that table.
 */
#include "tools/Batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace tavio {

namespace {

// Last component of a path, ignoring trailing slashes: "a/b//" gives "b". The path "/" gives an
// empty string.
std::string BaseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// mkdir -p.
void MakeFolder(const std::string& dir) {
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash: "/a/b" creates "/a", then "/a/b". The last
        // round finds no slash, takes the whole path and ends the loop.
        pos = dir.find('/', pos + 1);
        part = dir.substr(0, pos);
        if (part.empty() || mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
        throw ToolError("cannot create output folder '" + part + "': " + std::strerror(errno));
    }
    struct stat st {};
    // EEXIST above also covers a plain file of that name, so the final path is checked here. stat
    // follows links, so a link to a folder is accepted.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw ToolError("output folder '" + dir + "' is not a folder", 2);
}

// Words for an error message. The link case can only match a mode obtained from lstat, since stat
// looks through links.
const char* FileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// The cleanup signals reach the parent: it passes them on to its workers, which
// remove their temporary files, then ends the same way.
constexpr int kMaxWorkers = 1024;
// Process ids of live workers by slot, 0 for a free one. The handler scans the whole table at
// arbitrary moments.
volatile pid_t g_workers[kMaxWorkers];
volatile sig_atomic_t g_signal = 0;

// Runs as a signal handler, so it keeps to storing a flag and calling kill, which is permitted
// there. The main loop does the rest once it sees g_signal.
void ForwardSignal(int sig) {
    g_signal = sig;
    for (int i = 0; i < kMaxWorkers; ++i)
        if (g_workers[i] > 0) kill(g_workers[i], sig);
}

sigset_t CleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    return set;
}

// The parent's record of one child: job indexes the job list, slot indexes g_workers, and a
// descriptor of -1 marks a closed stream.
struct Worker {
    size_t job = 0;
    pid_t pid = -1;
    int slot = -1;
    int outFd = -1, errFd = -1, progressFd = -1;
    std::string out, err;
    int percent = 0;
};

// Reads what is there; false at the end of the stream.
bool Drain(int& fd, std::string& into) {
    char chunk[4096];
    // One read per call; more waiting data makes the next poll return at once, so one busy worker
    // cannot hold up the others.
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
        into.append(chunk, static_cast<size_t>(n));
        return true;
    }
    // An interrupted or empty read is not the end; the stream stays open for the next round.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    close(fd);
    // The caller's descriptor is changed through the reference, which is how RunJobs learns that
    // the stream is finished.
    fd = -1;
    return false;
}

// Body of the child process. It works on its own copy of the options and turns exceptions derived
// from std::exception into an exit status for the parent.
[[noreturn]] void RunWorker(const Job& job, ProcessOptions options, int progressFd) {
    RemoveTemporaryOnSignals();
    const sigset_t set = CleanupSignals();
    // The signals have been blocked since before the fork. Unblocking after the call above leaves
    // one that arrives early pending until that call has returned.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    options.target = job.target;
    options.progressFd = progressFd;
    int code = 0;
    try {
        const RunSummary summary = ProcessFile(job.in, job.out, options);
        // With the audio on standard output, the summary goes to the error stream.
        if (!options.quiet) PrintSummary(job.in, job.out, options, summary, job.out == "-" ? stderr : stdout);
    } catch (const ToolError& e) {
        std::fprintf(stderr, "tavio: %s\n", e.what());
        code = e.code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavio: %s: %s\n", job.in.c_str(), e.what());
        code = 1;
    }
    // _exit does not write out stdio buffers, so without these flushes the summary or error text
    // could be lost. It also skips exit handlers inherited from the parent.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

// Draws one bar per running worker on the error stream and redraws them in place. Other text must
// be preceded by Clear, or the next redraw would erase the wrong lines.
class ProgressLines {
public:
    explicit ProgressLines(bool enabled) : enabled_(enabled) {}
    bool enabled() const { return enabled_; }
    void Clear() {
        // With no lines shown nothing is sent, because terminals treat a cursor-up count of 0 as
        // 1.
        if (!enabled_ || shown_ == 0) return;
        // Returns to the line start, moves up over the lines drawn last time and erases from there
        // to the end of the screen.
        std::fprintf(stderr, "\r\033[%dA\033[J", shown_);
        shown_ = 0;
    }
    void Draw(const std::vector<Worker>& running, const std::vector<Job>& jobs) {
        if (!enabled_) return;
        Clear();
        for (const auto& w : running) {
            // The bar is 30 characters wide and rounds down: 45 percent gives 13 marks and 17
            // spaces.
            const int filled = w.percent * 30 / 100;
            std::fprintf(stderr, "[%.*s%*s] %3d%% %s\n", filled, "##############################", 30 - filled, "", w.percent,
                         jobs[w.job].in.c_str());
        }
        shown_ = static_cast<int>(running.size());
        std::fflush(stderr);
    }

private:
    bool enabled_;
    int shown_ = 0;
};

}  // namespace

// With an output folder each input keeps its base name there; otherwise exactly one input and one
// output are expected. Throws on the first problem found, before a worker exists.
std::vector<Job> PlanJobs(const std::vector<std::string>& files, const std::string& outDir, bool writeThrough) {
    std::vector<Job> jobs;
    if (!outDir.empty()) {
        if (files.empty()) throw ToolError("expected at least one input with -o DIR", 2);
        MakeFolder(outDir);
        for (const auto& in : files) jobs.push_back({in, outDir + "/" + BaseName(in), OutputTarget::Replace});
    } else {
        if (files.size() != 2) throw ToolError("expected IN OUT (or IN... -o DIR)", 2);
        jobs.push_back({files[0], files[1], OutputTarget::Replace});
    }

    std::map<std::string, std::string> claimed;  // output -> the input that writes it
    for (auto& job : jobs) {
        if (job.out == "-") {
            job.target = OutputTarget::Stream;
            continue;
        }
        // Catches inputs from different folders with equal names: a/x.wav and b/x.wav would both
        // become DIR/x.wav. On a clash, at refers to the earlier input.
        auto [at, fresh] = claimed.emplace(job.out, job.in);
        if (!fresh)
            throw ToolError("inputs '" + at->second + "' and '" + job.in + "' would both be written to '" + job.out +
                            "'; give them different names or separate output folders", 2);
        struct stat link {};
        // lstat examines the name itself, so a link whose target is missing still counts as
        // existing and is handled below.
        if (lstat(job.out.c_str(), &link) != 0) continue;  // a new file
        struct stat target {};
        const bool resolved = stat(job.out.c_str(), &target) == 0;
        if (!S_ISREG(link.st_mode)) {
            if (S_ISDIR(link.st_mode) || (resolved && S_ISDIR(target.st_mode)))
                throw ToolError("output '" + job.out + "' is a folder", 2);
            if (!writeThrough)
                throw ToolError("output '" + job.out + "' is " + FileKind(link.st_mode) +
                                ", not a regular file; tavio replaces only regular files (--write-through writes into it)", 2);
            if (S_ISLNK(link.st_mode) && (!resolved || S_ISREG(target.st_mode))) {
                // Through the link: the file it names is replaced, the link stays.
                char real[PATH_MAX];
                if (realpath(job.out.c_str(), real) != nullptr) job.out = real;
            } else {
                // A device, a pipe or a link to one is written into, because replacing it would
                // put a regular file in its place.
                job.target = OutputTarget::Stream;
            }
        }
        // From here on target is needed, and it is filled in only when stat succeeded.
        if (!resolved) continue;
        for (const auto& other : jobs) {
            const std::string& in = other.in;
            struct stat source {};
            // Device and inode identify a file whatever its path, so hard links, symbolic links
            // and different spellings are caught. Each output is compared with all inputs, not
            // just its own.
            if (stat(in.c_str(), &source) == 0 && source.st_dev == target.st_dev && source.st_ino == target.st_ino)
                throw ToolError("output '" + job.out + "' is the same file as input '" + in + "'; tavio never overwrites its input", 2);
        }
    }
    size_t streams = 0;
    for (const auto& job : jobs) streams += job.out == "-" ? 1 : 0;
    if (streams > 0 && jobs.size() > 1) throw ToolError("standard output ('-') takes one file", 2);
    return jobs;
}

// Returns 0 when all workers succeed, otherwise the first nonzero code in order of finishing. A
// failed job does not stop the remaining ones.
int RunJobs(const std::vector<Job>& jobs, const ProcessOptions& options, int parallel) {
    // The upper limit keeps slot numbers inside g_workers.
    parallel = std::clamp(parallel, 1, kMaxWorkers);
    const sigset_t cleanup = CleanupSignals();
    struct sigaction sa {};
    sa.sa_handler = ForwardSignal;
    sigemptyset(&sa.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    // Workers inherit this, so writing to a closed pipe fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < kMaxWorkers; ++i) g_workers[i] = 0;

    ProgressLines progress(!options.quiet && isatty(STDERR_FILENO) != 0);
    std::vector<Worker> running;
    std::vector<bool> slots(static_cast<size_t>(parallel), false);
    size_t next = 0;
    int result = 0;
    // Text still buffered at a fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    while ((next < jobs.size() || !running.empty()) && g_signal == 0) {
        while (next < jobs.size() && static_cast<int>(running.size()) < parallel && g_signal == 0) {
            Worker w;
            w.job = next;
            int out[2], err[2], prog[2];
            if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(prog, O_CLOEXEC) != 0)
                throw ToolError(std::string("cannot start a worker process: ") + std::strerror(errno));
            // Held back until the pid is stored; otherwise a signal between fork and the store
            // would not be forwarded to the new worker.
            sigprocmask(SIG_BLOCK, &cleanup, nullptr);
            w.pid = fork();
            if (w.pid == 0) {
                // When the audio itself goes to standard output, the worker keeps the parent's
                // stream; all other output is captured through the pipes.
                if (jobs[next].out != "-") dup2(out[1], STDOUT_FILENO);
                dup2(err[1], STDERR_FILENO);
                RunWorker(jobs[next], options, progress.enabled() ? prog[1] : -1);
            }
            if (w.pid < 0) {
                sigprocmask(SIG_UNBLOCK, &cleanup, nullptr);
                throw ToolError(std::string("cannot start a worker process: ") + std::strerror(errno));
            }
            // A free slot exists, because fewer than parallel workers are running at this point.
            for (size_t i = 0; i < slots.size(); ++i)
                if (!slots[i]) {
                    slots[i] = true;
                    w.slot = static_cast<int>(i);
                    g_workers[i] = w.pid;
                    break;
                }
            sigprocmask(SIG_UNBLOCK, &cleanup, nullptr);
            // The parent must drop its write ends, or the pipes would never report their end.
            // Doing so before the next fork also keeps later workers from inheriting them.
            close(out[1]);
            close(err[1]);
            close(prog[1]);
            w.outFd = out[0];
            w.errFd = err[0];
            w.progressFd = prog[0];
            running.push_back(std::move(w));
            ++next;
        }
        progress.Draw(running, jobs);

        // Rebuilt each round, since streams close and workers come and go.
        std::vector<pollfd> fds;
        for (const auto& w : running)
            for (const int fd : {w.outFd, w.errFd, w.progressFd})
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        if (!fds.empty() && poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            throw ToolError(std::string("waiting for the workers failed: ") + std::strerror(errno));
        for (auto& w : running) {
            auto ready = [&](int fd) {
                // A hang-up counts as ready too, so that Drain gets to read the end of the stream
                // and close it.
                for (const auto& p : fds)
                    if (p.fd == fd && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
                return false;
            };
            if (w.outFd >= 0 && ready(w.outFd)) Drain(w.outFd, w.out);
            if (w.errFd >= 0 && ready(w.errFd)) Drain(w.errFd, w.err);
            if (w.progressFd >= 0 && ready(w.progressFd)) {
                std::string bytes;
                Drain(w.progressFd, bytes);
                // Each byte is a percentage, and only the newest matters when several have queued
                // up.
                if (!bytes.empty()) w.percent = static_cast<unsigned char>(bytes.back());
            }
        }
        // A worker whose streams are all closed has finished.
        for (auto it = running.begin(); it != running.end();) {
            if (it->outFd >= 0 || it->errFd >= 0 || it->progressFd >= 0) {
                ++it;
                continue;
            }
            int status = 0;
            while (waitpid(it->pid, &status, 0) < 0 && errno == EINTR) {
            }
            sigprocmask(SIG_BLOCK, &cleanup, nullptr);
            // Once reaped, the pid may be reused by the system, so forwarding to it ends here. The
            // slot becomes available to the next worker.
            g_workers[it->slot] = 0;
            slots[static_cast<size_t>(it->slot)] = false;
            sigprocmask(SIG_UNBLOCK, &cleanup, nullptr);
            // The bars are removed first and the held-back text then printed whole, so messages of
            // parallel workers do not mix.
            progress.Clear();
            std::fputs(it->err.c_str(), stderr);
            std::fputs(it->out.c_str(), stdout);
            std::fflush(stdout);
            std::fflush(stderr);
            // A worker ended by a signal has no exit status and counts as failure 1.
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            if (!WIFEXITED(status))
                std::fprintf(stderr, "tavio: processing '%s' ended by signal %d\n", jobs[it->job].in.c_str(), WTERMSIG(status));
            if (code != 0 && result == 0) result = code;
            it = running.erase(it);
        }
    }
    if (g_signal != 0) {
        // Wait for the workers to remove their temporary files, then end as the signal would.
        for (const auto& w : running) {
            // A worker not yet waited for keeps its pid even after it has ended, so this cannot
            // reach an unrelated process.
            kill(w.pid, g_signal);
            while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        progress.Clear();
        const int sig = g_signal;
        // Restoring the default action and raising the signal again lets the caller see a death by
        // that signal. The return below serves only if the process survives; for SIGINT it gives
        // 128 + 2 = 130.
        signal(sig, SIG_DFL);
        raise(sig);
        return 128 + sig;
    }
    return result;
}

}  // namespace tavio
