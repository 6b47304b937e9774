/* quelmo.fast: entry point of the FastAGI server. Reads the command line, binds the
 * listening socket on 127.0.0.1, gives up root, optionally becomes a daemon, and hands
 * each accepted connection to a call thread of its own; this thread only accepts.
 * Accepts only while enough descriptors are left to serve the call, and stops on SIGTERM
 * or SIGINT once the running calls have ended (read through a signalfd on this thread:
 * no handler). Serves only connections whose other end belongs to an allowed user
 * (peer-owner). Reads the installation's database key once, before anything else, and
 * does not start without it. Serves a listening socket passed by the service manager
 * instead of binding one, and on SIGHUP hands it to a new server and retires
 * (listener-handover). A fault ends the process by its signal (quelmo-utils); a failed
 * start says why on standard error as well as in the debug log (fail). */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "listener-handover.h"
#include "peer-owner.h"
#include "quelmo-call.h"
#include "quelmo-db.h"
#include "quelmo-key.h"
#include "quelmo-paths.h"
#include "quelmo-utils.h"

namespace {

/* The project version from CMake (QUELMO_VERSION), the same text the package carries. */
const char QUELMO_FAST_VERSION[] = QUELMO_VERSION;
const int kServerIdMax = 9;
const int kListenBacklog = 256;
/* Descriptors a new call needs besides those already open: its connection, the files
 * it opens at once (kCallFileOpens), with room to spare. */
const int kNewCallDescriptors = 8;
/* Files a running call may open at once besides its connection: while being dispatched
 * its two databases, the database error log and the debug log; while ringing the debug
 * log and a dial-plan file. Calls are dispatched at the same time, so every running call
 * keeps this many free for itself. */
const int kCallFileOpens = 4;
/* Far more than a running call ever holds: while even this many per call leaves room,
 * the descriptors are not counted before an accept. */
const int kCallDescriptorsAtMost = 16;
/* Step of the waits for free descriptors. */
const int kDescriptorWaitMs = 50;
/* How long a stop lets running calls finish. */
const int kStopWaitMs = 30 * 1000;
const int kStopPollMs = 100;

struct StartOptions {
    char ServerID[kServerIdMax + 1];
    int port;
    int daemonize;
    std::vector<const char *> allow_users; /* the words after each -a, in argv */
};

void print_usage() {
    fputs("Usage:  quelmo.fast [ -d ] [ -a USER ]... <SERVER ID> <SERVER PORT>\n", stderr);
    fputs("        quelmo.fast -V\n", stderr);
}

/* A port operand: a whole decimal number from 1 to 65535, digits only. */
bool parse_port(const char *text, int *port) {
    long value = 0;
    for (const char *digit = text; *digit != '\0'; digit++) {
        if (*digit < '0' || *digit > '9') return false;
        value = value * 10 + (*digit - '0');
        if (value > 65535) return false;
    }
    if (text[0] == '\0' || value == 0) return false;
    *port = static_cast<int>(value);
    return true;
}

/* Reads the command line. Returns -1 when the server should start, otherwise the exit
 * status after printing the version or the usage text. "-d" counts only as the first
 * word; each "-a USER" follows it, before the operands. */
int parse_command_line(int argc, char **argv, StartOptions *options) {
    if (argc >= 2 && argc <= 4 && strcmp(argv[1], "-V") == 0) {
        fprintf(stderr, "quelmo.fast version %s\n", QUELMO_FAST_VERSION);
        return 0;
    }
    int next = 1;
    options->daemonize = argc > 1 && strcmp(argv[1], "-d") == 0 ? 0 : 1;
    if (options->daemonize == 0) next++;
    while (next + 1 < argc && strcmp(argv[next], "-a") == 0) {
        options->allow_users.push_back(argv[next + 1]);
        next += 2;
    }
    /* The operands; without -d one more word is accepted and ignored. */
    int operands = argc - next;
    const char *id = nullptr, *port = nullptr;
    if (operands == 2 || (operands == 3 && options->daemonize == 1)) {
        id = argv[next];
        port = argv[next + 1];
    }
    /* A longer identifier is refused rather than cut: a cut one could name another
     * server's databases. */
    if (id == nullptr || strlen(id) > static_cast<size_t>(kServerIdMax)) {
        print_usage();
        return 1;
    }
    if (!parse_port(port, &options->port)) {
        print_usage();
        return 1;
    }
    strcpy(options->ServerID, id);
    return -1;
}

/* Logs message and ends the process with status 1. The message also goes to standard
 * error (after the program's name), so a start by hand shows why it failed; once the
 * server is a daemon that leads to /dev/null. */
[[noreturn]] void fail(const char *message) {
    quelmo_debug(const_cast<char *>(message));
    fprintf(stderr, "quelmo.fast: %s\n", message);
    exit(1);
}

/* fail with "<what>: <system error text>" of errno. */
[[noreturn]] void fail_with_errno(const char *what) {
    char message[512];
    snprintf(message, sizeof(message), "%s: %s", what, strerror(errno));
    fail(message);
}

/* Reads the database key file and hands the key to the store. Without a readable,
 * well-formed key the server would find no record for any call, so it stops with status 1,
 * saying which file and what is wrong on standard error and in the debug log. */
void load_database_key() {
    QUELMO_KEY key;
    char *error = nullptr;
    int status = key_read_file(QUELMO_KEY_FILE, &key, &error);
    if (status != 0) {
        std::string message = error != nullptr ? error : "cannot read the key file " QUELMO_KEY_FILE;
        if (status == ENOENT) message += QUELMO_KEY_MISSING_HINT;
        free(error);
        fail(message.c_str());
    }
    db_set_key(&key);
    key_wipe(&key);
}

/* Raises the soft descriptor limit to the hard one: every ringing call holds one. A
 * failure is logged and the server goes on with the limit it has. */
void raise_descriptor_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        quelmo_debugf("setrlimit() failed: %s", strerror(errno));
}

