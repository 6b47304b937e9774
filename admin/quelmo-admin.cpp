/* quelmo.admin: creates and inspects the two databases of one server. 'load' replaces both
 * from text files (parsed by admin-text), checked whole before anything is written, each
 * written to a new file and renamed over the old one; 'dump' prints both in the same text
 * formats; 'edit' opens a dump in the administrator's editor (admin-edit) and loads it
 * back unless the databases were replaced meanwhile; 'upgrade' brings files of an older
 * Berkeley DB to the current format; 'explain'
 * (admin-explain) and 'check' (admin-check) show what calls will do; 'calls' (admin-calls)
 * tells from the debug log what happened to each call; 'keygen' makes the installation's
 * database key (quelmo-key) and 'rekey' moves both databases from an earlier key to it.
 * The databases are reached only through the store (quelmo-db), which builds every
 * password from the key this program hands it, so no password passes through here. */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin-calls.h"
#include "admin-check.h"
#include "admin-edit.h"
#include "admin-explain.h"
#include "admin-text.h"
#include "quelmo-db.h"
#include "quelmo-key.h"
#include "quelmo-paths.h"
#include "quelmo-utils.h"

namespace {

const char *const PROGRAM = "quelmo.admin";

const char *const USAGE =
    "usage: quelmo.admin [--dir DIR] SERVER_ID load EXTENSIONS_FILE FORWARDING_FILE\n"
    "       quelmo.admin [--dir DIR] SERVER_ID load DUMP_FILE\n"
    "       quelmo.admin [--dir DIR] SERVER_ID edit\n"
    "       quelmo.admin [--dir DIR] SERVER_ID dump\n"
    "       quelmo.admin [--dir DIR] SERVER_ID upgrade\n"
    "       quelmo.admin [--dir DIR] SERVER_ID explain [--context CONTEXT] [--script PATH]\n"
    "                    [--callerid TEXT] [--set NAME=VALUE]... [--reply APP=RESULT]...\n"
    "                    [--no-agi-version] [--log] EXTENSION\n"
    "       quelmo.admin [--dir DIR] SERVER_ID check\n"
    "       quelmo.admin [--dir DIR] SERVER_ID calls [--log FILE]... [--since TIME]\n"
    "                    [--until TIME] [--extension N] [--tsv]\n"
    "       quelmo.admin [--dir DIR] SERVER_ID rekey OLD_KEY_FILE\n"
    "       quelmo.admin keygen [--file KEY_FILE]\n"
    "DIR is the database directory (default " QUELMO_DB_DIR ").\n"
    "The databases are encrypted under the key in " QUELMO_KEY_FILE ",\n"
    "which keygen makes (KEY_FILE: elsewhere); rekey re-encrypts them from the key in\n"
    "OLD_KEY_FILE. A key file is one line: 7 characters, a blank, 4 digits.\n"
    "Extensions file: EXTENSION<TAB>CIDNAME<TAB>CIDNUM per line.\n"
    "Forwarding file: EXTENSION<TAB>PRIORITY<TAB>APP<TAB>ARGS per line, in the order the\n"
    "rules run. Blank lines and lines starting with '#' are ignored.\n"
    "Dump file: both, as dump prints them: the line '# extensions', extension lines,\n"
    "the line '# forwarding', rule lines. edit opens a dump in $VISUAL, $EDITOR,\n"
    "sensible-editor or vi and loads it when the editor exits 0.\n"
    "TIME: YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS] or HH:MM[:SS] (today), local time.\n";

/* The databases' file names inside their directory start with the fixed prefix less its
 * directory ("/quelmo"), as the server names them. */
constexpr bool starts_with(const char *text, const char *prefix) {
    while (*prefix != '\0')
        if (*text++ != *prefix++) return false;
    return true;
}
static_assert(starts_with(QUELMO_DB_PREFIX, QUELMO_DB_DIR), "the prefix lies in the directory");
const char *const FILE_STEM = &QUELMO_DB_PREFIX[sizeof(QUELMO_DB_DIR) - 1];

/* Mode of a copy while it is written; finish_file gives it to the server's group. */
const mode_t DATABASE_MODE = 0600;

/* A failure that ends the run with status 1. Its text is the whole line for standard
 * error; it is empty when the library has already written its own report there. */
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &text) { throw Failure(std::string(PROGRAM) + ": " + text); }
[[noreturn]] void fail_reported() { throw Failure(""); }
[[noreturn]] void fail_system(const std::string &what) { fail(what + ": " + strerror(errno)); }

