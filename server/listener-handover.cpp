/* listener-handover: a passed listening socket and the reload that hands it on (see the
 * header). A reload starts the program at the path it was started from, with the same
 * command line, the listener as descriptor 3 (LISTEN_FDS=1, LISTEN_PID=its own pid, as
 * sd_listen_fds(3) wants) and the write end of a pipe as descriptor 4, named in
 * QUELMO_HANDOVER together with the user that started the first server. The new server
 * writes its process id into that pipe once it accepts; end of file before that means it
 * ended, and a new server that stays silent for kReloadReadyMs is ended. */
#include "listener-handover.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quelmo-utils.h"

extern char **environ;

namespace {

const char kHandoverVariable[] = "QUELMO_HANDOVER";
/* Where the new server finds what it is handed. */
const int kListenerDescriptor = 3; /* SD_LISTEN_FDS_START */
const int kReportDescriptor = 4;
/* The pipe's ends are moved above both before the new server is started, so that placing
 * the listener and the pipe never overwrites the other. */
const int kFirstFreeDescriptor = 5;
/* How long a successor that closed its report pipe without reporting is given to end by
 * itself before it is ended, and the step of that wait. */
const int kEndWaitMs = 1000;
const int kEndPollMs = 5;

/* The predecessor's report pipe in a server started by a reload, taken at start; -1
 * otherwise. Written once by handover_announce_serving. */
int predecessor_report = -1;
/* The user that started the first server, as the predecessor named it; -1 when this
 * server was not started by a reload. */
long predecessor_started_by = -1;

char *copy_text(const std::string &text) { return strdup(text.c_str()); }

/* Reads "FD,UID" from QUELMO_HANDOVER, as start_successor writes it, and removes it from
 * the environment: calls and later reloads must not see it. Once per process: the first
 * of its users reads it. */
void take_predecessor_report() {
    static bool taken = false;
    if (taken) return;
    taken = true;
    const char *value = getenv(kHandoverVariable);
    int fd = -1;
    long uid = -1;
    if (value != nullptr && sscanf(value, "%d,%ld", &fd, &uid) == 2 && fd >= 0 && uid >= 0 &&
        fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) {
        predecessor_report = fd;
        predecessor_started_by = uid;
    }
    unsetenv(kHandoverVariable);
}

/* Why descriptor 3 cannot serve 'port', or "" when it can. */
std::string check_passed_listener(int port) {
    if (sd_is_socket_inet(kListenerDescriptor, AF_INET, SOCK_STREAM, 1, 0) <= 0)
        return "Passed socket refused: descriptor 3 is not a listening IPv4 TCP socket";
    struct sockaddr_in bound;
    socklen_t length = sizeof(bound);
    if (getsockname(kListenerDescriptor, reinterpret_cast<struct sockaddr *>(&bound), &length) != 0)
        return std::string("Passed socket refused: getsockname() failed: ") + strerror(errno);
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &bound.sin_addr, address, sizeof(address));
    if ((ntohl(bound.sin_addr.s_addr) >> 24) != 127)
        return std::string("Passed socket refused: it listens on ") + address +
               ", not on a loopback address";
    int passed_port = ntohs(bound.sin_port);
    if (passed_port != port)
        return "Passed socket refused: it listens on port " + std::to_string(passed_port) +
               " but the port argument is " + std::to_string(port);
    return "";
}

/* argv0 as an absolute path, or "" when it cannot be found. */
std::string resolve_program(const char *argv0) {
    if (argv0 == nullptr || argv0[0] == '\0') return "";
    if (argv0[0] == '/') return argv0;
    if (strchr(argv0, '/') != nullptr) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) return "";
        return std::string(cwd) + "/" + argv0;
    }
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + argv0;
        if (access(candidate.c_str(), X_OK) == 0) return resolve_program(candidate.c_str());
        if (end == std::string::npos) return "";
        start = end + 1;
    }
}

/* The new server's environment, prepared before the fork: this process's without the
 * variables of its own start, plus those of the hand-over. The LISTEN_PID entry ends in
 * room for the pid, which the child fills in (fill_pid). */
struct SuccessorEnvironment {
    std::vector<std::string> entries;
    std::vector<char *> pointers; /* into entries, null-terminated */
    size_t pid_entry = 0;         /* index of "LISTEN_PID=" */
};

const size_t kPidRoom = 24;

bool names_variable(const char *entry, const char *name) {
    size_t length = strlen(name);
    return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

void prepare_environment(uid_t started_by, SuccessorEnvironment *env) {
    for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++) {
        if (names_variable(*entry, "LISTEN_PID") || names_variable(*entry, "LISTEN_FDS") ||
            names_variable(*entry, "LISTEN_FDNAMES") || names_variable(*entry, kHandoverVariable))
            continue;
        env->entries.push_back(*entry);
    }
    env->entries.push_back("LISTEN_FDS=1");
    env->entries.push_back(std::string(kHandoverVariable) + "=" + std::to_string(kReportDescriptor) +
                           "," + std::to_string(static_cast<unsigned long>(started_by)));
    env->pid_entry = env->entries.size();
    env->entries.push_back("LISTEN_PID=" + std::string(kPidRoom, '\0'));
    for (std::string &entry : env->entries) env->pointers.push_back(&entry[0]);
    env->pointers.push_back(nullptr);
}

