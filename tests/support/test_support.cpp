/*
 * Test helpers that work on this process and the programs it starts: descriptor checks that skip
 * the log writer's descriptors, files and directories under the test root, the database key, and
 * child processes run to completion, in the background or held at a step. run_program and
 * scratch_dir keep their files under QUELMO_ROOT/scratch. use_test_root_key must run before a test
 * touches a database; test_main calls it once through a global environment. The waiting helpers
 * poll a port or the debug log at a fixed step until a timeout.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "quelmo-db.h"
#include "quelmo-key.h"
#include "quelmo-paths.h"

namespace quelmo_test {

SocketPair make_socket_pair() {
    int fds[2];
    // SOCK_CLOEXEC keeps both ends out of programs this process later starts with exec.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
    return {fds[0], fds[1]};
}

/* Whether descriptor fd of this process reaches one of the two logs (under any name a
 * rotation gave it, or deleted). */
static bool fd_reaches_a_log(const std::string &fd) {
    char target[4096];
    // readlink writes no terminating zero, so only 'length' bytes are taken.
    ssize_t length = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof(target) - 1);
    if (length < 0) return false;
    std::string path(target, static_cast<size_t>(length));
    // rfind(prefix, 0) == 0 is a prefix test, so "debug.log.1" or "debug.log (deleted)" still
    // count as the log.
    return path.rfind(QUELMO_DEBUG_LOG, 0) == 0 || path.rfind(QUELMO_DB_ERROR_LOG, 0) == 0;
}

int count_open_fds() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && !fd_reaches_a_log(entry->d_name)) count++;
    }
    closedir(dir);
    return count - 1; /* the directory's own descriptor */
}

bool fd_is_open(int fd) {
    // fcntl fails with EBADF only for a closed descriptor; any other result means it is open.
    return (fcntl(fd, F_GETFD) != -1 || errno != EBADF) && !fd_reaches_a_log(std::to_string(fd));
}

void make_dirs(const std::string &path) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') partial = "/";
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += part + "/";
        // Errors are ignored, so parts that already exist are passed over; "/a//b" makes "/a/"
        // then "/a/b/".
        mkdir(partial.c_str(), 0777);
    }
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::string dir = path.substr(0, path.rfind('/'));
    make_dirs(dir);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void remove_file(const std::string &path) { unlink(path.c_str()); }

void reset_debug_log() {
    std::string log = QUELMO_DEBUG_LOG;
    make_dirs(log.substr(0, log.rfind('/')));
    unlink(log.c_str());
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A final line break adds no empty line: "a\n\nb\n" gives {"a", "", "b"}, and "" gives none.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> debug_messages() {
    std::vector<std::string> messages;
    for (const std::string &line : split_lines(read_file(QUELMO_DEBUG_LOG))) {
        size_t mark = line.find("]: ");
        // Cuts at the first "]: ", which ends the time, pid and thread prefix; a line without it
        // is kept whole.
        messages.push_back(mark == std::string::npos ? line : line.substr(mark + 3));
    }
    return messages;
}

/* Ends the test program: without the test root's key no test could pass. */
[[noreturn]] static void stop_without_key(const std::string &why) {
    fprintf(stderr, "test root key: %s\n", why.c_str());
    exit(1);
}

void use_test_root_key() {
    make_dirs(QUELMO_KEY_DIR);
    QUELMO_KEY key;
    char *error = nullptr;
    // If the file exists, the key is never regenerated, so every test program shares the first one
    // made.
    if (access(QUELMO_KEY_FILE, F_OK) != 0) {
        if (key_generate(&key) != 0) stop_without_key("no random bytes for a key");
        /* Another program may have made it in the meantime: then that key is read below. */
        if (key_write_new_file(QUELMO_KEY_FILE, &key, QUELMO_RUN_GID, &error) != 0 &&
            access(QUELMO_KEY_FILE, F_OK) != 0)
            stop_without_key(error != nullptr ? error : "cannot make " QUELMO_KEY_FILE);
        free(error);
        error = nullptr;
    }
    // The key is read back even after this process wrote it, so when two programs race, both use
    // the file that won.
    if (key_read_file(QUELMO_KEY_FILE, &key, &error) != 0)
        stop_without_key(error != nullptr ? error : "cannot read " QUELMO_KEY_FILE);
    // The local copy is wiped once the store has been given the key.
    db_set_key(&key);
    key_wipe(&key);
}

std::string scratch_dir() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr
                           ? std::string(info->test_suite_name()) + "." + info->name()
                           : std::string("scratch");
    std::string dir = std::string(QUELMO_ROOT) + "/scratch/" + name;
    // The whole path is single-quoted for the shell; the name is "Suite.Test", or "scratch"
    // outside a test.
    std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) throw std::runtime_error("cannot clear " + dir);
    make_dirs(dir);
    return dir;
}

