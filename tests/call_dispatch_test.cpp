/* The call dispatcher: what the FastAGI path and the context make of a call, and the
 * process's standard streams: while a call is dispatched,
 * stdin and stdout must stay the process's own (calls run on many threads at once). glibc's read of an unbuffered stream (every worker's
 * call stream) locks the stream stdout names; had the dispatcher pointed stdout at its
 * call's stream, the workers would lock that stream while the dispatcher closes and frees
 * it at the call's end (a crash under load). */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "quelmo-call.h"
#include "quelmo-db.h"
#include "quelmo-utils.h"
#include "test_support.h"

using namespace quelmo_test;

namespace {

const char kServerId[] = "disp";

/* Databases of kServerId under prefix, as the dispatcher opens them: no caller-ID
 * records, and the rules given (key 205 only). */
void create_databases(const std::string &prefix, const std::vector<FORWARDING_INFO> &rules = {}) {
    FILE *errors = fopen("/dev/null", "w");
    ASSERT_NE(nullptr, errors);
    DB *extensions = nullptr, *forwarding = nullptr;
    EXPECT_EQ(0, db_create_file(const_cast<char *>(kServerId), &extensions, DB_HASH, 0,
                                (prefix + kServerId + ".db").c_str(), "", errors));
    EXPECT_EQ(0, db_create_file(const_cast<char *>(kServerId), &forwarding, DB_BTREE, DB_DUP,
                                (prefix + kServerId + QUELMO_DB_FORWARDING_SUFFIX).c_str(), "", errors));
    QUELMO_DBS set = {extensions, forwarding, nullptr, nullptr, nullptr};
    for (FORWARDING_INFO rule : rules) EXPECT_EQ(0, db_append_forwarding_rule(&set, 205, &rule));
    EXPECT_EQ(0, db_close(extensions, "", errors));
    EXPECT_EQ(0, db_close(forwarding, "", errors));
    fclose(errors);
}

/* Reads one line (with its line feed) from sock; "" at the end of input. */
std::string read_line(int sock) {
    std::string line;
    char c;
    while (read(sock, &c, 1) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

TEST(CallDispatch, StandardOutputStaysTheProcessOwnWhileACallIsDispatched) {
    signal(SIGPIPE, SIG_IGN);
    quelmo_init();
    reset_debug_log();
    std::string dir = scratch_dir();
    std::string prefix = dir + "/quelmo";
    create_databases(prefix);
    std::string db_log = dir + "/db.log";
    CallFiles files = {prefix.c_str(), db_log.c_str()};
    SocketPair pair = make_socket_pair();
    FILE *own_stdout = stdout;
    FILE *own_stdin = stdin;
    std::thread dispatcher(
        [&] { ClientProcessCallWithFiles(pair.server, const_cast<char *>(kServerId), &files); });
    std::string environment = "agi_network: yes\nagi_context: from-internal\nagi_extension: 206\n\n";
    ASSERT_EQ(static_cast<ssize_t>(environment.size()),
              write(pair.pbx, environment.data(), environment.size()));
    /* The dispatcher has read the environment and waits for this reply. */
    EXPECT_EQ("GET VARIABLE EXTENSION\n", read_line(pair.pbx));
    FILE *stdout_during_call = stdout;
    FILE *stdin_during_call = stdin;
    /* EXTENSION and EXTEN unset: the call ends without a worker. */
    for (std::string line = "-"; !line.empty(); line = read_line(pair.pbx))
        if (write(pair.pbx, "200 result=0\n", 13) != 13) break;
    dispatcher.join();
    close(pair.pbx);
    EXPECT_EQ(own_stdout, stdout_during_call);
    EXPECT_EQ(own_stdout, stdout);
    EXPECT_EQ(own_stdin, stdin_during_call);
}

/* Plays one call to extension 205 (which has one rule, Wait 1) against the dispatcher:
 * sends environment, answers EXTENSION with 205 and every other command with result 0,
 * until the dispatcher closes. Returns the command lines it sent, without line breaks. */
std::vector<std::string> play_call(const CallFiles &files, const std::string &environment) {
    SocketPair pair = make_socket_pair();
    std::thread dispatcher(
        [&] { ClientProcessCallWithFiles(pair.server, const_cast<char *>(kServerId), &files); });
    std::vector<std::string> commands;
    if (write(pair.pbx, environment.data(), environment.size()) == static_cast<ssize_t>(environment.size())) {
        for (std::string line = read_line(pair.pbx); !line.empty(); line = read_line(pair.pbx)) {
            commands.push_back(line.substr(0, line.size() - 1));
            std::string reply = commands.back() == "GET VARIABLE EXTENSION" ? "200 result=1 (205)\n"
                                                                            : "200 result=0\n";
            if (write(pair.pbx, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
        }
    }
    dispatcher.join();
    close(pair.pbx);
    return commands;
}

/* The kind a call was given, told by what the dispatcher sent: a forwarding run ends
 * with the Goto, an outgoing call sets its caller ID, an unrouted one gets nothing. */
std::string kind_of(const std::vector<std::string> &commands) {
    for (const std::string &command : commands) {
        if (command == "exec Goto \"999\"") return "incoming";
        if (command.rfind("exec Set \"CALLERID(", 0) == 0) return "outgoing";
    }
    return commands.empty() ? "not routed" : "unclear";
}

/* Path x context: the part of agi_network_script before '?' decides, exactly and in its
 * letter case; an empty one (or none at all) leaves it to the context. */
TEST(CallDispatch, FastAgiPathAndContextGiveTheKindOfTheCall) {
    signal(SIGPIPE, SIG_IGN);
    quelmo_init();
    std::string dir = scratch_dir();
    std::string prefix = dir + "/quelmo";
    create_databases(prefix, {{1, const_cast<char *>("Wait"), const_cast<char *>("1")}});
    std::string db_log = dir + "/db.log";
    const CallFiles files = {prefix.c_str(), db_log.c_str()};
    const char *const kNone = nullptr; /* no agi_network_script line at all */
    const struct {
        const char *script, *context, *kind;
    } cases[] = {
        {kNone, "macro-stdexten", "incoming"},
        {kNone, "macro-stdphone", "incoming"},
        {kNone, "default", "outgoing"},
        {"", "macro-stdexten", "incoming"},
        {"", "from-internal", "outgoing"},
        {"incoming", "default", "incoming"},
        {"incoming", "macro-stdexten", "incoming"},
        {"outgoing", "macro-stdexten", "outgoing"},
        {"outgoing", "from-internal", "outgoing"},
        {"incoming?extension=205", "from-internal", "incoming"},
        {"outgoing?", "macro-stdphone", "outgoing"},
        {"?extension=205", "macro-stdexten", "incoming"},
        {"?extension=205", "default", "outgoing"},
        {"Incoming", "macro-stdexten", "not routed"},
        {"OUTGOING", "from-internal", "not routed"},
        {"incomingx", "default", "not routed"},
        {"incoming/205", "macro-stdexten", "not routed"},
        {"/incoming", "macro-stdexten", "not routed"},
        {"stdexten", "macro-stdexten", "not routed"},
    };
    for (const auto &c : cases) {
        std::string script = c.script == nullptr ? "(none)" : c.script;
        SCOPED_TRACE(script + " in context " + c.context);
        reset_debug_log();
        std::string environment = "agi_network: yes\n";
        if (c.script != nullptr) environment += "agi_network_script: " + script + "\n";
        environment += std::string("agi_version: 20.20.1\nagi_context: ") + c.context +
                       "\nagi_extension: 205\n\n";
        EXPECT_EQ(c.kind, kind_of(play_call(files, environment)));
        std::string unrouted_line =
            "Call not routed: unknown FastAGI path /" + script.substr(0, script.find('?'));
        std::vector<std::string> log = debug_messages();
        bool logged = std::find(log.begin(), log.end(), unrouted_line) != log.end();
        EXPECT_EQ(std::string(c.kind) == "not routed", logged);
    }
}

}  // namespace
