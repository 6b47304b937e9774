/* admin-edit: the edit file, the editor, the question to edit again and the count of what
 * changed. The one edit file's name lives in static storage so that a signal handler can
 * remove it: a handler may call only async-signal-safe functions (unlink, raise), and
 * reads the name only while the atomic flag says it is complete. */
#include "admin-edit.h"

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <tuple>
#include <vector>

namespace {

/* The signals that end the process while the edit file exists. */
const int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
const size_t ENDING_COUNT = sizeof(ENDING_SIGNALS) / sizeof(ENDING_SIGNALS[0]);

/* The edit file's name; written only while the flag is false and the signals above are
 * blocked. */
char edit_path[PATH_MAX];
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "the handler reads the flag without a lock");
std::atomic<bool> remove_on_signal{false};
/* What the handlers replaced, restored by CloseEditFile. */
struct sigaction replaced_actions[ENDING_COUNT];
bool replaced[ENDING_COUNT];

extern "C" void remove_edit_file_and_end(int signal_number) {
    if (remove_on_signal.load()) unlink(edit_path);
    /* SA_RESETHAND has made the action the default again; the signal is blocked in this
     * handler, so it ends the process as the handler returns. */
    raise(signal_number);
}

/* Blocks the ending signals; *saved receives the mask to restore. */
void block_ending_signals(sigset_t *saved) {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal_number : ENDING_SIGNALS) sigaddset(&ending, signal_number);
    sigprocmask(SIG_BLOCK, &ending, saved);
}

/* Installs the handler for each ending signal that is not ignored. */
void install_handlers() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = remove_edit_file_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal_number : ENDING_SIGNALS) sigaddset(&action.sa_mask, signal_number);
    for (size_t i = 0; i < ENDING_COUNT; i++) {
        sigaction(ENDING_SIGNALS[i], nullptr, &replaced_actions[i]);
        replaced[i] = replaced_actions[i].sa_handler != SIG_IGN;
        if (replaced[i]) sigaction(ENDING_SIGNALS[i], &action, nullptr);
    }
}

void restore_handlers() {
    for (size_t i = 0; i < ENDING_COUNT; i++)
        if (replaced[i]) sigaction(ENDING_SIGNALS[i], &replaced_actions[i], nullptr);
}

/* $TMPDIR when it is an absolute directory name short enough for the file's name. */
const char *edit_directory() {
    const char *dir = getenv("TMPDIR");
    struct stat info;
    if (dir == nullptr || dir[0] != '/' || strlen(dir) > PATH_MAX - 32 ||
        stat(dir, &info) != 0 || !S_ISDIR(info.st_mode))
        return "/tmp";
    return dir;
}

