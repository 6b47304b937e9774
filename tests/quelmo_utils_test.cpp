#include "quelmo-utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quelmo-paths.h"
#include "test_support.h"

using namespace quelmo_test;

namespace {

class QuelmoUtils : public ::testing::Test {
   protected:
    void SetUp() override {
        quelmo_init();
        reset_debug_log();
    }
    std::vector<std::string> raw_lines() { return split_lines(read_file(QUELMO_DEBUG_LOG)); }
};

TEST_F(QuelmoUtils, LineCarriesTimePidThreadAndMessage) {
    time_t before = time(nullptr);
    quelmo_debug(const_cast<char *>("hello: world [x]"));
    std::vector<std::string> lines = raw_lines();
    ASSERT_EQ(1u, lines.size());
    std::smatch m;
    std::regex form(R"(^([A-Z][a-z]{2}) (\d\d) (\d\d):(\d\d):(\d\d) \[(\d+)\] \[([0-9a-f]+)\]: (.*)$)");
    ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
    struct tm local;
    localtime_r(&before, &local);
    char expected_day[8];
    strftime(expected_day, sizeof(expected_day), "%b %d", &local);
    EXPECT_EQ(std::string(expected_day), m[1].str() + " " + m[2].str());
    EXPECT_EQ(std::to_string(getpid()), m[6].str());
    char thread_hex[32];
    snprintf(thread_hex, sizeof(thread_hex), "%lx", static_cast<unsigned long>(pthread_self()));
    EXPECT_EQ(thread_hex, m[7].str());
    EXPECT_EQ("hello: world [x]", m[8].str());
}

TEST_F(QuelmoUtils, MessageEndingInLineBreakLeavesEmptyLine) {
    quelmo_debug(const_cast<char *>("first\n"));
    quelmo_debug(const_cast<char *>("second"));
    std::vector<std::string> messages = debug_messages();
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ("first", messages[0]);
    EXPECT_EQ("", messages[1]);
    EXPECT_EQ("second", messages[2]);
}

TEST_F(QuelmoUtils, DeletedLogIsCreatedAnewWithOnlyLaterLines) {
    quelmo_debug(const_cast<char *>("before"));
    remove_file(QUELMO_DEBUG_LOG);
    quelmo_debug(const_cast<char *>("after"));
    EXPECT_EQ(std::vector<std::string>{"after"}, debug_messages());
}

TEST_F(QuelmoUtils, MissingLogDirectoryDropsMessageAndNextIsStillTried) {
    std::string log = QUELMO_DEBUG_LOG;
    std::string dir = log.substr(0, log.rfind('/'));
    std::string moved = dir + ".away";
    ASSERT_EQ(0, rename(dir.c_str(), moved.c_str()));
    quelmo_debug(const_cast<char *>("lost"));
    ASSERT_EQ(0, rename(moved.c_str(), dir.c_str()));
    quelmo_debug(const_cast<char *>("kept"));
    EXPECT_EQ(std::vector<std::string>{"kept"}, debug_messages());
}

TEST_F(QuelmoUtils, LinesOfManyThreadsNeverInterleave) {
    const int kThreads = 16, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            std::string text = "thread " + std::to_string(t) + " " + std::string(300, 'a' + t);
            for (int i = 0; i < kLines; i++) quelmo_debug(&text[0]);
        });
    }
    for (auto &thread : threads) thread.join();
    std::vector<std::string> messages = debug_messages();
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), messages.size());
    std::regex whole(R"(thread (\d+) ([a-z])\2{299})");
    for (const std::string &m : messages) ASSERT_TRUE(std::regex_match(m, whole)) << m;
}

TEST_F(QuelmoUtils, LockFileWithBadValueLogsOnceAndLeavesMutexAlone) {
    EXPECT_EQ(1, quelmo_lock_file(2));
    EXPECT_EQ(std::vector<std::string>{"quelmo_lock_file should never get here."},
              debug_messages());
    /* The mutex is free: a lock and an unlock succeed at once. */
    EXPECT_EQ(0, quelmo_lock_file(1));
    EXPECT_EQ(0, quelmo_lock_file(0));
}