struct Options {
    std::string dir = QUELMO_DB_DIR;
    std::string server_id;
    std::string command;
    std::vector<std::string> files; /* load: the dump file, or the extensions file, then the
                                       forwarding file; explain: the words after "explain"; rekey:
                                       the old key file; keygen: the key file to make */
    ExplainRequest explain;         /* explain: the call */
    CallsRequest calls;             /* calls: the logs and which calls to report */
};

/* "keygen [--file KEY_FILE]", which takes no server id. False when argv is no keygen. */
bool parse_keygen(int argc, char **argv, Options *options) {
    if (argc < 2 || strcmp(argv[1], "keygen") != 0) return false;
    if (argc == 2) {
        options->files = {QUELMO_KEY_FILE};
    } else if (argc == 4 && strcmp(argv[2], "--file") == 0 && argv[3][0] != '\0') {
        options->files = {argv[3]};
    } else {
        return false;
    }
    options->command = "keygen";
    return true;
}

/* Fills options from the command line; false when it does not match the usage. */
bool parse_command_line(int argc, char **argv, Options *options) {
    if (parse_keygen(argc, argv, options)) return true;
    int next = 1;
    if (next < argc && strcmp(argv[next], "--dir") == 0) {
        if (next + 1 >= argc || argv[next + 1][0] == '\0') return false;
        options->dir = argv[next + 1];
        next += 2;
    }
    if (argc - next < 2) return false;
    options->server_id = argv[next++];
    options->command = argv[next++];
    options->files.assign(argv + next, argv + argc);
    if (options->command == "load") return options->files.size() == 1 || options->files.size() == 2;
    if (options->command == "rekey") return options->files.size() == 1;
    if (options->command == "explain") return ParseExplainArguments(options->files, &options->explain);
    if (options->command == "calls") return ParseCallsArguments(options->files, &options->calls);
    return (options->command == "dump" || options->command == "upgrade" ||
            options->command == "check" || options->command == "edit") &&
           options->files.empty();
}

/* The directory and the start of the database file names, as the server's prefix. */
std::string database_prefix(const Options &options) { return options.dir + FILE_STEM; }

std::string database_path(const Options &options, const char *suffix) {
    return database_prefix(options) + options.server_id + suffix;
}

/* The store takes the identifier as a mutable text it never changes. */
char *server_id_arg(const Options &options) { return const_cast<char *>(options.server_id.c_str()); }

/* ---- Text files ---- */

std::string read_whole_file(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) fail_system(path);
    std::string content;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) content.append(buffer, got);
    bool failed = ferror(file) != 0;
    int saved_errno = errno;
    fclose(file);
    errno = saved_errno;
    if (failed) fail_system(path);
    return content;
}

/* Ends the run on a refused text: one line per refused line ("FILE:LINE: reason"), or
 * bad_alloc when the parser ran out of memory and named none. */
[[noreturn]] void fail_text(const std::vector<std::string> &errors) {
    if (errors.empty()) throw std::bad_alloc();
    std::string text;
    for (const std::string &error : errors) text += (text.empty() ? "" : "\n") + error;
    throw Failure(text);
}

/* The records of load's text files, checked whole: a dump file, or an extensions file
 * and a forwarding file. Every refused line of them is reported as the run ends. */
