/* Fuzz target: the whole call dispatcher on a socket pair, with real databases and
 * dial-plan files built once per process. The input is everything the PBX side sends:
 * the environment block (up to and including its empty line), then one line in answer to
 * each command line the server writes, variable reads and the workers' commands alike.
 * When the input is used up the PBX side stops sending and only listens until the server
 * has closed every descriptor of the call. Every command the server writes must be one of
 * its own (a variable read, an application run, a channel setting): a text from the input
 * must never start a command of its own, and a call whose agi_network_script names no
 * kind ("incoming" or "outgoing" before any '?') must get no command at all. The whole
 * call, the worker's part included, runs on the calling thread and is over when the
 * dispatcher returns. */
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "quelmo-call.h"

namespace {

char kServerId[] = "fuzzcall";

/* Sends all of text; false when the server side is gone. */
bool send_all(int descriptor, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(descriptor, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/* Aborts unless line (without its line feed) is a command the server sends. */
void check_command(const std::string &line) {
    static const char *const kVerbs[] = {"GET VARIABLE ", "exec ", "SET "};
    if (line.find('\r') != std::string::npos) quelmo_fuzz::fail("a command holds a carriage return");
    for (const char *verb : kVerbs)
        if (line.compare(0, strlen(verb), verb) == 0) return;
    quelmo_fuzz::fail("the server wrote a line that is none of its commands");
}

/* Lines of the environment longer than this are left unjudged: the server reads them in
 * pieces of its line buffer, each piece a line of its own. */
const size_t kJudgedLineMax = 1000;
/* The server keeps at most this many characters of a value. */
const size_t kValueMax = 49;

/* Whether the environment at the start of input surely makes the call unrouted: its last
 * agi_network_script line, read as the server reads an environment line (the value starts
 * two characters after the colon, loses its trailing white space, and is cut to
 * kValueMax), has a part before '?' that is neither empty nor "incoming" nor "outgoing".
 * False whenever the environment holds a NUL or a line too long to judge. */
bool surely_unrouted(const std::string &input) {
    static const std::string kName = "agi_network_script:";
    std::string path;
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        std::string line = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end != std::string::npos && line.empty()) break;
        if (line.size() > kJudgedLineMax || line.find('\0') != std::string::npos) return false;
        if (line.compare(0, kName.size(), kName) == 0) {
            std::string value = line.size() >= kName.size() + 2 ? line.substr(kName.size() + 1) : "";
            size_t last = value.find_last_not_of(" \t\v\f\r");
            value.erase(last == std::string::npos ? 0 : last + 1);
            path = value.substr(0, kValueMax);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    path = path.substr(0, path.find('?'));
    return !path.empty() && path != "incoming" && path != "outgoing";
}

/* The PBX side of one call: the environment at once, then the next reply line for each
 * command line received. Returns once the server has closed the connection. */
void play_pbx(int descriptor, const std::string &input) {
    bool unrouted = surely_unrouted(input);
    size_t env_end = input.find("\n\n");
    size_t next = env_end == std::string::npos ? input.size() : env_end + 2;
    bool sending = send_all(descriptor, input.substr(0, next));
    if (!sending || next == input.size()) {
        shutdown(descriptor, SHUT_WR);
        sending = false;
    }
    char buffer[4096];
    std::string command;
    ssize_t got;
    while ((got = read(descriptor, buffer, sizeof(buffer))) > 0) {
        for (ssize_t i = 0; i < got; i++) {
            if (buffer[i] != '\n') {
                command.push_back(buffer[i]);
                continue;
            }
            check_command(command);
            if (unrouted) quelmo_fuzz::fail("a call with an unknown FastAGI path got a command");
            command.clear();
            if (!sending) continue;
            size_t line_end = input.find('\n', next);
            size_t reply_end = line_end == std::string::npos ? input.size() : line_end + 1;
            sending = send_all(descriptor, input.substr(next, reply_end - next));
            next = reply_end;
            if (!sending || next == input.size()) {
                shutdown(descriptor, SHUT_WR);
                sending = false;
            }
        }
    }
    if (!command.empty()) quelmo_fuzz::fail("a command without its line feed");
}

const CallFiles &call_files() {
    static const std::string prefix = quelmo_fuzz::scratch_dir() + "/quelmo";
    static const CallFiles files = [] {
        quelmo_fuzz::build_sample_databases(prefix, kServerId);
        quelmo_fuzz::write_sample_dialplans();
        return CallFiles{prefix.c_str(), "/dev/null"};
    }();
    return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quelmo_fuzz::quiet_process();
    const CallFiles &files = call_files();
    static const int idle_threads = quelmo_fuzz::thread_count();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) quelmo_fuzz::fail("socketpair");
    std::string input(reinterpret_cast<const char *>(data), size);
    std::thread pbx(play_pbx, pair[1], input);
    ClientProcessCallWithFiles(pair[0], kServerId, &files);
    pbx.join();
    close(pair[1]);
    /* A joined thread may still be listed for a moment: the PBX side's is waited out. */
    quelmo_fuzz::wait_for_threads(idle_threads);
    return 0;
}
