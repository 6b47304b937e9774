/* A quelmo.fast of the build under test, run in the foreground on a free port and killed
 * when its holder ends, and the ringing incoming call the daemon tests place on it. Header
 * only: the program's path is each test target's QUELMO_FAST_PATH. */
#ifndef QUELMO_DAEMON_PROCESS_H
#define QUELMO_DAEMON_PROCESS_H

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asterisk_standin.h"
#include "quelmo-paths.h"
#include "test_support.h"

namespace quelmo_test {

class DaemonProcess {
   public:
    ~DaemonProcess() { stop(); }
    /* Starts program -d [options] server_id PORT; true once it accepts. prepare runs in
     * the child before the program starts (see spawn_program). */
    bool start(const std::string &server_id, const char *program = QUELMO_FAST_PATH,
               void (*prepare)() = nullptr, const std::vector<std::string> &options = {}) {
        port_ = free_tcp_port();
        std::vector<std::string> argv = {program, "-d"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {server_id, std::to_string(port_)});
        pid_ = spawn_program(argv, prepare);
        return wait_for_listener(port_);
    }
    /* Waits for the process to end; returns its exit status, 128 + the signal that ended
     * it, or -1 when it still runs after timeout_ms. */
    int wait_exit(int timeout_ms) {
        for (int waited = 0; pid_ > 0 && waited <= timeout_ms; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    int port() const { return port_; }
    int pid() const { return pid_; }

   private:
    int pid_ = -1;
    int port_ = 0;
};

/* An incoming call to 205 whose one rule, "205\t1\tDial\t${EXTEN:205},20", rings SIP/205
 * for ring_ms before Asterisk answers; started on its own thread. */
inline std::unique_ptr<AsteriskStandIn> start_ringing_call(int port, int ring_ms) {
    auto pbx = std::make_unique<AsteriskStandIn>(connect_tcp(port));
    pbx->environment(asterisk_environment("macro-stdexten", "205", "5551234567"))
        .expect("GET VARIABLE EXTENSION", "200 result=1 (205)")
        .expect("GET VARIABLE SETCIDONFWD", "200 result=0")
        .expect("GET VARIABLE CENTREX", "200 result=0")
        .expect("exec Dial \"\"SIP/205\",20,r\"", "200 result=0", ring_ms)
        .expect("exec Goto \"999\"", "200 result=0");
    pbx->start();
    return pbx;
}

/* Moves the test root's key aside for one test and puts it back when the test ends. */
class KeyAside {
   public:
    KeyAside() { moved_ = rename(QUELMO_KEY_FILE, saved_.c_str()) == 0; }
    ~KeyAside() {
        if (!moved_) return;
        remove_file(QUELMO_KEY_FILE);
        if (rename(saved_.c_str(), QUELMO_KEY_FILE) != 0) ADD_FAILURE() << "the test root's key is lost";
    }
    bool moved() const { return moved_; }

   private:
    const std::string saved_ = std::string(QUELMO_KEY_FILE) + ".aside";
    bool moved_ = false;
};

}  // namespace quelmo_test

#endif
