/* End-to-end tests of the real quelmo.fast under faults and bad input: fault signals on the
 * accepting thread and on a call's thread, a start that fails, port arguments, a reader
 * holding the debug log's lock, and refused connections. The server runs in the foreground
 * on a free port, with databases written by quelmo.admin, driven by the Asterisk stand-in. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asterisk_standin.h"
#include "daemon_process.h"
#include "quelmo-paths.h"
#include "test_support.h"

using namespace quelmo_test;

namespace {

const char kServerId[] = "faults";
const std::string kOk = "200 result=0";

void no_core_files() {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

class QuelmoFastFaults : public ::testing::Test {
   protected:
    void SetUp() override {
        reset_debug_log();
        make_dirs(QUELMO_DB_DIR);
        write_file(QUELMO_EXTERNAL_CONF, "exten => 205,1,Macro(stdexten,SIP/205,205)\n");
        write_file(QUELMO_INTERNAL_CONF, "");
        signal(SIGPIPE, SIG_IGN);
        std::string dir = scratch_dir();
        write_file(dir + "/extensions.txt", "205\tAlice\t5551234\n0\tAcme\t5550000\n");
        write_file(dir + "/forwarding.txt", "205\t1\tDial\t${EXTEN:205},20\n");
        ProgramResult r = run_program({QUELMO_ADMIN_PATH, kServerId, "load", dir + "/extensions.txt",
                                       dir + "/forwarding.txt"});
        ASSERT_EQ(0, r.status) << r.err;
    }

    /* An incoming call to 205 whose Dial is never answered: it rings until the end. */
    std::unique_ptr<AsteriskStandIn> start_ringing_call() {
        auto pbx = std::make_unique<AsteriskStandIn>(connect_tcp(server_.port()));
        pbx->environment(asterisk_environment("macro-stdexten", "205", "5551234567"))
            .expect("GET VARIABLE EXTENSION", "200 result=1 (205)")
            .expect("GET VARIABLE SETCIDONFWD", kOk)
            .expect("GET VARIABLE CENTREX", kOk)
            .expect("exec Dial \"\"SIP/205\",20,r\"", "");
        pbx->start();
        return pbx;
    }

    DaemonProcess server_;
};

/* A fault signal on the accepting thread ends the server by that signal (so the unit's
 * Restart=on-failure restarts it), after its entry; nothing listens any more. */