/* The soft descriptor limit, capped to what an int holds. */
long descriptor_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > 0x7fffffff) return 0x7fffffff;
    return static_cast<long>(limit.rlim_cur);
}

/* Gives up root for good once the socket is bound: the supplementary groups, the group
 * id, then the user id; in this order because without the user id root the group steps
 * are no longer allowed. A server started by an ordinary user with the configured group
 * skips the group steps, which it neither needs nor may take. Any failure ends the
 * server with status 1: it never runs with part of root's rights. */
void drop_privileges() {
    bool group_set = geteuid() != 0 && getgid() == static_cast<gid_t>(QUELMO_RUN_GID) &&
                     getegid() == static_cast<gid_t>(QUELMO_RUN_GID);
    if (!group_set) {
        if (setgroups(0, nullptr) != 0) fail_with_errno("setgroups() failed");
        if (setgid(QUELMO_RUN_GID) != 0) {
            char what[64];
            int error = errno;
            snprintf(what, sizeof(what), "setgid(%d) failed", QUELMO_RUN_GID);
            errno = error;
            fail_with_errno(what);
        }
    }
    if (setuid(QUELMO_RUN_UID) != 0) {
        char message[64];
        snprintf(message, sizeof(message), "setuid(%d) failed", QUELMO_RUN_UID);
        fail(message);
    }
    if (QUELMO_RUN_UID != 0 && setuid(0) == 0) fail("setuid(0) succeeded: root was not given up");
}

/* Blocks SIGTERM and SIGINT in this thread and so in every thread started later; they
 * are read from the descriptor open_stop_signals gives. REQUIRES: no thread runs yet. */
void block_stop_signals(sigset_t *signals) {
    sigemptyset(signals);
    sigaddset(signals, SIGTERM);
    sigaddset(signals, SIGINT);
    sigprocmask(SIG_BLOCK, signals, nullptr);
}

