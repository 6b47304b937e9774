/* End-to-end tests of the listening socket that quelmo.fast is passed and hands on: this
 * test plays the service manager with service-sim (a socket passed as descriptor 3 with
 * LISTEN_FDS and LISTEN_PID, a NOTIFY_SOCKET of its own, the servers a reload leaves
 * behind reaped) and the PBX with the Asterisk stand-in, across SIGHUP reloads that
 * succeed and ones that fail. */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asterisk_standin.h"
#include "daemon_process.h"
#include "quelmo-paths.h"
#include "service-sim.h"
#include "test_support.h"

using namespace quelmo_test;

namespace {

const char kServerId[] = "e2e";
const std::string kOk = "200 result=0";
const char kRecords[] = "205\tAlice\t5551234\n0\tAcme\t5550000\n";
const char kRingRule[] = "205\t1\tDial\t${EXTEN:205},20\n";

std::string var_reply(const std::string &value) { return "200 result=1 (" + value + ")"; }

/* A socket of 'type' bound to address:port, listening when 'listening'; -1 on failure. */
int bound_socket(int type, const char *address, int port, bool listening) {
    int sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in where;
    memset(&where, 0, sizeof(where));
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &where.sin_addr);
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&where), sizeof(where)) != 0 ||
        (listening && listen(sock, 256) != 0)) {
        close(sock);
        return -1;
    }
    return sock;
}

