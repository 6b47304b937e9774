/* Helpers shared by the tests: socket pairs, descriptor counts, the test root's files
 * (debug log, dial-plan files, database directory, database key) and scratch directories.
 * The test root's key: every test program's main (test_main.cpp) calls use_test_root_key
 * before its first test, so a test never has to think of the key, whether it writes
 * databases itself or runs quelmo.admin and quelmo.fast, and whether it runs alone (ctest
 * -R, --gtest_filter) or in the whole suite. A test that replaces the key file puts the
 * shared one back before it ends. */
#ifndef QUELMO_TEST_SUPPORT_H
#define QUELMO_TEST_SUPPORT_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quelmo_test {

/* A connected AF_UNIX stream socket pair: 'server' for the code under test, 'pbx' for
 * the stand-in. */
struct SocketPair {
    int server;
    int pbx;
};
SocketPair make_socket_pair();

/* Number of descriptors open in this process, and whether one is open; descriptors that
 * reach the two logs do not count (the log writer keeps the last one of each open between
 * lines, and it may take the number of one just closed). */
int count_open_fds();
bool fd_is_open(int fd);

/* Creates a directory and its parents. */
void make_dirs(const std::string &path);
/* Whole content of a file, "" when it cannot be read. */
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
void remove_file(const std::string &path);

/* The debug log under the test root: cleared and created with its directory by
 * reset_debug_log; its lines (without time, pid and thread) read by debug_messages. */
void reset_debug_log();
std::vector<std::string> debug_messages();
/* Lines of text, each without its line break. */
std::vector<std::string> split_lines(const std::string &text);

/* Makes sure QUELMO_KEY_FILE exists (made with the key module, as quelmo.admin keygen
 * makes it, the first time), reads it and hands it to the store (db_set_key). A key
 * file that cannot be made or read ends the program with a message: no test could pass. */
void use_test_root_key();

/* A fresh empty directory under the build tree, named after the running test. */
std::string scratch_dir();

/* What a finished program did. */
struct ProgramResult {
    int status;      /* exit status, or 128 + signal number */
    std::string out; /* standard output */
    std::string err; /* standard error */
};
/* Runs argv[0] with its arguments, standard input from /dev/null, and waits for it. Each
 * "NAME=value" of env_overrides replaces NAME in the child's environment (or is added).
 * Standard output goes to stdout_path when one is given (out then stays empty). status is
 * the exit status, 128 + the signal number, or 127 when the program could not start. */
ProgramResult run_program(const std::vector<std::string> &argv,
                          const std::vector<std::string> &env_overrides = {},
                          const std::string &stdout_path = "");
/* Starts argv[0] in the background with its standard streams on /dev/null; returns its
 * process id. prepare, when given, runs in the child just before the program starts (to
 * set limits or groups; it may use async-signal-safe calls only). */
int spawn_program(const std::vector<std::string> &argv, void (*prepare)() = nullptr);

/* Whether user and group 99, with no other groups, can read and search directory dir (and
 * so every directory above it). REQUIRES: the caller is root. */
bool user_99_reaches(const std::string &dir);

/* A child process that does one thing and holds on to it (a file lock, connections of
 * another user) until released: take runs in the child, which tells the test once it has
 * succeeded, and ends when released or after 20 s. */
class HeldChild {
   public:
    /* Forks and waits for the child's report. take returns false on failure (the child
     * then ends at once); it runs in the child only, after fork. */
    explicit HeldChild(const std::function<bool()> &take);
    ~HeldChild() { release(); }
    HeldChild(const HeldChild &) = delete;
    HeldChild &operator=(const HeldChild &) = delete;
    /* Whether take succeeded in the child. */
    bool holding() const { return holding_; }
    /* Lets the child end and reaps it; again a no-op. */
    void release();

   private:
    int pid_ = -1;
    int release_ = -1; /* write end: closing it releases the child */
    bool holding_ = false;
};

/* For HeldChild: a shared lock on the debug log, as any of its readers can take. */
bool lock_debug_log_shared();

/* A TCP port on 127.0.0.1 that was free a moment ago. */
int free_tcp_port();
/* Connects to 127.0.0.1:port (or 'address'); returns the descriptor or -1. */
int connect_tcp(int port, const char *address = "127.0.0.1");
/* Waits until something accepts on 127.0.0.1:port; false after timeout_ms. */
bool wait_for_listener(int port, int timeout_ms = 5000);
/* Waits until the debug log holds 'count' lines equal to 'message'; false after
 * timeout_ms. */
bool wait_for_log_message(const std::string &message, size_t count = 1, int timeout_ms = 5000);

}  // namespace quelmo_test

#endif