TEST_F(QuelmoFastFaults, FaultOnTheAcceptingThreadEndsTheServerByItsSignal) {
    const struct {
        int signo;
        const char *entry;
    } cases[] = {{SIGSEGV, "Caught SIGSEGV"}, {SIGBUS, "Caught SIGBUS"}, {SIGFPE, "Caught SIGFPE"},
                 {SIGILL, "Caught SIGILL"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        ASSERT_TRUE(server_.start(kServerId, QUELMO_FAST_PATH, no_core_files));
        ASSERT_EQ(0, syscall(SYS_tgkill, server_.pid(), server_.pid(), c.signo));
        EXPECT_EQ(128 + c.signo, server_.wait_exit(5000));
        EXPECT_TRUE(wait_for_log_message(c.entry));
        int late = connect_tcp(server_.port());
        EXPECT_LT(late, 0) << "something still accepts";
        if (late >= 0) close(late);
    }
}

/* A thread of the server that is waiting for a call's reply (not idle in a futex wait), or
 * 0: the call threads are all of its threads but the first. */
int ringing_call_thread(int pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    int found = 0;
    while (struct dirent *entry = readdir(dir)) {
        int tid = atoi(entry->d_name);
        if (tid <= 0 || tid == pid) continue;
        std::string syscall_text = read_file(tasks + "/" + entry->d_name + "/syscall");
        if (atol(syscall_text.c_str()) != SYS_futex && syscall_text.rfind("running", 0) != 0) found = tid;
    }
    closedir(dir);
    return found;
}

/* A fault on a ringing call's thread ends the whole server by the signal: the call's
 * connection is closed (Asterisk's channel goes on in its dial plan) instead of being held
 * by a thread that has gone. */
TEST_F(QuelmoFastFaults, FaultOnACallThreadEndsTheServerAndReleasesTheCall) {
    ASSERT_TRUE(server_.start(kServerId, QUELMO_FAST_PATH, no_core_files));
    auto pbx = start_ringing_call();
    ASSERT_TRUE(wait_for_log_message("exec Dial SIP/205,20,r"));
    int thread = 0;
    for (int waited = 0; thread == 0 && waited < 2000; waited += 10) {
        thread = ringing_call_thread(server_.pid());
        if (thread == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(thread, 0) << "no call thread waits for the PBX";
    ASSERT_EQ(0, syscall(SYS_tgkill, server_.pid(), thread, SIGSEGV));
    EXPECT_EQ(128 + SIGSEGV, server_.wait_exit(5000));
    EXPECT_TRUE(pbx->wait_closed(2000)) << "the call's connection stays open";
    EXPECT_TRUE(wait_for_log_message("Caught SIGSEGV"));
}

/* A reader of the log holding its lock (flock -s needs only read access) holds no call:
 * the call's lines wait for the lock a few milliseconds, then are written anyway. */
TEST_F(QuelmoFastFaults, ReaderHoldingTheLogLockStallsNoCall) {
    ASSERT_TRUE(server_.start(kServerId, QUELMO_FAST_PATH, no_core_files));
    HeldChild reader(lock_debug_log_shared);
    bool locked = reader.holding();
    std::unique_ptr<AsteriskStandIn> pbx;
    bool served = false;
    if (locked) {
        pbx = std::make_unique<AsteriskStandIn>(connect_tcp(server_.port()));
        pbx->environment(asterisk_environment("from-internal", "205", "205"))
            .expect("GET VARIABLE EXTENSION", "200 result=1 (205)")
            .expect("GET VARIABLE SETCIDONFWD", kOk)
            .expect("exec Set \"CALLERID(name)=Alice\"", kOk)
            .expect("exec Set \"CALLERID(num)=5551234\"", kOk);
        pbx->start();
        served = pbx->wait_closed(2000);
    }
    reader.release();
    ASSERT_TRUE(locked) << "the reader did not take the lock";
    EXPECT_TRUE(served) << "the call waited for the log's lock";
    EXPECT_EQ("", pbx->mismatch()) << pbx->transcript();
    EXPECT_TRUE(wait_for_log_message("Exit Outgoing Thread"));
}

/* Connections from a user who is not served are refused; each one is in the log within a
 * second or so, the suppressed ones with their count, though no other connection follows. */
TEST_F(QuelmoFastFaults, EveryRefusalIsCountedInTheLogWithinASecond) {
    if (geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    ASSERT_TRUE(server_.start(kServerId, QUELMO_FAST_PATH, no_core_files));
    const int kRefused = 50;
    const int port = server_.port();
    HeldChild caller([port] {
        if (setgroups(0, nullptr) != 0 || setgid(65532) != 0 || setuid(65532) != 0) return false;
        for (int i = 0; i < kRefused; i++)
            if (connect_tcp(port) < 0) return false;
        return true;
    });
    bool connected = caller.holding();
    unsigned long logged = 0;
    for (int waited = 0; connected && logged < kRefused && waited < 3000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        logged = 0;
        for (const std::string &line : debug_messages()) {
            if (line.rfind("Call refused: connection from uid 65532", 0) != 0) continue;
            size_t count = line.find(" (");
            logged += count == std::string::npos ? 1 : std::stoul(line.substr(count + 2));
        }
    }
    caller.release();
    ASSERT_TRUE(connected) << "the caller could not connect as uid 65532";
    EXPECT_EQ(static_cast<unsigned long>(kRefused), logged) << read_file(QUELMO_DEBUG_LOG);
}

const std::string kUsage =
    "Usage:  quelmo.fast [ -d ] [ -a USER ]... <SERVER ID> <SERVER PORT>\n"
    "        quelmo.fast -V\n";

TEST(QuelmoFastFaultsCommandLine, PortMustBeAWholeNumberFrom1To65535) {
    for (const char *port : {"notaport", "70109", "65536", "0", "-1", "+4573", " 4573", "4573x", "",
                             "99999999999999999999"}) {
        /* Bounded: a server that took the port would serve for ever. */
        ProgramResult r = run_program({"/usr/bin/timeout", "5", QUELMO_FAST_PATH, "-d", kServerId, port});
        EXPECT_EQ(1, r.status) << "port \"" << port << "\"";
        EXPECT_EQ(kUsage, r.err) << "port \"" << port << "\"";
    }
}

/* A start that fails as root (the port is taken) writes the log before the change of ids;
 * a log it creates then belongs to the ids the server runs as, which must write it later. */
TEST(QuelmoFastFaultsCommandLine, LogCreatedByAFailedStartAsRootBelongsToTheRunIds) {
    if (geteuid() != 0) GTEST_SKIP() << "only a start as root creates the log as root";
    reset_debug_log();
    /* The port is held by a listener that writes no log. */
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(holder, 1));
    ASSERT_EQ(0, getsockname(holder, reinterpret_cast<struct sockaddr *>(&address), &length));
    ProgramResult r =
        run_program({QUELMO_FAST_AS_99_PATH, "-d", kServerId, std::to_string(ntohs(address.sin_port))});
    close(holder);
    EXPECT_EQ(1, r.status);
    struct stat log;
    ASSERT_EQ(0, stat(QUELMO_DEBUG_LOG, &log)) << "the failed start wrote no log";
    EXPECT_EQ(99u, log.st_uid);
    EXPECT_EQ(99u, log.st_gid);
    EXPECT_TRUE(wait_for_log_message("bind() failed: Address already in use"));
}

}  // namespace