int open_stop_signals(const sigset_t *signals) {
    int descriptor = signalfd(-1, signals, SFD_CLOEXEC);
    if (descriptor < 0) fail_with_errno("signalfd() failed");
    return descriptor;
}

/* What the accept loop and the stop work with. */
struct Server {
    int listener;        /* listening socket, non-blocking */
    int stop_signals;    /* signalfd of SIGTERM and SIGINT */
    Reload *reload;      /* SIGHUP and the successor it starts; main's */
    long limit;          /* soft descriptor limit */
    int open_at_start;   /* descriptors open before the first call */
    char *server_id;
    PeerCheck *peers;    /* who may connect; main's, used by this thread alone */
};

/* Takes a stop signal when one arrives within timeout_ms. Returns its number, or 0 when
 * none came. */
int take_stop_signal(int stop_signals, int timeout_ms) {
    struct pollfd wait = {stop_signals, POLLIN, 0};
    if (poll(&wait, 1, timeout_ms) <= 0) return 0;
    struct signalfd_siginfo info;
    if (read(stop_signals, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) return 0;
    return static_cast<int>(info.ssi_signo);
}

/* Descriptors the process has open, or -1 when they cannot be counted. */
int count_open_descriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count - 1; /* the directory's own */
}

/* Whether one more call can be accepted while every running call can still open its
 * files. No descriptor left even for counting them is a shortage; a system without
 * /proc cannot tell, and accepts. */
bool enough_descriptors(const Server *server) {
    /* Counting costs a directory read per call: skipped while even a generous bound on
     * what the running calls hold leaves the reserve free. */
    long calls = static_cast<long>(CallsInProgress());
    long at_most = server->open_at_start + calls * kCallDescriptorsAtMost;
    if (server->open_at_start >= 0 && server->limit - at_most >= kNewCallDescriptors)
        return true;
    int open_now = count_open_descriptors();
    if (open_now < 0) return errno != EMFILE && errno != ENFILE;
    return server->limit - open_now >= kNewCallDescriptors + calls * kCallFileOpens;
}

/* Waits in short steps while descriptors are short; the calls meanwhile wait in the
 * listen queue. Returns false when a stop signal came meanwhile. */
bool wait_for_descriptors(const Server *server) {
    if (enough_descriptors(server)) return true;
    quelmo_debug(const_cast<char *>("Descriptors exhausted: calls wait"));
    do {
        if (take_stop_signal(server->stop_signals, kDescriptorWaitMs) != 0) return false;
    } while (!enough_descriptors(server));
    quelmo_debug(const_cast<char *>("Descriptors available again"));
    return true;
}

int open_listener(int port) {
    int sock = socket(AF_INET, SOCK_STREAM, 6);
    if (sock < 0) fail("socket() failed");
    int reuse_addr = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse_addr, 4) != 0)
        fail_with_errno("setsockopt() failed");
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0)
        fail_with_errno("bind() failed");
    if (listen(sock, kListenBacklog) != 0) fail("listen() failed");
    /* Non-blocking: a caller that resets between poll and accept must not hold the loop. */
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    return sock;
}

/* The sooner of two poll timeouts, where -1 is none. */
int sooner_timeout(int a_ms, int b_ms) {
    if (a_ms < 0) return b_ms;
    if (b_ms < 0) return a_ms;
    return a_ms < b_ms ? a_ms : b_ms;
}

/* Accepts the next connection once enough descriptors are free. Failures a loaded
 * server meets in passing (a caller that reset before accept, a full descriptor table,
 * short memory) are retried, the latter after 100 ms; any other failure ends the server.
 * Returns the connection, or -1 when a stop signal came first. */