namespace {

std::vector<char *> c_argv(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

int wait_status(int pid) {
    int status = 0;
    // Retries when a signal interrupts the wait, so the status is that of the finished child.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL (9) gives 137, in the manner of a shell.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

/* This process's environment with each "NAME=value" of overrides put in place of NAME's
 * current value (or added). */
static std::vector<std::string> merged_environment(const std::vector<std::string> &overrides) {
    std::vector<std::string> merged;
    for (char **entry = environ; *entry != nullptr; entry++) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        // Entries match by the name before '=', so PATH=/x drops the current PATH; overrides go at
        // the end.
        for (const std::string &o : overrides) replaced |= o.substr(0, o.find('=')) == name;
        if (!replaced) merged.push_back(text);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

ProgramResult run_program(const std::vector<std::string> &argv,
                          const std::vector<std::string> &env_overrides,
                          const std::string &stdout_path) {
    // The pid and this counter make each run's file names distinct across concurrent test programs
    // and repeated calls.
    static int runs = 0;
    std::string dir = std::string(QUELMO_ROOT) + "/scratch";
    make_dirs(dir);
    std::string stem = dir + "/run_program." + std::to_string(getpid()) + "." + std::to_string(runs++);
    std::string out_path = stdout_path.empty() ? stem + ".out" : stdout_path;
    std::string err_path = stem + ".err";
    std::vector<std::string> env = merged_environment(env_overrides);
    std::vector<char *> args = c_argv(argv);
    std::vector<char *> envp = c_argv(env);
    int pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 127 here is the same status as a failed execve, so the caller sees "could not start"
        // either way.
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    ProgramResult result{pid > 0 ? wait_status(pid) : 127, "", ""};
    // With stdout_path given, that file is left in place for the caller and out stays empty.
    if (stdout_path.empty()) {
        result.out = read_file(out_path);
        unlink(out_path.c_str());
    }
    result.err = read_file(err_path);
    unlink(err_path.c_str());
    return result;
}

int spawn_program(const std::vector<std::string> &argv, void (*prepare)()) {
    std::vector<char *> args = c_argv(argv);
    int pid = fork();
    if (pid == 0) {
        // One /dev/null descriptor opened read-write serves all three standard streams.
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        // prepare runs after the redirection, so anything it prints goes to /dev/null.
        if (prepare != nullptr) prepare();
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int free_tcp_port() {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    // sin_port stays 0 from the memset, so bind lets the kernel choose a free port, which
    // getsockname then reports.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
        getsockname(sock, reinterpret_cast<struct sockaddr *>(&address), &length) != 0)
        throw std::runtime_error(std::string("no free port: ") + strerror(errno));
    close(sock);
    return ntohs(address.sin_port);
}

int connect_tcp(int port, const char *address_text) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // SOCK_CLOEXEC keeps test connections out of programs later started with exec.
    inet_pton(AF_INET, address_text, &address.sin_addr);
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

bool wait_for_listener(int port, int timeout_ms) {
    // Tries every 10 ms, so the default 5000 ms allows about 500 attempts.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        int sock = connect_tcp(port);
        if (sock >= 0) {
            close(sock);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool wait_for_log_message(const std::string &message, size_t count, int timeout_ms) {
    for (int waited = 0;; waited += 5) {
        std::vector<std::string> log = debug_messages();
        // The whole log is read again on each pass; a count of 2 needs two identical lines.
        if (static_cast<size_t>(std::count(log.begin(), log.end(), message)) >= count) return true;
        // Checked after the read, so one last look happens at or past the timeout.
        if (waited >= timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool user_99_reaches(const std::string &dir) {
    pid_t child = fork();
    if (child == 0) {
        // setgroups and setgid come before setuid, since once the uid is 99 the process may no
        // longer change groups; access then checks with the new real ids.
        bool reached = setgroups(0, nullptr) == 0 && setgid(99) == 0 && setuid(99) == 0 &&
                       access(dir.c_str(), R_OK | X_OK) == 0;
        _exit(reached ? 0 : 1);
    }
    int status = 1;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

HeldChild::HeldChild(const std::function<bool()> &take) {
    int ready[2], release[2];
    if (pipe(ready) != 0) return;
    if (pipe(release) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(release[1]);
        char byte = 1;
        // A child that fails take exits without writing, and the parent's read then sees end of
        // file.
        if (!take() || write(ready[1], &byte, 1) != 1) _exit(1);
        struct pollfd wait = {release[0], POLLIN, 0};
        // Closing the parent's write end wakes poll with a hangup; otherwise the child gives up
        // after 20000 ms.
        poll(&wait, 1, 20000);
        _exit(0);
    }
    // The parent closes its copy of ready's write end first; otherwise read would wait forever on
    // a child that exits without writing.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char byte = 0;
    // On a failed fork pid_ is -1 and nothing is read, so holding stays false.
    holding_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
}

void HeldChild::release() {
    // Closing comes before waitpid: the child wakes only on that close, so waiting first would
    // block for up to 20 s.
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool lock_debug_log_shared() {
    int fd = open(QUELMO_DEBUG_LOG, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    // The descriptor stays open, so the lock lasts until this process ends; within HeldChild that
    // is when it is released.
    return fd >= 0 && flock(fd, LOCK_SH) == 0;
}

}  // namespace quelmo_test
