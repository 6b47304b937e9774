/* manager-sim: plays the service manager with the socket unit for scripts/bench. Holds a
 * listening socket on 127.0.0.1:PORT, starts the server with it (service-sim), and then
 * carries out one command a line from standard input, answering each with one line:
 *   reload   SIGHUP to the server in charge, as "systemctl reload" sends it; waits for
 *            the new server's MAINPID= and READY=1
 *   restart  SIGTERM, waits for the server to end, starts it again with the same socket,
 *            as "systemctl restart" does with the socket unit
 *   stop     (or end of input) SIGTERM, waits for the server to end, and exits
 * Answers: "ready PID", "reloaded PID MS", "restarted PID MS" (MS: from the signal until
 * the new server was ready), or "failed: WHY". */
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "quelmo-utils.h"
#include "service-sim.h"

namespace {

const int kReadyMs = 10000;
const int kStopMs = 40000; /* the server's own stop takes up to 30 s */

void answer(const std::string &line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

/* Stops the server in charge; false when it did not end in time. */
bool stop_server(SimService *service) {
    pid_t pid = service->main_pid;
    if (pid <= 0 || kill(pid, SIGTERM) != 0) return false;
    return SimServiceWaitExit(service, pid, kStopMs) >= 0;
}

std::string reload(SimService *service) {
    pid_t old_pid = service->main_pid;
    long long start = quelmo_monotonic_ms();
    if (old_pid <= 0 || kill(old_pid, SIGHUP) != 0) return "failed: no server to reload";
    pid_t new_pid = SimServiceWaitReady(service, kReadyMs);
    if (new_pid <= 0 || new_pid == old_pid) return "failed: no new server became ready";
    return "reloaded " + std::to_string(new_pid) + " " + std::to_string(quelmo_monotonic_ms() - start);
}

std::string restart(SimService *service, const std::vector<std::string> &argv, int listener) {
    long long start = quelmo_monotonic_ms();
    if (!stop_server(service)) return "failed: the server did not stop";
    if (SimServiceStart(service, argv, listener, false) <= 0) return "failed: cannot start the server";
    pid_t pid = SimServiceWaitReady(service, kReadyMs);
    if (pid <= 0) return "failed: the new server did not become ready";
    return "restarted " + std::to_string(pid) + " " + std::to_string(quelmo_monotonic_ms() - start);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fputs("Usage:  manager-sim PORT PROGRAM [ARGUMENT ...]\n", stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int listener = SimServiceListen(atoi(argv[1]));
    SimService service;
    if (listener < 0 || !SimServiceOpen(&service)) {
        fprintf(stderr, "manager-sim: %s\n", strerror(errno));
        return 1;
    }
    std::vector<std::string> server_argv(argv + 2, argv + argc);
    if (SimServiceStart(&service, server_argv, listener, false) <= 0 ||
        SimServiceWaitReady(&service, kReadyMs) <= 0) {
        answer("failed: the server did not become ready");
        return 1;
    }
    answer("ready " + std::to_string(service.main_pid));
    for (std::string command; std::getline(std::cin, command) && command != "stop";) {
        if (command == "reload")
            answer(reload(&service));
        else if (command == "restart")
            answer(restart(&service, server_argv, listener));
        else
            answer("failed: unknown command " + command);
    }
    bool stopped = stop_server(&service);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    return stopped ? 0 : 1;
}