ServerText read_load_files(const std::vector<std::string> &files) {
    std::vector<std::string> contents;
    for (const std::string &file : files) contents.push_back(read_whole_file(file));
    ServerText data;
    std::vector<std::string> errors;
    bool accepted;
    if (files.size() == 1) {
        accepted = ParseServerText(files[0], contents[0], &data, &errors);
    } else {
        accepted = ParseExtensionsText(files[0], contents[0], &data.extensions, &errors);
        accepted = ParseForwardingText(files[1], contents[1], &data.rules, &errors) && accepted;
    }
    if (!accepted) fail_text(errors);
    return data;
}

/* ---- Files in the database directory ---- */

/* A fresh file name beside 'final', removed again unless it has been renamed over final. */
struct NewFile {
    std::string final_path;
    std::string path;
    bool renamed = false;
    ~NewFile() {
        if (!renamed && !path.empty()) unlink(path.c_str());
    }
};

/* Picks an unused name beside final and leaves it free, for the library to create with
 * DB_EXCL (which refuses a name taken in between). */
void choose_new_name(const std::string &final_path, NewFile *file) {
    file->final_path = final_path;
    std::string pattern = final_path + ".new.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) fail_system("cannot create a new file beside " + final_path);
    close(fd);
    file->path = name.data();
    unlink(file->path.c_str());
}

void sync_path(const std::string &path, int flags) {
    int fd = open(path.c_str(), flags);
    if (fd < 0) fail_system(path);
    int status = fsync(fd);
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    if (status != 0) fail_system(path);
}

/* Gives a written database file to the server whatever the umask (mode 0640, group the
 * server's, owner root when run as root) and makes it durable. Every writer passes its new
 * file here before renaming it into place. */
void finish_file(const NewFile &file) {
    int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail_system(file.path);
    int status = key_protect_file(fd, QUELMO_RUN_GID);
    if (status == 0 && fsync(fd) != 0) status = errno;
    close(fd);
    errno = status;
    if (status != 0) fail_system(file.path);
}

/* What tells that a database file was replaced or written since it was read: a rename
 * brings another inode, a write another size or time. */
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified; /* st_mtim */
    struct timespec changed;  /* st_ctim, which no program can set back */
};

FileIdentity file_identity(const std::string &path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) fail_system(path);
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* Refuses when a final file is no longer the one 'expected' (one identity per file) says. */
void refuse_if_replaced(const std::vector<NewFile *> &files,
                        const std::vector<FileIdentity> &expected) {
    for (size_t i = 0; i < files.size(); i++) {
        struct stat info;
        const FileIdentity &was = expected[i];
        bool same = stat(files[i]->final_path.c_str(), &info) == 0 && info.st_dev == was.device &&
                    info.st_ino == was.inode && info.st_size == was.size &&
                    same_time(info.st_mtim, was.modified) && same_time(info.st_ctim, was.changed);
        if (!same)
            fail(files[i]->final_path + " was replaced or changed since it was read; nothing written");
    }
}

/* An exclusive lock on the database directory, released with the descriptor. Every
 * rename into the directory happens under it, so that an edit's check that the files are
 * still those it read and its renames are one step to every other writer. */
struct DirectoryLock {
    int fd = -1;
    ~DirectoryLock() {
        if (fd >= 0) close(fd);
    }
};

void lock_directory(const std::string &dir, DirectoryLock *lock) {
    lock->fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock->fd < 0) fail_system(dir);
    while (flock(lock->fd, LOCK_EX) != 0)
        if (errno != EINTR) fail_system("cannot lock " + dir);
}

/* Renames each new file over its final name, then makes the renames durable. A server
 * opening a database meanwhile gets either the old file or the new one, whole. With
 * expected (one identity per file), renames nothing unless every final file is still the
 * one it names. */
void replace_files(std::vector<NewFile *> files,
                   const std::vector<FileIdentity> *expected = nullptr) {
    const std::string &any = files.front()->final_path;
    const std::string dir = any.substr(0, any.rfind('/') + 1);
    DirectoryLock lock;
    lock_directory(dir, &lock);
    if (expected != nullptr) refuse_if_replaced(files, *expected);
    for (NewFile *file : files) {
        if (rename(file->path.c_str(), file->final_path.c_str()) != 0)
            fail_system("cannot rename " + file->path + " over " + file->final_path);
        file->renamed = true;
    }
    sync_path(dir, O_RDONLY | O_DIRECTORY);
}