/* Writes all of content to fd. Returns 0, or -1 with errno. */
int write_all(int fd, const std::string &content) {
    for (size_t done = 0; done < content.size();) {
        ssize_t put = write(fd, content.data() + done, content.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return -1;
        done += static_cast<size_t>(put);
    }
    return 0;
}

bool on_path(const char *program) {
    const char *path = getenv("PATH");
    if (path == nullptr) return false;
    for (const char *start = path;; start++) {
        const char *end = strchrnul(start, ':');
        std::string candidate(start, end);
        candidate += (candidate.empty() ? "./" : "/") + std::string(program);
        if (access(candidate.c_str(), X_OK) == 0) return true;
        if (*end == '\0') return false;
        start = end;
    }
}

/* Waits for the editor. Returns its wait status, or -1 with errno. */
int wait_for_editor(pid_t editor) {
    int status;
    while (waitpid(editor, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

/* What one extension's rules are compared by. */
std::tuple<int, const std::string &, const std::string &> rule_content(const RuleLine *rule) {
    return std::tie(rule->priority, rule->app, rule->args);
}

/* Counts the changes between two rule lists of one extension: the rules both share at
 * the start and at the end are kept; what lies between pairs up as changed. */
void count_rule_changes(const std::vector<const RuleLine *> &before,
                        const std::vector<const RuleLine *> &after, TextChanges *changes) {
    size_t front = 0, back = 0;
    while (front < before.size() && front < after.size() &&
           rule_content(before[front]) == rule_content(after[front]))
        front++;
    while (back < before.size() - front && back < after.size() - front &&
           rule_content(before[before.size() - 1 - back]) ==
               rule_content(after[after.size() - 1 - back]))
        back++;
    size_t gone = before.size() - front - back, come = after.size() - front - back;
    size_t changed = std::min(gone, come);
    changes->rules_changed += changed;
    changes->rules_removed += gone - changed;
    changes->rules_added += come - changed;
}

using RulesByExtension = std::map<int, std::vector<const RuleLine *>>;

RulesByExtension rules_by_extension(const std::vector<RuleLine> &rules) {
    RulesByExtension grouped;
    for (const RuleLine &rule : rules) grouped[rule.key].push_back(&rule);
    return grouped;
}

void count_extension_changes(const std::vector<ExtensionLine> &before,
                             const std::vector<ExtensionLine> &after, TextChanges *changes) {
    std::map<int, const ExtensionLine *> old_records;
    for (const ExtensionLine &record : before) old_records[record.key] = &record;
    for (const ExtensionLine &record : after) {
        auto old = old_records.find(record.key);
        if (old == old_records.end()) {
            changes->extensions_added++;
            continue;
        }
        if (old->second->name != record.name || old->second->number != record.number)
            changes->extensions_changed++;
        old_records.erase(old);
    }
    changes->extensions_removed += old_records.size();
}

}  // namespace

int CreateEditFile(const std::string &content, EditFile *file) noexcept {
    file->path.clear();
    file->keep = false;
    sigset_t saved;
    block_ending_signals(&saved);
    install_handlers();
    snprintf(edit_path, sizeof(edit_path), "%s/quelmo.admin-edit.XXXXXX", edit_directory());
    int fd = mkstemp(edit_path); /* mode 0600 */
    if (fd >= 0) remove_on_signal = true;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (fd < 0) {
        int saved_errno = errno;
        restore_handlers();
        errno = saved_errno;
        return -1;
    }
    int status = write_all(fd, content);
    int saved_errno = errno;
    close(fd);
    try {
        if (status == 0) file->path = edit_path;
    } catch (const std::bad_alloc &) {
        status = -1;
        saved_errno = ENOMEM;
    }
    if (status != 0) {
        EditFile unfinished = {std::string(), false};
        CloseEditFile(&unfinished);
        errno = saved_errno;
        return -1;
    }
    return 0;
}

void KeepEditFile(EditFile *file) noexcept {
    file->keep = true;
    remove_on_signal = false;
}

void CloseEditFile(EditFile *file) noexcept {
    sigset_t saved;
    block_ending_signals(&saved);
    if (remove_on_signal.load() && !file->keep) unlink(edit_path);
    remove_on_signal = false;
    restore_handlers();
    memset(replaced, 0, sizeof(replaced));
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    file->path.clear();
}

const char *ChooseEditor() noexcept {
    for (const char *name : {"VISUAL", "EDITOR"}) {
        const char *editor = getenv(name);
        if (editor != nullptr && editor[0] != '\0') return editor;
    }
    try {
        if (on_path("sensible-editor")) return "sensible-editor";
    } catch (const std::bad_alloc &) {
    }
    return "vi";
}

int RunEditor(const char *editor, const std::string &path) noexcept {
    std::string script;
    try {
        script = std::string(editor) + " \"$@\"";
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    /* As system() does: the terminal's SIGINT and SIGQUIT are the editor's. SIGTERM and
     * SIGHUP wait until it has ended, so that it is never left running on a removed file
     * (when the shell forks it, a signal for the shell would not reach it); a terminal's
     * hang-up reaches the editor directly. SIGCHLD must not be ignored for the wait. */
    struct sigaction ignore, default_action, old_int, old_quit, old_child;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    default_action = ignore;
    default_action.sa_handler = SIG_DFL;
    sigset_t held, old_mask;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigaction(SIGCHLD, &default_action, &old_child);
    sigprocmask(SIG_BLOCK, &held, &old_mask);
    pid_t child = fork();
    if (child == 0) {
        /* This copy of the process must not remove the file, whatever arrives before the
         * exec; there a handled signal becomes the default and an ignored one stays so. */
        remove_on_signal = false;
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigaction(SIGCHLD, &old_child, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        execl("/bin/sh", "sh", "-c", script.c_str(), "sh", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = child < 0 ? -1 : wait_for_editor(child);
    int saved_errno = errno;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigaction(SIGCHLD, &old_child, nullptr);
    /* A SIGTERM or SIGHUP held meanwhile is delivered here: it removes the file and ends
     * the process. */
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved_errno;
    if (status == -1) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool AskEditAgain(FILE *in, FILE *out) noexcept {
    char *line = nullptr;
    size_t capacity = 0;
    bool again = false;
    for (;;) {
        fputs("Edit again? [Y/n] ", out);
        fflush(out);
        if (getline(&line, &capacity, in) < 0) break;
        char *start = line;
        while (isspace(static_cast<unsigned char>(*start))) start++;
        char *end = start + strlen(start);
        while (end > start && isspace(static_cast<unsigned char>(end[-1]))) *--end = '\0';
        if (*start == '\0' || strcasecmp(start, "y") == 0 || strcasecmp(start, "yes") == 0) {
            again = true;
            break;
        }
        if (strcasecmp(start, "n") == 0 || strcasecmp(start, "no") == 0) break;
    }
    free(line);
    return again;
}

int CountChanges(const ServerText &before, const ServerText &after, TextChanges *changes) noexcept {
    *changes = TextChanges{0, 0, 0, 0, 0, 0};
    try {
        count_extension_changes(before.extensions, after.extensions, changes);
        RulesByExtension old_rules = rules_by_extension(before.rules);
        RulesByExtension new_rules = rules_by_extension(after.rules);
        const std::vector<const RuleLine *> none;
        for (const auto &old : old_rules) {
            auto now = new_rules.find(old.first);
            count_rule_changes(old.second, now == new_rules.end() ? none : now->second, changes);
        }
        for (const auto &now : new_rules)
            if (old_rules.count(now.first) == 0) count_rule_changes(none, now.second, changes);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

bool NothingChanged(const TextChanges &changes) noexcept {
    return changes.extensions_added + changes.extensions_changed + changes.extensions_removed +
               changes.rules_added + changes.rules_changed + changes.rules_removed ==
           0;
}

int PrintChanges(const TextChanges &changes, FILE *out) noexcept {
    int written = fprintf(out,
                          "extensions: %zu added, %zu changed, %zu removed; "
                          "rules: %zu added, %zu changed, %zu removed\n",
                          changes.extensions_added, changes.extensions_changed,
                          changes.extensions_removed, changes.rules_added, changes.rules_changed,
                          changes.rules_removed);
    return written < 0 || fflush(out) != 0 ? -1 : 0;
}