/* Runs in the child of fork(), which has only this thread: everything else of the
 * process may hold locks that no thread will release here, so only async-signal-safe
 * calls follow, on memory prepared before the fork. The child sets LISTEN_PID to its own
 * pid, which exec keeps; that is why the new server is started by fork and exec rather
 * than posix_spawn, which cannot know the pid before the program runs. Never returns. */
[[noreturn]] void exec_successor(const char *program, char **argv, SuccessorEnvironment *env,
                                 int listener, int report, int highest_descriptor) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    bool placed = listener == kListenerDescriptor
                      ? fcntl(listener, F_SETFD, 0) == 0
                      : dup2(listener, kListenerDescriptor) == kListenerDescriptor;
    if (!placed || dup2(report, kReportDescriptor) != kReportDescriptor) _exit(127);
    /* The calls' connections and every other descriptor stay with this server: a
     * connection the new server kept open would never end for Asterisk. */
    if (close_range(kFirstFreeDescriptor, ~0U, 0) != 0)
        for (int fd = kFirstFreeDescriptor; fd <= highest_descriptor; fd++) close(fd);
    quelmo_write_decimal(env->pointers[env->pid_entry] + strlen("LISTEN_PID="),
                         static_cast<unsigned long>(getpid()));
    execve(program, argv, env->pointers.data());
    _exit(127);
}

int highest_descriptor() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > 1 << 20) return 1 << 20;
    return static_cast<int>(limit.rlim_cur) - 1;
}

/* A pipe whose ends are close-on-exec and above the descriptors the child places. */
bool open_report_pipe(int *read_end, int *write_end) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    *read_end = fcntl(ends[0], F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
    *write_end = fcntl(ends[1], F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
    close(ends[0]);
    close(ends[1]);
    if (*read_end >= 0 && *write_end >= 0) return true;
    if (*read_end >= 0) close(*read_end);
    if (*write_end >= 0) close(*write_end);
    return false;
}

size_t count_words(char **argv) {
    size_t count = 0;
    while (argv[count] != nullptr) count++;
    return count;
}

void log_failed_reload(const std::string &why) {
    quelmo_debugf("Reload failed: %s; this server goes on serving", why.c_str());
}

/* Starts the new server; logs and returns false when it cannot be started. */
bool start_successor(Reload *reload) {
    const char *program = reload->program != nullptr ? reload->program : reload->argv[0];
    quelmo_debugf("Reload: starting %s", program);
    if (reload->program == nullptr) {
        log_failed_reload(std::string("the path the program was started from is unknown: ") + program);
        return false;
    }
    if (access(program, X_OK) != 0) {
        log_failed_reload(std::string("cannot start ") + program + ": " + strerror(errno));
        return false;
    }
    int read_end = -1, write_end = -1;
    if (!open_report_pipe(&read_end, &write_end)) {
        log_failed_reload(std::string("pipe() failed: ") + strerror(errno));
        return false;
    }
    SuccessorEnvironment env;
    prepare_environment(reload->started_by, &env);
    /* The same command line, named by the resolved path: the new server's own reload then
     * finds the program wherever its current directory is. */
    std::vector<char *> argv(reload->argv, reload->argv + count_words(reload->argv) + 1);
    argv[0] = reload->program;
    int highest = highest_descriptor();
    pid_t child = fork();
    if (child == 0) exec_successor(program, argv.data(), &env, reload->listener, write_end, highest);
    int fork_error = errno;
    close(write_end);
    if (child < 0) {
        close(read_end);
        log_failed_reload(std::string("fork() failed: ") + strerror(fork_error));
        return false;
    }
    reload->successor = child;
    reload->ready = read_end;
    reload->deadline_ms = quelmo_monotonic_ms() + kReloadReadyMs;
    return true;
}

/* How a reaped process ended, in words. */
std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 127) return "it could not be run (status 127)";
        return "it ended with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
    return "it ended";
}

pid_t wait_for_child(pid_t child, int *status, int flags) {
    pid_t reaped;
    do reaped = waitpid(child, status, flags);
    while (reaped < 0 && errno == EINTR);
    return reaped;
}

void forget_successor(Reload *reload) {
    if (reload->ready >= 0) close(reload->ready);
    reload->ready = -1;
    reload->successor = -1;
}

/* Whether child has ended within wait_ms (reaped, *status set). A child that has just
 * closed its end of the pipe by ending is not yet reapable in that moment. */
bool child_ended_within(pid_t child, int *status, int wait_ms) {
    for (int waited = 0;; waited += kEndPollMs) {
        if (wait_for_child(child, status, WNOHANG) == child) return true;
        if (waited >= wait_ms) return false;
        usleep(kEndPollMs * 1000);
    }
}

/* Ends a successor that failed to start, reaps it and logs why. 'ending' says it has
 * closed its report pipe, so it is probably ending by itself. */