void copy_file(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY);
    if (in < 0) fail_system(from);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, DATABASE_MODE);
    if (out < 0) {
        int saved_errno = errno;
        close(in);
        errno = saved_errno;
        fail_system(to);
    }
    char buffer[65536];
    ssize_t got;
    std::string failed_on;
    while (failed_on.empty() && (got = read(in, buffer, sizeof(buffer))) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed_on = from;
        for (ssize_t done = 0; failed_on.empty() && done < got;) {
            ssize_t put = write(out, buffer + done, got - done);
            if (put < 0 && errno != EINTR) failed_on = to;
            if (put > 0) done += put;
        }
    }
    int saved_errno = errno;
    close(in);
    close(out);
    errno = saved_errno;
    if (!failed_on.empty()) fail_system(failed_on);
}

/* ---- Databases ---- */

/* Closes the handle it holds when it goes out of scope (reports go to standard error). */
struct Handle {
    DB *dbp = nullptr;
    std::string path;
    ~Handle() { db_close(dbp, path.c_str(), stderr); }
    /* Closes now, for a writer whose close must succeed before its file counts as written. */
    void close_now() {
        DB *closing = dbp;
        dbp = nullptr;
        if (db_close(closing, path.c_str(), stderr) != 0) fail_reported();
    }
};

void create_database(const Options &options, int db_type, u_int32_t db_flags, Handle *handle) {
    int status = db_create_file(server_id_arg(options), &handle->dbp, db_type, db_flags,
                                handle->path.c_str(), PROGRAM, stderr);
    if (status != 0) fail_reported();
}

void open_database(const Options &options, int db_type, Handle *handle) {
    int status = db_open(server_id_arg(options), &handle->dbp, db_type, handle->path.c_str(),
                         PROGRAM, stderr);
    if (status != 0) fail_reported();
}

void write_extension_database(const Options &options, const NewFile &file,
                              const std::vector<ExtensionLine> &records) {
    Handle handle;
    handle.path = file.path;
    create_database(options, DB_HASH, 0, &handle);
    QUELMO_DBS set = {handle.dbp, nullptr, nullptr, nullptr, nullptr};
    for (const ExtensionLine &record : records) {
        std::string key = std::to_string(record.key);
        EXTENSION_INFO info = {const_cast<char *>(key.c_str()), const_cast<char *>(record.name.c_str()),
                               const_cast<char *>(record.number.c_str())};
        int status = db_insert_extension(&set, &info);
        if (status != 0)
            fail(file.final_path + ": cannot store extension " + key + ": " + db_strerror(status));
    }
    handle.close_now();
    finish_file(file);
}

void write_forwarding_database(const Options &options, const NewFile &file,
                               const std::vector<RuleLine> &rules) {
    Handle handle;
    handle.path = file.path;
    create_database(options, DB_BTREE, DB_DUP, &handle);
    QUELMO_DBS set = {nullptr, handle.dbp, nullptr, nullptr, nullptr};
    for (const RuleLine &rule : rules) {
        FORWARDING_INFO info = {rule.priority, const_cast<char *>(rule.app.c_str()),
                                const_cast<char *>(rule.args.c_str())};
        int status = db_append_forwarding_rule(&set, rule.key, &info);
        if (status != 0)
            fail(file.final_path + ": cannot store a rule of extension " +
                 std::to_string(rule.key) + ": " + db_strerror(status));
    }
    handle.close_now();
    finish_file(file);
}

/* Every key of a database in stored order, once per item. */
std::vector<int> list_keys(DB *dbp, const std::string &path) {
    int *keys = nullptr;
    size_t count = 0;
    int status = db_list_keys(dbp, &keys, &count);
    if (status != 0) fail(path + ": cannot read the keys: " + db_strerror(status));
    std::vector<int> listed(keys, keys + count);
    free(keys);
    return listed;
}