std::string exe_of(int pid) {
    char target[PATH_MAX] = "";
    ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

/* The service manager (service-sim) for one test: the servers it started, or that a
 * reload started under it, are ended with the test. */
class ServiceManager {
   public:
    ServiceManager() { EXPECT_TRUE(SimServiceOpen(&service_)) << strerror(errno); }
    ~ServiceManager() {
        for (pid_t pid : {service_.main_pid, started_}) {
            if (pid <= 0) continue;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        SimServiceClose(&service_);
    }
    int start(const std::vector<std::string> &argv, int listener) {
        started_ = SimServiceStart(&service_, argv, listener, true);
        return started_;
    }
    std::string next_notification(int timeout_ms = 5000) {
        return SimServiceNextNotification(&service_, timeout_ms);
    }
    int wait_ready(int timeout_ms = 5000) { return SimServiceWaitReady(&service_, timeout_ms); }
    int wait_exit(int pid, int timeout_ms) {
        int status = SimServiceWaitExit(&service_, pid, timeout_ms);
        if (status >= 0 && pid == started_) started_ = -1;
        return status;
    }

   private:
    SimService service_;
    pid_t started_ = -1;
};

/* An outgoing call from 205 (kRecords) on a new connection; "" when the server gave it
 * its whole command sequence, else what went wrong. */
std::string play_outgoing_call(int port) {
    int sock = connect_tcp(port);
    if (sock < 0) return std::string("connection refused: ") + strerror(errno);
    AsteriskStandIn pbx(sock);
    pbx.environment(asterisk_environment("from-internal", "205", "205"))
        .expect("GET VARIABLE EXTENSION", var_reply("205"))
        .expect("GET VARIABLE SETCIDONFWD", "200 result=0")
        .expect("exec Set \"CALLERID(name)=Alice\"", kOk)
        .expect("exec Set \"CALLERID(num)=5551234\"", kOk);
    pbx.start();
    if (!pbx.wait_closed() || !pbx.mismatch().empty() || !pbx.script_done()) return pbx.transcript();
    return "";
}

/* Places outgoing calls one after another on its own thread until stopped, every one
 * checked: a refused or incomplete call is a failure. */
class CallStream {
   public:
    explicit CallStream(int port) : thread_([this, port] {
        while (!stop_) {
            std::string why = play_outgoing_call(port);
            calls_++;
            if (!why.empty() && failures_++ == 0) first_failure_ = why;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }) {}
    ~CallStream() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int calls() const { return calls_; }
    int failures() const { return failures_; }
    std::string first_failure() const { return first_failure_; }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<int> calls_{0}, failures_{0};
    std::string first_failure_; /* written by the thread, read after finish() */
    std::thread thread_;
};

/* A log line that starts with 'head' and ends with 'tail'. */
bool log_has(const std::string &head, const std::string &tail = "", size_t count = 1) {
    for (int waited = 0; waited <= 8000; waited += 10) {
        size_t found = 0;
        for (const std::string &line : debug_messages())
            if (line.rfind(head, 0) == 0 && line.size() >= head.size() + tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                found++;
        if (found >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Handover : public ::testing::Test {
   protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        reset_debug_log();
        make_dirs(QUELMO_DB_DIR);
        write_file(QUELMO_EXTERNAL_CONF, "exten => 205,1,Macro(stdexten,SIP/205,205)\n");
        write_file(QUELMO_INTERNAL_CONF, "");
        std::string dir = scratch_dir();
        write_file(dir + "/extensions.txt", kRecords);
        write_file(dir + "/forwarding.txt", kRingRule);
        ProgramResult r = run_program({QUELMO_ADMIN_PATH, kServerId, "load",
                                       dir + "/extensions.txt", dir + "/forwarding.txt"});
        ASSERT_EQ(0, r.status) << r.err;
        program_ = dir + "/quelmo.fast";
        install_program(QUELMO_FAST_PATH);
        port_ = free_tcp_port();
    }

    /* Puts a new file at program_ (renamed over the old one, as a package upgrade does). */
    void install_program(const std::string &from) {
        write_file(program_ + ".new", read_file(from));
        chmod((program_ + ".new").c_str(), 0755);
        ASSERT_EQ(0, rename((program_ + ".new").c_str(), program_.c_str()));
    }
    void install_script(const std::string &body) {
        write_file(program_ + ".new", "#!/bin/sh\n" + body + "\n");
        chmod((program_ + ".new").c_str(), 0755);
        ASSERT_EQ(0, rename((program_ + ".new").c_str(), program_.c_str()));
    }

    /* Starts program_ -d on port_, binding its own socket, and waits for its READY=1. */
    int start_server() {
        int pid = manager_.start({program_, "-d", kServerId, std::to_string(port_)}, -1);
        EXPECT_EQ(pid, manager_.wait_ready());
        return pid;
    }

    ServiceManager manager_;
    std::string program_;
    int port_ = 0;
};

/* The socket the service manager passes is served: READY=1 with this process's pid, the
 * start line says so, and a call is served (the server could not have bound the port,
 * which the passed socket holds). */
TEST_F(Handover, PassedSocketIsServedAndReadyIsSent) {
    int listener = bound_socket(SOCK_STREAM, "127.0.0.1", port_, true);
    ASSERT_GE(listener, 0);
    int pid = manager_.start({QUELMO_FAST_PATH, "-d", kServerId, std::to_string(port_)}, listener);
    close(listener);
    EXPECT_EQ(pid, manager_.wait_ready());
    EXPECT_TRUE(wait_for_log_message("Serving 127.0.0.1:" + std::to_string(port_) +
                                     ": server e2e, version 1.9, socket passed"));
    EXPECT_EQ("", play_outgoing_call(port_));
}

/* A passed descriptor that cannot serve ends the start with status 1 and says why. */
TEST_F(Handover, UnusablePassedDescriptorIsRefused) {
    int other_port = free_tcp_port();
    std::string port = std::to_string(port_);
    std::string not_listening = "Passed socket refused: descriptor 3 is not a listening IPv4 TCP socket";
    int pipe_ends[2];
    ASSERT_EQ(0, pipe2(pipe_ends, O_CLOEXEC));
    struct {
        const char *name;
        int fd;
        std::string message;
    } cases[] = {
        {"udp", bound_socket(SOCK_DGRAM, "127.0.0.1", port_, false), not_listening},
        {"tcp not listening", bound_socket(SOCK_STREAM, "127.0.0.1", port_, false), not_listening},
        {"pipe", pipe_ends[0], not_listening},
        {"any address", bound_socket(SOCK_STREAM, "0.0.0.0", port_, true),
         "Passed socket refused: it listens on 0.0.0.0, not on a loopback address"},
        {"other port", bound_socket(SOCK_STREAM, "127.0.0.1", other_port, true),
         "Passed socket refused: it listens on port " + std::to_string(other_port) +
             " but the port argument is " + port},
    };
    for (const auto &c : cases) {
        reset_debug_log();
        ASSERT_GE(c.fd, 0) << c.name;
        int pid = manager_.start({QUELMO_FAST_PATH, "-d", kServerId, port}, c.fd);
        EXPECT_EQ(1, manager_.wait_exit(pid, 5000)) << c.name;
        EXPECT_TRUE(wait_for_log_message(c.message)) << c.name;
        close(c.fd);
    }
    close(pipe_ends[1]);
}

/* SIGHUP under load: 16 calls ring across it and new calls keep arriving; none is refused
 * or cut. The new server runs the file now at the program's path, reports MAINPID, and
 * the old one retires once its last call has ended. */
TEST_F(Handover, ReloadUnderLoadLosesNoCall) {
    int old_pid = start_server();
    ASSERT_GT(old_pid, 0);
    const size_t kRinging = 16;
    std::vector<std::unique_ptr<AsteriskStandIn>> ringing;
    for (size_t i = 0; i < kRinging; i++) ringing.push_back(start_ringing_call(port_, 1500));
    ASSERT_TRUE(wait_for_log_message("exec Dial SIP/205,20,r", kRinging));
    CallStream stream(port_);
    install_program(QUELMO_FAST_PATH);
    ASSERT_EQ(0, kill(old_pid, SIGHUP));
    int new_pid = manager_.wait_ready();
    ASSERT_GT(new_pid, 0);
    EXPECT_NE(old_pid, new_pid);
    EXPECT_TRUE(wait_for_log_message("Reload: handed over to process " + std::to_string(new_pid)));
    EXPECT_EQ(program_, exe_of(new_pid));
    EXPECT_EQ(program_ + " (deleted)", exe_of(old_pid));
    EXPECT_TRUE(log_has("Stopping: ", " calls in progress"));
    for (const auto &pbx : ringing) {
        ASSERT_TRUE(pbx->wait_closed(10000)) << pbx->transcript();
        EXPECT_EQ("", pbx->mismatch()) << pbx->transcript();
        EXPECT_TRUE(pbx->script_done()) << pbx->transcript();
    }
    EXPECT_EQ(0, manager_.wait_exit(old_pid, 10000));
    EXPECT_TRUE(wait_for_log_message("Stopped"));
    int calls_before = stream.calls();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stream.finish();
    EXPECT_GT(stream.calls(), calls_before) << "no call was placed after the old server ended";
    EXPECT_EQ(0, stream.failures()) << stream.first_failure();
    EXPECT_EQ(0, kill(new_pid, SIGTERM));
    EXPECT_EQ(0, manager_.wait_exit(new_pid, 10000));
}

/* A reload whose program cannot serve changes nothing: the failure is logged, the old
 * server goes on serving, and a SIGHUP while a start is under way is logged and ignored.
 * A new server that cannot open the databases under the key it reads (a key changed
 * without rekey) is such a program. */
TEST_F(Handover, FailedReloadKeepsServing) {
    int pid = start_server();
    ASSERT_GT(pid, 0);
    const std::string kept = "; this server goes on serving";
    {
        KeyAside aside;
        ASSERT_TRUE(aside.moved());
        write_file(QUELMO_KEY_FILE, "Zyxwvut 4321\n");
        ASSERT_EQ(0, kill(pid, SIGHUP));
        EXPECT_TRUE(wait_for_log_message("Reload refused: the databases of server e2e do not open "
                                         "under the key in " QUELMO_KEY_FILE ": Invalid argument"));
        EXPECT_TRUE(log_has("Reload failed: the new server (process ",
                            ") did not start serving: it ended with status 1" + kept));
    }
    EXPECT_EQ("", play_outgoing_call(port_));

    install_script("exit 1");
    ASSERT_EQ(0, kill(pid, SIGHUP));
    EXPECT_TRUE(log_has("Reload failed: the new server (process ",
                        ") did not start serving: it ended with status 1" + kept, 2));
    EXPECT_EQ("", play_outgoing_call(port_));

    ASSERT_EQ(0, unlink(program_.c_str()));
    ASSERT_EQ(0, kill(pid, SIGHUP));
    EXPECT_TRUE(wait_for_log_message("Reload failed: cannot start " + program_ +
                                     ": No such file or directory" + kept));
    EXPECT_EQ("", play_outgoing_call(port_));

    install_script("exec sleep 60");
    ASSERT_EQ(0, kill(pid, SIGHUP));
    ASSERT_TRUE(wait_for_log_message("Reload: starting " + program_, 4));
    ASSERT_EQ(0, kill(pid, SIGHUP));
    EXPECT_TRUE(log_has("Reload already under way (process ", " starting): SIGHUP ignored"));
    EXPECT_EQ("", play_outgoing_call(port_));
    EXPECT_TRUE(log_has("Reload failed: the new server (process ",
                        ") did not serve within 5 s: it was ended" + kept));
    EXPECT_EQ("", play_outgoing_call(port_));
    EXPECT_EQ("", manager_.next_notification(100)) << "a failed reload notified the manager";
    EXPECT_EQ(-1, manager_.wait_exit(pid, 10));
}

/* Gives the test root's key and this server's databases to group 99 for one test, as an
 * installation gives them to the server's group, so that a server started as user 99 can
 * read them. */
struct FilesOfGroup99 {
    FilesOfGroup99() {
        for (const std::string &file : files)
            if (chown(file.c_str(), 0, 99) != 0) ok = false;
    }
    ~FilesOfGroup99() {
        for (const std::string &file : files) EXPECT_EQ(0, chown(file.c_str(), 0, getgid())) << file;
    }
    const std::vector<std::string> files = {QUELMO_KEY_FILE,
                                            std::string(QUELMO_DB_PREFIX) + kServerId + ".db",
                                            std::string(QUELMO_DB_PREFIX) + kServerId + "fw.db"};
    bool ok = true;
};

/* A server that gave up root starts its successor as user 99: it skips the bind and the
 * change of ids and serves. */
TEST_F(Handover, ReloadAfterGivingUpRootServesAsTheRunUser) {
    if (geteuid() != 0) GTEST_SKIP() << "only a server started as root changes its ids";
    const std::string program_dir = program_.substr(0, program_.rfind('/'));
    if (!user_99_reaches(program_dir) || !user_99_reaches(QUELMO_KEY_DIR) ||
        !user_99_reaches(QUELMO_DB_DIR))
        GTEST_SKIP() << "user 99 cannot reach " << program_dir << " or the test root "
                     << QUELMO_ROOT << " (a directory above it is closed to others)";
    FilesOfGroup99 files;
    ASSERT_TRUE(files.ok) << "cannot give the key and the databases to group 99";
    install_program(QUELMO_FAST_AS_99_PATH);
    int old_pid = start_server();
    ASSERT_GT(old_pid, 0);
    ASSERT_EQ(0, kill(old_pid, SIGHUP));
    int new_pid = manager_.wait_ready();
    ASSERT_GT(new_pid, 0) << "the successor did not serve as user 99";
    std::string status = read_file("/proc/" + std::to_string(new_pid) + "/status");
    EXPECT_NE(std::string::npos, status.find("Uid:\t99\t99\t99\t99")) << status;
    EXPECT_EQ(0, manager_.wait_exit(old_pid, 10000));
    int sock = connect_tcp(port_);
    EXPECT_GE(sock, 0);
    if (sock >= 0) close(sock);
}

}  // namespace