int accept_next(const Server *server) {
    for (;;) {
        if (!wait_for_descriptors(server)) return -1;
        struct pollfd waits[4] = {{server->listener, POLLIN, 0}, {server->stop_signals, POLLIN, 0},
                                  {server->reload->signals, POLLIN, 0}, {server->reload->ready, POLLIN, 0}};
        int ready = poll(waits, 4, sooner_timeout(reload_poll_timeout_ms(server->reload),
                                                  peer_refusals_due_in_ms(server->peers)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail_with_errno("poll() failed");
        }
        if (ready == 0) peer_refusals_log(server->peers, false);
        if (waits[1].revents != 0 && take_stop_signal(server->stop_signals, 0) != 0) {
            reload_abandon(server->reload);
            return -1;
        }
        /* Once the new server serves, this one stops accepting and retires as on a stop. */
        if (reload_step(server->reload, waits[2].revents != 0, waits[3].revents != 0) == 1) return -1;
        if (waits[0].revents == 0) continue;
        struct sockaddr_in peer;
        socklen_t peer_length = 16;
        int sock = accept(server->listener, reinterpret_cast<struct sockaddr *>(&peer), &peer_length);
        if (sock >= 0) {
            /* Before a byte is read: another user's connection is closed unread. */
            if (peer_allowed(server->peers, &peer)) return sock;
            close(sock);
            continue;
        }
        int error = errno;
        if (error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK)
            continue;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            quelmo_debugf("accept() failed: %s", strerror(error));
            if (take_stop_signal(server->stop_signals, 100) != 0) return -1;
            continue;
        }
        fail("accept() failed");
    }
}

/* The users served: root, the user that starts the server (for a server started by a
 * reload, the one that started the first), "asterisk" when there is one,
 * and each -a USER. Resolved now, before the change of user id. An unknown -a user ends
 * the start (fail). */
std::vector<uid_t> allowed_users(const StartOptions &options) {
    std::vector<uid_t> allowed = {0, handover_starting_user()};
    if (struct passwd *asterisk = getpwnam("asterisk")) allowed.push_back(asterisk->pw_uid);
    for (const char *user : options.allow_users) {
        uid_t uid = 0;
        if (peer_user_id(user, &uid) != 0) {
            char message[300];
            snprintf(message, sizeof(message), "-a %s: no such user", user);
            fail(message);
        }
        allowed.push_back(uid);
    }
    return allowed;
}

/* Opens the owner check for the bound listener; a kernel that cannot name a connection's
 * owner ends the start with status 1 (the reason is in the debug log, a pointer to it on
 * standard error). */
void open_peer_check(int listener, const std::vector<uid_t> &allowed, PeerCheck *peers) {
    struct sockaddr_in bound;
    socklen_t length = sizeof(bound);
    if (getsockname(listener, reinterpret_cast<struct sockaddr *>(&bound), &length) != 0)
        fail_with_errno("getsockname() failed");
    if (peer_check_open(peers, &bound, allowed.data(), allowed.size()) != 0) {
        /* The reason, with the system's error text, is already in the debug log. */
        fputs("quelmo.fast: Owner check not started: the kernel cannot name a connection's owner"
              " (see " QUELMO_DEBUG_LOG ")\n", stderr);
        exit(1);
    }
}

/* The listening socket: the one passed by the service manager or by the server this one
 * replaces when there is one (a passed socket that cannot serve ends the start with
 * status 1), else one bound now. Returns whether it was passed. */
bool take_or_open_listener(int port, int *listener) {
    char *why = nullptr;
    int passed = handover_take_passed_listener(static_cast<uint16_t>(port), &why);
    if (passed < 0) fail(why);
    *listener = passed == 1 ? 3 : open_listener(port);
    return passed == 1;
}

/* A server started by a reload takes over only when it opens its server's databases under
 * the key it read (when they exist): after a key change without rekey every call would
 * find no record, while the server it replaces still opens them under the key it read at
 * its own start. Its failed start leaves that server serving, which logs the failed reload. */