/* Frees a record the store returned when it goes out of scope. */
struct OwnedExtension {
    EXTENSION_INFO *info = nullptr;
    ~OwnedExtension() {
        if (info == nullptr) return;
        free(info->cidname);
        free(info->cidnum);
        free(info);
    }
};

struct OwnedRules {
    FORWARDING_LIST *head = nullptr;
    ~OwnedRules() {
        while (head != nullptr) {
            FORWARDING_LIST *next = static_cast<FORWARDING_LIST *>(head->next);
            free(head->dial_plan->app);
            free(head->dial_plan->args);
            free(head->dial_plan);
            free(head);
            head = next;
        }
    }
};

/* A stored text as a field of the text format, which cannot carry TAB, CR or LF. */
std::string dump_field(const char *text, const std::string &path, int key) {
    std::string field = text != nullptr ? text : "";
    if (field.find_first_of("\t\r\n") != std::string::npos)
        fail(path + ": extension " + std::to_string(key) +
             " holds a TAB, CR or LF, which the text format cannot carry");
    return field;
}

[[noreturn]] void fail_unreadable(const std::string &path, int key, int status) {
    fail(path + ": unreadable item for extension " + std::to_string(key) + ": " +
         (status == DB_NOTFOUND ? "malformed" : db_strerror(status)));
}

std::string dump_extensions(QUELMO_DBS *set, const std::string &path) {
    std::string out = std::string(EXTENSIONS_SECTION_LINE) + "\n";
    for (int key : list_keys(set->extension_dbp, path)) {
        OwnedExtension record;
        int status = db_lookup_extension(set, key, &record.info);
        if (status != 0) fail_unreadable(path, key, status);
        out += std::to_string(key) + "\t" + dump_field(record.info->cidname, path, key) + "\t" +
               dump_field(record.info->cidnum, path, key) + "\n";
    }
    return out;
}

/* The rule lines of one extension. 'stored' is how many items the key holds: the lookup
 * skips a malformed item, and the dump must not silently lose it. */
std::string dump_rules_of(QUELMO_DBS *set, int key, size_t stored, const std::string &path) {
    OwnedRules rules;
    int status = db_lookup_forwarding_rules(set, key, &rules.head);
    if (status != 0) fail_unreadable(path, key, status);
    std::string lines;
    size_t read = 0;
    for (FORWARDING_LIST *node = rules.head; node != nullptr;
         node = static_cast<FORWARDING_LIST *>(node->next), read++) {
        FORWARDING_INFO *rule = node->dial_plan;
        lines += std::to_string(key) + "\t" + std::to_string(rule->priority) + "\t" +
                 dump_field(rule->app, path, key) + "\t" + dump_field(rule->args, path, key) + "\n";
    }
    if (read != stored) fail_unreadable(path, key, DB_NOTFOUND);
    return lines;
}

std::string dump_forwarding(QUELMO_DBS *set, const std::string &path) {
    std::string out = std::string(FORWARDING_SECTION_LINE) + "\n";
    std::vector<int> keys = list_keys(set->forwarding_dbp, path);
    for (size_t first = 0; first < keys.size();) {
        size_t end = first;
        while (end < keys.size() && keys[end] == keys[first]) end++;
        out += dump_rules_of(set, keys[first], end - first, path);
        first = end;
    }
    return out;
}

/* Both databases in the dump's text. */
std::string dump_text(const Options &options) {
    Handle extensions, forwarding;
    extensions.path = database_path(options, QUELMO_DB_EXTENSION_SUFFIX);
    forwarding.path = database_path(options, QUELMO_DB_FORWARDING_SUFFIX);
    open_database(options, DB_HASH, &extensions);
    open_database(options, DB_BTREE, &forwarding);
    /* No error stream: the lookups' per-record lines are not wanted here. */
    QUELMO_DBS set = {extensions.dbp, forwarding.dbp, nullptr, nullptr, nullptr};
    return dump_extensions(&set, extensions.path) + dump_forwarding(&set, forwarding.path);
}

