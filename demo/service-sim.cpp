/* service-sim: the service manager's side of quelmo.fast (see the header). A server is
 * started by fork and exec so that the child can put its own pid into LISTEN_PID: the
 * environment is prepared before the fork with room for the digits. */
#include "service-sim.h"

#include "quelmo-utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

// Read directly so the child inherits this process's environment, apart from the variables
// replaced below.
extern char **environ;

namespace {

// Room reserved after "LISTEN_PID=" for the child's pid in decimal; an unsigned long has at most
// 20 digits, so the text always keeps a terminating NUL.
const size_t kPidRoom = 24;

}  // namespace

bool SimServiceOpen(SimService *service) noexcept {
    try {
        // As a subreaper this process adopts orphaned descendants, so a server started by a server
        // that then exits can still be reaped with waitpid.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        service->notify_name = "quelmo-service-sim-" + std::to_string(getpid());
        service->notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (service->notify < 0) return false;
        struct sockaddr_un address;
        memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        // The leading NUL byte in sun_path makes this an abstract socket: no file is created, and
        // the pid in the name keeps two simulators apart.
        memcpy(address.sun_path + 1, service->notify_name.data(), service->notify_name.size());
        // The length counts only the name's bytes, because an abstract name is matched by its
        // exact length, not by trailing zeros.
        socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
                                                  service->notify_name.size());
        if (bind(service->notify, reinterpret_cast<struct sockaddr *>(&address), length) == 0) return true;
        int error = errno;
        close(service->notify);
        service->notify = -1;
        errno = error;
        return false;
    } catch (const std::exception &) {
        // Only the string building can throw, so the failure is reported as lack of memory.
        errno = ENOMEM;
        return false;
    }
}

void SimServiceClose(SimService *service) noexcept {
    // A second call does nothing, since notify is left at -1.
    if (service->notify >= 0) close(service->notify);
    service->notify = -1;
}

int SimServiceListen(int port) noexcept {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    int one = 1;
    // Lets the port be bound again while a previous run's connections are still in TIME_WAIT; its
    // result is ignored.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(sock, 256) != 0) {
        int error = errno;
        close(sock);
        errno = error;
        return -1;
    }
    return sock;
}

pid_t SimServiceStart(SimService *service, const std::vector<std::string> &argv, int listener,
                      bool quiet) noexcept {
    try {
        std::vector<std::string> env;
        // Inherited LISTEN_* and NOTIFY_SOCKET values are dropped so they cannot contradict the
        // ones set here.
        for (char **entry = environ; *entry != nullptr; entry++)
            if (strncmp(*entry, "LISTEN_", 7) != 0 && strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0)
                env.push_back(*entry);
        // The '@' tells a sd_notify client that the socket name is abstract.
        env.push_back("NOTIFY_SOCKET=@" + service->notify_name);
        if (listener >= 0) {
            env.push_back("LISTEN_FDS=1");
            env.push_back("LISTEN_PID=" + std::string(kPidRoom, '\0'));
        }
        std::vector<char *> envp, args;
        // envp points into env's strings, so env must not grow after this point.
        for (std::string &entry : env) envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        for (const std::string &word : argv) args.push_back(const_cast<char *>(word.c_str()));
        args.push_back(nullptr);
        char *pid_text = listener >= 0 ? envp[env.size() - 1] + strlen("LISTEN_PID=") : nullptr;
        pid_t child = fork();
        if (child == 0) {
            if (quiet) {
                // The O_CLOEXEC descriptor closes at exec, while its copies on 0, 1 and 2 stay
                // open.
                int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
                dup2(null_fd, 0);
                dup2(null_fd, 1);
                dup2(null_fd, 2);
            }
            if (listener >= 0) {
                /* dup2 onto itself would leave close-on-exec set. */
                bool placed = listener == 3 ? fcntl(3, F_SETFD, 0) == 0 : dup2(listener, 3) == 3;
                // Exit code 126 tells a failure to place the socket on descriptor 3 apart from a
                // failed exec (127).
                if (!placed) _exit(126);
                // The child fills its own copy of the reserved room; for pid 4242 the entry reads
                // "LISTEN_PID=4242".
                quelmo_write_decimal(pid_text, static_cast<unsigned long>(getpid()));
            }
            // args[0] must be a path, because execve does no PATH search.
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        // Set at once so the server can be stopped even before it reports ready.
        if (child > 0) service->main_pid = child;
        return child;
    } catch (const std::exception &) {
        return -1;
    }
}

std::string SimServiceNextNotification(SimService *service, int timeout_ms) noexcept {
    struct pollfd wait = {service->notify, POLLIN, 0};
    // A timeout or poll error returns "", and SimServiceWaitReady then waits out the time left.
    if (poll(&wait, 1, timeout_ms) <= 0) return "";
    char message[4096];
    ssize_t got = recv(service->notify, message, sizeof(message), 0);
    try {
        return got > 0 ? std::string(message, static_cast<size_t>(got)) : "";
    } catch (const std::exception &) {
        return "";
    }
}

pid_t SimServiceWaitReady(SimService *service, int timeout_ms) noexcept {
    // With timeout 10000 at t=500, give_up is 10500, and left is computed again each round, so
    // unrelated messages never extend the wait.
    long long give_up = quelmo_monotonic_ms() + timeout_ms;
    for (long long left = timeout_ms; left > 0; left = give_up - quelmo_monotonic_ms()) {
        std::string message = SimServiceNextNotification(service, static_cast<int>(left));
        size_t at = message.find("MAINPID=");
        // READY=1 and MAINPID= must come in the same datagram; "READY=1\nMAINPID=4242" sets
        // main_pid to 4242, since atol stops at the line break.
        if (message.find("READY=1") != std::string::npos && at != std::string::npos) {
            service->main_pid = static_cast<pid_t>(atol(message.c_str() + at + 8));
            return service->main_pid;
        }
    }
    return -1;
}

int SimServiceWaitExit(SimService *service, pid_t pid, int timeout_ms) noexcept {
    long long give_up = quelmo_monotonic_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            if (pid == service->main_pid) service->main_pid = -1;
            // A server ended by SIGTERM gives 143, so only a timeout returns -1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (quelmo_monotonic_ms() >= give_up) return -1;
        usleep(10 * 1000);
    }
}