void check_databases_for_reload(char *server_id) {
    if (!handover_started_by_reload()) return;
    int fd = quelmo_open_log(QUELMO_DB_ERROR_LOG);
    FILE *errors = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (fd >= 0 && errors == nullptr) close(fd);
    QUELMO_DBS dbs;
    int status = db_startup(&dbs, server_id, errors);
    if (status == 0) db_shutdown(&dbs);
    if (errors != nullptr) fclose(errors);
    /* Missing databases are served as at any start: calls find no record. */
    if (status == 0 || status == ENOENT) return;
    std::string message = std::string("Reload refused: the databases of server ") + server_id +
                          " do not open under the key in " QUELMO_KEY_FILE ": " + db_strerror(status);
    fail(message.c_str());
}

/* Opens the SIGHUP descriptor that starts a reload; its failure ends the start. */
void open_reload_signal(Reload *reload, int listener) {
    if (reload_open(reload, listener) != 0) fail_with_errno("signalfd() failed");
}

/* The line that shows a start or a reload took effect. */
void log_serving(const StartOptions &options, bool passed) {
    quelmo_debugf("Serving 127.0.0.1:%d: server %s, version %s, socket %s",
                  static_cast<uint16_t>(options.port), options.ServerID, QUELMO_FAST_VERSION,
                  passed ? "passed" : "bound");
}

/* Ends the process by a second stop signal, as that signal's default action does. */
[[noreturn]] void stop_at_once(int signo) {
    quelmo_debugf("Stopping at once: %d calls cut off", CallsInProgress());
    signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signo);
    _exit(128 + signo);
}

/* The orderly stop after the first SIGTERM or SIGINT: new calls are refused at once,
 * running calls get up to 30 s to finish their rules; a second signal ends it at once.
 * Ends the process with status 0. */
[[noreturn]] void stop_serving(Server *server) {
    close(server->listener);
    peer_refusals_log(server->peers, true);
    quelmo_debugf("Stopping: %d calls in progress", CallsInProgress());
    long long give_up = quelmo_monotonic_ms() + kStopWaitMs;
    while (CallsInProgress() > 0) {
        long long left = give_up - quelmo_monotonic_ms();
        if (left <= 0) {
            quelmo_debugf("Stop time over: %d calls cut off", CallsInProgress());
            quelmo_debug(const_cast<char *>("Stopped"));
            /* Without exit handlers: the cut-off calls still use what they would free. */
            _exit(0);
        }
        int signo = take_stop_signal(server->stop_signals,
                                     static_cast<int>(left < kStopPollMs ? left : kStopPollMs));
        if (signo != 0) stop_at_once(signo);
    }
    quelmo_debug(const_cast<char *>("Stopped"));
    exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    quelmo_init();
    quelmo_log_owner(QUELMO_RUN_UID, QUELMO_RUN_GID);
    StartOptions options;
    int status = parse_command_line(argc, argv, &options);
    if (status >= 0) return status;
    load_database_key();
    std::vector<uid_t> allowed = allowed_users(options);

    signal(SIGPIPE, sig_pipe);
    quelmo_catch_faults();
    sigset_t stop_signals;
    block_stop_signals(&stop_signals);
    Reload reload;
    reload_prepare(&reload, argv);
    Server server;
    bool passed = take_or_open_listener(options.port, &server.listener);
    check_databases_for_reload(options.ServerID);
    PeerCheck peers;
    open_peer_check(server.listener, allowed, &peers);
    server.peers = &peers;
    raise_descriptor_limit();
    drop_privileges();
    if (options.daemonize == 1) {
        int ignored = daemon(0, 0);
        (void)ignored;
    }
    /* After daemon(): the descriptor is this process's, and threads start only later. */
    server.stop_signals = open_stop_signals(&stop_signals);
    open_reload_signal(&reload, server.listener);
    server.reload = &reload;
    quelmo_open_logs_at_start();
    log_serving(options, passed);
    handover_announce_serving();
    server.limit = descriptor_limit();
    server.open_at_start = count_open_descriptors();
    server.server_id = options.ServerID;
    for (int connection; (connection = accept_next(&server)) >= 0;)
        StartCallThread(connection, server.server_id);
    stop_serving(&server);
}