void run_dump(const Options &options) {
    std::string out = dump_text(options);
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0)
        fail_system("standard output");
}

/* Picks the new files that will replace the server's two databases. */
void choose_new_names(const Options &options, NewFile *extension_file, NewFile *forwarding_file) {
    choose_new_name(database_path(options, QUELMO_DB_EXTENSION_SUFFIX), extension_file);
    choose_new_name(database_path(options, QUELMO_DB_FORWARDING_SUFFIX), forwarding_file);
}

/* Writes both databases from data into new files and renames them over the server's;
 * with expected (the identities of the extension and the forwarding database), only when
 * both are still those files. */
void write_databases(const Options &options, const ServerText &data,
                     const std::vector<FileIdentity> *expected) {
    NewFile extension_file, forwarding_file;
    choose_new_names(options, &extension_file, &forwarding_file);
    write_extension_database(options, extension_file, data.extensions);
    write_forwarding_database(options, forwarding_file, data.rules);
    replace_files({&extension_file, &forwarding_file}, expected);
}

void run_load(const Options &options) {
    write_databases(options, read_load_files(options.files), nullptr);
}

/* Checks that the new file opens as the server opens it (else ends the run with
 * "<final path>: <refusal>"), then gives it the database files' mode and owner. */
void finish_checked_copy(const Options &options, int db_type, const NewFile &file,
                         const char *refusal) {
    Handle check;
    check.path = file.path;
    if (db_open(server_id_arg(options), &check.dbp, db_type, check.path.c_str(), PROGRAM, stderr) != 0)
        fail(file.final_path + ": " + refusal);
    check.close_now();
    finish_file(file);
}

/* Upgrades a copy of one database and checks that the copy opens as the server opens it. */
void upgrade_copy(const Options &options, int db_type, const NewFile &file) {
    copy_file(file.final_path, file.path);
    if (db_upgrade_file(server_id_arg(options), file.path.c_str(), PROGRAM, stderr) != 0)
        fail(file.final_path + ": upgrade failed; the file is left as it was");
    finish_checked_copy(options, db_type, file,
                        "the upgraded copy does not open; the file is left as it was");
}

void run_upgrade(const Options &options) {
    NewFile extension_file, forwarding_file;
    choose_new_names(options, &extension_file, &forwarding_file);
    /* Taken before the copies: a load meanwhile must not be undone by the old content. */
    std::vector<FileIdentity> copied = {file_identity(extension_file.final_path),
                                        file_identity(forwarding_file.final_path)};
    upgrade_copy(options, DB_HASH, extension_file);
    upgrade_copy(options, DB_BTREE, forwarding_file);
    replace_files({&extension_file, &forwarding_file}, &copied);
}

/* ---- The database key ---- */

/* A key read from a file, wiped when it goes out of scope. */
struct KeyCopy {
    QUELMO_KEY key;
    ~KeyCopy() { key_wipe(&key); }
};

/* Reads the key file at path into *copy; a missing, unreadable or malformed one ends the
 * run with a message naming the file and what is wrong (and, when the installation's key
 * is missing, what makes one). */
void read_key(const char *path, KeyCopy *copy, const char *missing_hint) {
    char *error = nullptr;
    int status = key_read_file(path, &copy->key, &error);
    if (status == 0) return;
    std::string text = error != nullptr ? error : std::string("key file ") + path + ": " + strerror(status);
    free(error);
    fail(status == ENOENT ? text + missing_hint : text);
}

/* Hands the installation's key to the store, for every command that opens databases. */
void use_installation_key() {
    KeyCopy installation;
    read_key(QUELMO_KEY_FILE, &installation, QUELMO_KEY_MISSING_HINT);
    db_set_key(&installation.key);
}

bool opens_databases(const std::string &command) {
    return command != "keygen" && command != "calls";
}

void run_keygen(const Options &options) {
    KeyCopy fresh;
    int status = key_generate(&fresh.key);
    if (status != 0) {
        errno = status;
        fail_system("cannot draw a new key from the kernel's random source");
    }
    char *error = nullptr;
    if (key_write_new_file(options.files[0].c_str(), &fresh.key, QUELMO_RUN_GID, &error) == 0) return;
    std::string text = error != nullptr ? error : "cannot write the key file";
    free(error);
    fail(text);
}

