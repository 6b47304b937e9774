/* service-sim: the service manager's side of quelmo.fast, as systemd plays it with the
 * socket unit. Passes a listening socket to each server it starts as descriptor 3
 * (LISTEN_FDS=1, LISTEN_PID), reads the servers' notifications on a datagram socket of its
 * own (NOTIFY_SOCKET), follows MAINPID=, and as a child subreaper reaps the servers that a
 * reload leaves behind. Owns the notification socket; the listening socket stays the
 * caller's. Used by manager-sim (scripts/bench) and the tests of the passed socket. */
#ifndef SERVICE_SIM_H
#define SERVICE_SIM_H

#include <sys/types.h>

#include <string>
#include <vector>

struct SimService {
    int notify = -1;         /* datagram socket the servers notify; owned */
    std::string notify_name; /* its name in the abstract namespace (NOTIFY_SOCKET without '@') */
    pid_t main_pid = -1;     /* the server in charge: the one started, or the MAINPID named */
};

/* Opens the notification socket (in the abstract namespace, so a server that gave up
 * root can still write to it) and makes this process a child subreaper. Returns false,
 * with errno set, when the socket cannot be made. */
bool SimServiceOpen(SimService *service) noexcept;

/* Closes the notification socket. The servers are left as they are. */
void SimServiceClose(SimService *service) noexcept;

/* A listening TCP socket on 127.0.0.1:port with a backlog of 256, close-on-exec, as the
 * socket unit makes it; -1 with errno set on failure. */
int SimServiceListen(int port) noexcept;

/* Starts argv[0] (a path) with NOTIFY_SOCKET set and, when listener >= 0, the listener as
 * descriptor 3 with LISTEN_FDS=1 and LISTEN_PID naming the new process; standard streams
 * on /dev/null when quiet. Returns the pid, which becomes main_pid, or -1. Safe in a
 * process with threads: the child runs async-signal-safe calls only until exec. */
pid_t SimServiceStart(SimService *service, const std::vector<std::string> &argv, int listener,
                      bool quiet) noexcept;

/* The next notification a server sent, "" when none came within timeout_ms. */
std::string SimServiceNextNotification(SimService *service, int timeout_ms) noexcept;

/* Waits for a notification with READY=1 and MAINPID=; returns that pid, which becomes
 * main_pid, or -1 when none came within timeout_ms. */
pid_t SimServiceWaitReady(SimService *service, int timeout_ms) noexcept;

/* Waits for the child pid to end and reaps it: its exit status, 128 + the signal that
 * ended it, or -1 when it still runs after timeout_ms. */
int SimServiceWaitExit(SimService *service, pid_t pid, int timeout_ms) noexcept;

#endif