void fail_successor(Reload *reload, const std::string &why, bool ending) {
    int status = 0;
    std::string how;
    if (child_ended_within(reload->successor, &status, ending ? kEndWaitMs : 0)) {
        how = describe_status(status);
    } else {
        kill(reload->successor, SIGKILL);
        wait_for_child(reload->successor, &status, 0);
        how = "it was ended";
    }
    log_failed_reload("the new server (process " + std::to_string(reload->successor) + ") " +
                      why + ": " + how);
    forget_successor(reload);
}

/* Reads the successor's report. Returns 1 when it serves, 0 when it failed (logged). */
int take_report(Reload *reload) {
    pid_t serving = 0;
    ssize_t got;
    do got = read(reload->ready, &serving, sizeof(serving));
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof(serving))) {
        fail_successor(reload, "did not start serving", true);
        return 0;
    }
    quelmo_debugf("Reload: handed over to process %ld", static_cast<long>(serving));
    /* A successor that became a daemon has ended its first process: reap it. One that
     * serves itself is left running; it outlives this server. */
    int status = 0;
    wait_for_child(reload->successor, &status, WNOHANG);
    forget_successor(reload);
    return 1;
}

/* Takes one SIGHUP off the signalfd; true when one was there. */
bool take_reload_signal(int signals) {
    struct signalfd_siginfo info;
    ssize_t got;
    do got = read(signals, &info, sizeof(info));
    while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof(info));
}

}  // namespace

int handover_take_passed_listener(int port, char **why) {
    *why = nullptr;
    take_predecessor_report();
    int passed = sd_listen_fds(1);
    if (passed < 0) {
        *why = copy_text(std::string("Passed socket refused: sd_listen_fds() failed: ") + strerror(-passed));
        return -1;
    }
    if (passed == 0) return 0;
    if (passed > 1) {
        *why = copy_text("Passed socket refused: " + std::to_string(passed) +
                         " descriptors were passed, one listening socket is expected");
        return -1;
    }
    std::string fault = check_passed_listener(port);
    if (!fault.empty()) {
        *why = copy_text(fault);
        return -1;
    }
    /* Shared with the other server during a reload: both accept without blocking. */
    fcntl(kListenerDescriptor, F_SETFL, fcntl(kListenerDescriptor, F_GETFL) | O_NONBLOCK);
    return 1;
}

bool handover_started_by_reload(void) { return predecessor_report >= 0; }

uid_t handover_starting_user(void) {
    take_predecessor_report();
    return predecessor_started_by >= 0 ? static_cast<uid_t>(predecessor_started_by) : getuid();
}

void handover_announce_serving(void) {
    pid_t self = getpid();
    if (predecessor_report >= 0) {
        ssize_t written;
        do written = write(predecessor_report, &self, sizeof(self));
        while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(sizeof(self)))
            quelmo_debugf("Reload: cannot report to the previous server: %s", strerror(errno));
        close(predecessor_report);
        predecessor_report = -1;
    }
    int sent = sd_notifyf(0, "MAINPID=%ld\nREADY=1", static_cast<long>(self));
    if (sent < 0) quelmo_debugf("sd_notify() failed: %s", strerror(-sent));
}

void reload_prepare(Reload *reload, char **argv) {
    reload->signals = -1;
    reload->listener = -1;
    std::string program = resolve_program(argv[0]);
    reload->program = program.empty() ? nullptr : copy_text(program);
    reload->argv = argv;
    reload->started_by = handover_starting_user();
    reload->successor = -1;
    reload->ready = -1;
    reload->deadline_ms = 0;
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hangup, nullptr);
}

int reload_open(Reload *reload, int listener) {
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    reload->listener = listener;
    reload->signals = signalfd(-1, &hangup, SFD_CLOEXEC | SFD_NONBLOCK);
    return reload->signals >= 0 ? 0 : -1;
}

int reload_poll_timeout_ms(const Reload *reload) {
    if (reload->successor < 0) return -1;
    long long left = reload->deadline_ms - quelmo_monotonic_ms();
    return left <= 0 ? 0 : static_cast<int>(left);
}

int reload_step(Reload *reload, bool signal_ready, bool report_ready) {
    if (signal_ready && take_reload_signal(reload->signals)) {
        if (reload->successor >= 0)
            quelmo_debugf("Reload already under way (process %ld starting): SIGHUP ignored",
                          static_cast<long>(reload->successor));
        else if (start_successor(reload))
            return 0; /* its report comes later */
    }
    if (reload->successor < 0) return 0;
    if (report_ready) return take_report(reload);
    if (quelmo_monotonic_ms() >= reload->deadline_ms) {
        /* A report that came in this moment still counts. */
        struct pollfd report = {reload->ready, POLLIN, 0};
        if (poll(&report, 1, 0) > 0) return take_report(reload);
        fail_successor(reload, "did not serve within " + std::to_string(kReloadReadyMs / 1000) + " s", false);
    }
    return 0;
}

void reload_abandon(Reload *reload) {
    if (reload->successor < 0) return;
    quelmo_debugf("Reload abandoned: stopping; process %ld told to stop",
                  static_cast<long>(reload->successor));
    kill(reload->successor, SIGTERM);
    forget_successor(reload);
}