/* Writes file anew from its database, encrypted under old_key, under the installation's
 * key, and checks that it opens as the server opens it. The database is read from a copy,
 * brought to the library's current format first (under the old key), so the original is
 * never touched. */
void rekey_copy(const Options &options, const QUELMO_KEY &old_key, int db_type,
                u_int32_t db_flags, const NewFile &file) {
    NewFile old_copy;
    choose_new_name(file.final_path, &old_copy);
    copy_file(file.final_path, old_copy.path);
    Handle old_database;
    old_database.path = old_copy.path;
    if (db_upgrade_file_with_key(&old_key, server_id_arg(options), old_copy.path.c_str(), PROGRAM,
                                 stderr) != 0 ||
        db_open_with_key(&old_key, server_id_arg(options), &old_database.dbp, db_type,
                         old_database.path.c_str(), PROGRAM, stderr) != 0)
        fail(file.final_path + ": does not open under the old key; the files are left as they were");
    Handle fresh;
    fresh.path = file.path;
    create_database(options, db_type, db_flags, &fresh);
    int status = db_copy_items(old_database.dbp, fresh.dbp);
    if (status != 0) fail(file.final_path + ": cannot copy its items: " + db_strerror(status));
    fresh.close_now();
    finish_checked_copy(options, db_type, file,
                        "the re-encrypted copy does not open; the files are left as they were");
}

/* Re-encrypts both databases from the key in the old key file to the installation's key:
 * both are written anew and checked before either replaces its original. */
void run_rekey(const Options &options) {
    KeyCopy old_key;
    read_key(options.files[0].c_str(), &old_key, "");
    NewFile extension_file, forwarding_file;
    choose_new_names(options, &extension_file, &forwarding_file);
    /* Taken before the copies, as upgrade does: a load meanwhile is not undone. */
    std::vector<FileIdentity> copied = {file_identity(extension_file.final_path),
                                        file_identity(forwarding_file.final_path)};
    rekey_copy(options, old_key.key, DB_HASH, 0, extension_file);
    rekey_copy(options, old_key.key, DB_BTREE, DB_DUP, forwarding_file);
    replace_files({&extension_file, &forwarding_file}, &copied);
}

/* Returns the exit status: 0 when the call was played. */
int run_explain(Options *options) {
    options->explain.server_id = options->server_id;
    options->explain.db_prefix = database_prefix(*options);
    return ExplainCall(options->explain, stdout);
}

/* Returns the exit status: 0 when every log was read whole. */
int run_calls(Options *options) {
    options->calls.server_id = options->server_id;
    return ReportCalls(options->calls, stdout);
}

CheckTarget check_target(const Options &options) {
    return {options.server_id, database_path(options, QUELMO_DB_EXTENSION_SUFFIX),
            database_path(options, QUELMO_DB_FORWARDING_SUFFIX), QUELMO_RUN_UID, QUELMO_RUN_GID};
}

/* Prints the findings and their count. Returns the exit status: 0 without findings. */
int run_check(const Options &options) {
    std::vector<std::string> findings;
    if (CheckServer(check_target(options), &findings) != 0) return 1;
    for (const std::string &finding : findings) printf("%s\n", finding.c_str());
    if (findings.empty())
        printf("no findings\n");
    else
        printf("%zu finding%s\n", findings.size(), findings.size() == 1 ? "" : "s");
    if (fflush(stdout) != 0) fail_system("standard output");
    return findings.empty() ? 0 : 1;
}

/* ---- edit ---- */

/* The edit file of one run, removed as the run ends unless it was kept. */
struct EditSession {
    EditFile file = {std::string(), false};
    ~EditSession() { CloseEditFile(&file); }
};