TEST_F(QuelmoUtils, DebugfFormatsExactlyAndTakesTextsAsArguments) {
    quelmo_debugf("Return Status = %d (%s)", -2, "%s%n");
    EXPECT_EQ(std::vector<std::string>{"Return Status = -2 (%s%n)"}, debug_messages());
}

TEST_F(QuelmoUtils, SigpipeIsLoggedAndTheThreadGoesOn) {
    signal(SIGPIPE, sig_pipe);
    raise(SIGPIPE);
    quelmo_debug(const_cast<char *>("still here"));
    std::vector<std::string> messages = debug_messages();
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ("Caught SIGPIPE", messages[0]);
    EXPECT_EQ("", messages[1]);
    EXPECT_EQ("still here", messages[2]);
    signal(SIGPIPE, SIG_DFL);
}

void no_core_files() {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

/* A fault ends the process by its own signal, after its entry: from any thread, for each
 * fault signal, and while the faulting thread holds the log mutex (the entry takes no
 * lock). */
TEST_F(QuelmoUtils, FaultsEndTheProcessByTheirSignalAfterTheirEntry) {
    const struct {
        int signo;
        const char *entry;
        bool holding_log_mutex;
    } cases[] = {{SIGSEGV, "Caught SIGSEGV", false}, {SIGBUS, "Caught SIGBUS", false},
                 {SIGFPE, "Caught SIGFPE", false},   {SIGILL, "Caught SIGILL", false},
                 {SIGSEGV, "Caught SIGSEGV", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + (c.holding_log_mutex ? " holding the log mutex" : ""));
        reset_debug_log();
        quelmo_debug(const_cast<char *>("before"));
        EXPECT_EXIT(
            {
                no_core_files();
                quelmo_catch_faults();
                std::thread faulting([&c] {
                    if (c.holding_log_mutex) quelmo_lock_file(1);
                    pthread_kill(pthread_self(), c.signo);
                    /* Not reached: a process that went on would end with status 0 here. */
                });
                faulting.join();
                exit(0);
            },
            ::testing::KilledBySignal(c.signo), "");
        EXPECT_EQ((std::vector<std::string>{"before", c.entry, ""}), debug_messages());
    }
}

TEST_F(QuelmoUtils, FaultInsideTheWriterStillWritesItsEntry) {
    quelmo_debug(const_cast<char *>("before"));
    /* The fault comes while the thread holds the mutex, the log file and its file lock. */
    EXPECT_EXIT(
        {
            no_core_files();
            quelmo_catch_faults();
            quelmo_debug(reinterpret_cast<char *>(1));
            exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    std::vector<std::string> messages = debug_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ("before", messages[0]);
    EXPECT_NE(messages.end(), std::find(messages.begin(), messages.end(), "Caught SIGSEGV"));
}

/* Logs message on a thread of its own; false when it has not returned within two
 * seconds (it is then left behind). */
bool logs_without_blocking(const char *message) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::string text = message;
    std::thread writer([done, text]() mutable {
        quelmo_debug(&text[0]);
        *done = true;
    });
    for (int i = 0; i < 200 && !*done; i++) usleep(10000);
    if (!*done) {
        writer.detach();
        return false;
    }
    writer.join();
    return true;
}

/* Only a regular file is written: a link at the log's path (while root, so the server's
 * start-up failures cannot be sent to any file), a FIFO (the open must not wait for a
 * reader) and a directory are left alone, and standard error is told once. */
TEST_F(QuelmoUtils, LogThatIsNoRegularFileIsNotWritten) {
    const std::string log = QUELMO_DEBUG_LOG;
    const std::string target = scratch_dir() + "/root-only";
    const struct {
        const char *kind;
        bool needs_root;
        std::function<int()> make;
    } cases[] = {
        {"link", true, [&] { return symlink(target.c_str(), log.c_str()); }},
        {"FIFO", false, [&] { return mkfifo(log.c_str(), 0666); }},
        {"directory", false, [&] { return mkdir(log.c_str(), 0777); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        if (c.needs_root && geteuid() != 0) continue; /* a server not root may follow links */
        write_file(target, "secret\n");
        reset_debug_log();
        ASSERT_EQ(0, c.make());
        ::testing::internal::CaptureStderr();
        bool returned = logs_without_blocking("first") && logs_without_blocking("second");
        std::string told = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(returned) << "the log writer blocked";
        EXPECT_EQ("quelmo.fast: " + log + ": not a regular file: nothing is written to it\n", told);
        EXPECT_EQ("secret\n", read_file(target));
        struct stat st;
        ASSERT_EQ(0, lstat(log.c_str(), &st));
        EXPECT_FALSE(S_ISREG(st.st_mode));
        if (S_ISDIR(st.st_mode)) rmdir(log.c_str());
        remove_file(log);
        quelmo_debug(const_cast<char *>("regular again"));
        EXPECT_EQ(std::vector<std::string>{"regular again"}, debug_messages());
    }
}

/* Another process holds the log's file lock (any reader of the log can): a line waits
 * for it QUELMO_LOG_LOCK_WAIT_MS, not longer, and is then written whole. */
TEST_F(QuelmoUtils, LineWaitsForTheLogLockUpToTheBoundThenIsWrittenWhole) {
    quelmo_debug(const_cast<char *>("before"));
    HeldChild holder(lock_debug_log_shared);
    ASSERT_TRUE(holder.holding()) << "the child did not take the lock";
    auto start = std::chrono::steady_clock::now();
    quelmo_debug(const_cast<char *>("while another process holds the lock"));
    auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start).count();
    holder.release();
    EXPECT_GE(waited, QUELMO_LOG_LOCK_WAIT_MS * 1000) << "the line did not wait for the lock";
    EXPECT_LT(waited, 1000 * 1000) << "the line waited for the lock's holder";
    EXPECT_EQ((std::vector<std::string>{"before", "while another process holds the lock"}),
              debug_messages());
}

/* The log directory on a file system that fills up: the line the full disk cuts short is
 * ended, so once there is room again every line stands on its own. */
TEST_F(QuelmoUtils, FullDiskCutsOneLineAndGluesNone) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string log = QUELMO_DEBUG_LOG;
    const std::string dir = log.substr(0, log.rfind('/'));
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs on " << dir << ": " << strerror(errno);
    std::unique_ptr<const std::string, void (*)(const std::string *)> unmount(
        &dir, [](const std::string *d) { umount2(d->c_str(), MNT_DETACH); });
    const std::string filler = dir + "/filler";
    write_file(filler, std::string(8192, 'f'));
    const std::string padding(300, 'x');
    for (int i = 0; i < 40; i++) quelmo_debugf("line %d %s", i, padding.c_str());
    ASSERT_NE('\n', read_file(log).back()) << "the disk did not cut a line";
    remove_file(filler);
    quelmo_debug(const_cast<char *>("after 1"));
    quelmo_debug(const_cast<char *>("after 2"));
    std::vector<std::string> lines = split_lines(read_file(log));
    std::regex whole(R"(^[A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \[\d+\] \[[0-9a-f]+\]: line \d+ x{300}$)");
    size_t cut = 0;
    for (size_t i = 0; i + 2 < lines.size(); i++)
        if (!std::regex_match(lines[i], whole)) cut++;
    EXPECT_EQ(1u, cut) << read_file(log);
    std::vector<std::string> messages = debug_messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ("after 1", messages[messages.size() - 2]);
    EXPECT_EQ("after 2", messages.back());
}

}  // namespace