/* Ends the run keeping the edited file, so that nothing typed is lost, and names it. */
[[noreturn]] void fail_keeping(EditFile *file, const std::string &text) {
    KeepEditFile(file);
    fail(text + "; the edited file is kept: " + file->path);
}

/* Runs the editor until the file holds a valid dump, which it returns. Every refused line
 * is reported; then, on a terminal, the administrator may edit again. */
ServerText edit_until_valid(EditFile *file) {
    const char *editor = ChooseEditor();
    for (;;) {
        int status = RunEditor(editor, file->path);
        if (status < 0) fail_system(std::string("cannot run the editor ") + editor);
        if (status != 0)
            fail(std::string("the editor ") + editor + " ended with status " +
                 std::to_string(status) + "; nothing written");
        ServerText edited;
        std::vector<std::string> errors;
        if (ParseServerText(file->path, read_whole_file(file->path), &edited, &errors)) return edited;
        if (errors.empty()) throw std::bad_alloc();
        for (const std::string &error : errors) fprintf(stderr, "%s\n", error.c_str());
        bool terminal = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
        if (!terminal || !AskEditAgain(stdin, stderr)) fail_keeping(file, "nothing written");
    }
}

/* The findings of check on the databases just written, as warnings: the edit stands. */
void warn_findings(const Options &options) {
    std::vector<std::string> findings;
    CheckServer(check_target(options), &findings);
    for (const std::string &finding : findings)
        fprintf(stderr, "%s: warning: %s\n", PROGRAM, finding.c_str());
}

void run_edit(const Options &options) {
    /* Taken before the dump reads the files, so that a load at any moment from here on
     * makes the edit refuse to write. */
    std::vector<FileIdentity> dumped = {
        file_identity(database_path(options, QUELMO_DB_EXTENSION_SUFFIX)),
        file_identity(database_path(options, QUELMO_DB_FORWARDING_SUFFIX))};
    std::string original = dump_text(options);
    ServerText before;
    std::vector<std::string> errors;
    if (!ParseServerText("dump", original, &before, &errors)) fail_text(errors);
    EditSession session;
    if (CreateEditFile(original, &session.file) != 0) fail_system("cannot create the file to edit");
    ServerText after = edit_until_valid(&session.file);
    /* From here on the file holds what was typed: any failure keeps it. */
    TextChanges changes;
    try {
        if (CountChanges(before, after, &changes) != 0) throw std::bad_alloc();
        if (NothingChanged(changes)) {
            printf("no changes\n");
            if (fflush(stdout) != 0) fail_system("standard output");
            return;
        }
        write_databases(options, after, &dumped);
    } catch (const Failure &failure) {
        if (failure.what()[0] != '\0') fprintf(stderr, "%s\n", failure.what());
        fail_keeping(&session.file, "the databases were not replaced");
    } catch (const std::exception &error) {
        fprintf(stderr, "%s: %s\n", PROGRAM, error.what());
        fail_keeping(&session.file, "the databases were not replaced");
    }
    if (PrintChanges(changes, stdout) != 0) fail_system("standard output");
    warn_findings(options);
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse_command_line(argc, argv, &options)) {
        fputs(USAGE, stderr);
        return 2;
    }
    try {
        if (options.command == "keygen") {
            run_keygen(options);
            return 0;
        }
        if (opens_databases(options.command)) use_installation_key();
        if (options.command == "explain" || options.command == "check" || options.command == "edit")
            quelmo_init();
        if (options.command == "explain") return run_explain(&options);
        if (options.command == "check") return run_check(options);
        if (options.command == "calls") return run_calls(&options);
        if (options.command == "load")
            run_load(options);
        else if (options.command == "edit")
            run_edit(options);
        else if (options.command == "dump")
            run_dump(options);
        else if (options.command == "rekey")
            run_rekey(options);
        else
            run_upgrade(options);
        return 0;
    } catch (const Failure &failure) {
        if (failure.what()[0] != '\0') fprintf(stderr, "%s\n", failure.what());
    } catch (const std::exception &error) {
        fprintf(stderr, "%s: %s\n", PROGRAM, error.what());
    }
    return 1;
}
