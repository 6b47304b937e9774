/* Tests of quelmo.admin, run as a program on real files: load and dump formats, the round
 * trip, refusal of bad input leaving the databases in place, the command line, file modes,
 * upgrade, keygen and rekey, a reader opening the databases while load replaces them, edit
 * with editors played by shell scripts, and every kind of finding of check. (explain, and
 * the refusal without a usable key, are tested beside the daemon in quelmo_fast_test.) */
#include <dirent.h>
#include <pwd.h>
#include <regex.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "admin-check.h"
#include "admin-edit.h"
#include "quelmo-db.h"
#include "quelmo-paths.h"
#include "test_support.h"

using namespace quelmo_test;

namespace {

// Sample caller-ID input that load accepts with empty standard error. A '#' line, an empty line
// and a line of only blanks and TABs are all skipped. Key 0 and the negative key -7 load like any
// other, and 206 has both texts empty; the dump test expects exactly the four records 0, 205, 206
// and -7.
const char *const EXTENSIONS =
    "# caller IDs\n"
    "\n"
    " \t \n"
    "0\tExample Corp\t5550100\n"
    "205\tAlice\t5550105\n"
    "206\t\t\n"
    "-7\tNeg\t\n";
// Sample rules, deliberately not grouped or sorted: 205's priorities arrive as 3, 1, 2, and 206's
// rule sits between them. FORWARDING_DUMP shows that stored order groups rules by key but keeps
// each key's rules in input order, not priority order. The '|', '${EXTEN}', '@' and '/' in the
// fourth field pass through unchanged, and 206's fourth field is empty.
const char *const FORWARDING =
    "205\t3\tDial\tSIP/205|20,${EXTEN}@a/b\n"
    "206\t1\tBusy\t\n"
    "205\t1\tDial\tLocal/5551234567@internal\n"
    "205\t2\tVoicemail\t205@default\n";
/* Keys in stored order are ordered by their little-endian bytes: 205 (cd), 206 (ce), -7 (f9). */
const char *const FORWARDING_DUMP =
    "# forwarding\n"
    "205\t3\tDial\tSIP/205|20,${EXTEN}@a/b\n"
    "205\t1\tDial\tLocal/5551234567@internal\n"
    "205\t2\tVoicemail\t205@default\n"
    "206\t1\tBusy\t\n";

// Returns the sorted entry names of dir, skipping every name that starts with '.', including "."
// and "..". A directory that cannot be opened yields an empty vector instead of a failure, which
// lets tests compare against a literal list whatever order readdir gives.
std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // When opendir failed, the condition never calls readdir on a null pointer and the loop ends
    // at once.
    while (struct dirent *entry = d != nullptr ? readdir(d) : nullptr)
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    if (d != nullptr) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets a fresh scratch_dir() for the databases and a sibling "<dir>-inputs" for input
// files. Inputs therefore never appear in list_dir(dir_), which tests use to prove no stray files
// were left.
class QuelmoAdmin : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = scratch_dir();
        inputs_ = dir_ + "-inputs";
        // The inputs directory is wiped and recreated so that files from an earlier test cannot be
        // read as inputs. Single quotes keep a path with blanks as one shell word.
        std::string clear = "rm -rf '" + inputs_ + "'";
        ASSERT_EQ(0, system(clear.c_str()));
        make_dirs(inputs_);
    }
    /* Runs quelmo.admin --dir dir_ with the given arguments. */
    ProgramResult admin(std::vector<std::string> args, const std::string &dir = "") {
        // Puts the program name and "--dir DIR" in front of the given arguments. An empty dir
        // means dir_; another directory lets a test load a second copy beside the first.
        args.insert(args.begin(), {QUELMO_ADMIN_PROGRAM, "--dir", dir.empty() ? dir_ : dir});
        return run_program(args);
    }
    // Writes content to inputs_/name and returns that path; reusing a name overwrites the earlier
    // file.
    std::string input(const std::string &name, const std::string &content) {
        write_file(inputs_ + "/" + name, content);
        return inputs_ + "/" + name;
    }
    // Loads EXTENSIONS and FORWARDING for server id through the program and requires status 0 with
    // nothing on standard error. Every call rewrites the same e.txt and f.txt.
    void load_sample(const std::string &id) {
        ProgramResult r = admin({id, "load", input("e.txt", EXTENSIONS), input("f.txt", FORWARDING)});
        ASSERT_EQ(0, r.status) << r.err;
        ASSERT_EQ("", r.err);
    }
    // Database paths for server id, for example quelmoS1.db and quelmoS1fw.db for "S1".
    std::string ext_file(const std::string &id) { return dir_ + "/quelmo" + id + ".db"; }
    std::string fw_file(const std::string &id) { return dir_ + "/quelmo" + id + "fw.db"; }
    /* Writes both databases of id in dir_ under key, as an installation with that key would
     * have: two caller IDs, three rules whose order must survive. */
    void write_under_key(const QUELMO_KEY &key, const std::string &id) {
        // Both files are removed so that db_create_file starts each database from nothing.
        remove_file(ext_file(id));
        remove_file(fw_file(id));
        // db_set_key changes the key for the db_ calls in this process until use_test_root_key at
        // the end of this method.
        db_set_key(&key);
        // QUELMO_DBS has five pointer members; only the two database handles are filled here.
        QUELMO_DBS set = {nullptr, nullptr, nullptr, nullptr, nullptr};
        char *sid = const_cast<char *>(id.c_str());
        // Caller IDs go in a hash, and rules go in a btree with DB_DUP so that one key can hold
        // several rules in the order they were appended.
        EXPECT_EQ(0, db_create_file(sid, &set.extension_dbp, DB_HASH, 0, ext_file(id).c_str(), "", nullptr));
        EXPECT_EQ(0, db_create_file(sid, &set.forwarding_dbp, DB_BTREE, DB_DUP, fw_file(id).c_str(), "",
                                    nullptr));
        EXTENSION_INFO alice = {const_cast<char *>("205"), const_cast<char *>("Alice"),
                                const_cast<char *>("5550105")};
        EXPECT_EQ(0, db_insert_extension(&set, &alice));
        // Priorities 3, 1, 2 on purpose: KEYED_DUMP expects this same order back after rekey,
        // proving that rules are never re-sorted by priority.
        FORWARDING_INFO rules[] = {{3, const_cast<char *>("Dial"), const_cast<char *>("SIP/205,20")},
                                   {1, const_cast<char *>("Voicemail"), const_cast<char *>("205")},
                                   {2, const_cast<char *>("Busy"), const_cast<char *>("")}};
        for (FORWARDING_INFO &rule : rules) EXPECT_EQ(0, db_append_forwarding_rule(&set, 205, &rule));
        EXPECT_EQ(0, db_close(set.extension_dbp, "", nullptr));
        EXPECT_EQ(0, db_close(set.forwarding_dbp, "", nullptr));
        use_test_root_key();
    }
    // dir_ holds the databases under test; inputs_ is its sibling for input files, editor scripts
    // and key files.
    std::string dir_, inputs_;
};

/* The dump of what write_under_key writes. */
const char *const KEYED_DUMP =
    "# extensions\n205\tAlice\t5550105\n"
    "# forwarding\n205\t3\tDial\tSIP/205,20\n205\t1\tVoicemail\t205\n205\t2\tBusy\t\n";
// Key used by write_under_key. OLD_KEY_LINE is the same key in key-file form: word, blank, number,
// newline, the shape the keygen test's regex accepts.
const QUELMO_KEY OLD_KEY = {"Old7key", 5173};
const char *const OLD_KEY_LINE = "Old7key 5173\n";

// Both sections of one dump: the forwarding section byte for byte, the extension section as a set.
// The first check also shows that load leaves exactly the two database files and nothing else.
TEST_F(QuelmoAdmin, DumpPrintsBothSectionsInStoredOrder) {
    load_sample("S1");
    EXPECT_EQ((std::vector<std::string>{"quelmoS1.db", "quelmoS1fw.db"}), list_dir(dir_));
    ProgramResult r = admin({"S1", "dump"});
    ASSERT_EQ(0, r.status) << r.err;
    // Everything from the forwarding header on comes from the btree, whose order is fixed, so it
    // is compared exactly.
    size_t split = r.out.find("# forwarding\n");
    ASSERT_NE(std::string::npos, split);
    EXPECT_EQ(FORWARDING_DUMP, r.out.substr(split));
    /* The hash keeps its own order: compare the extension lines as a set. */
    std::vector<std::string> lines = split_lines(r.out.substr(0, split));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("# extensions", lines[0]);
    // The records after the header are sorted; "-7" comes first because '-' sorts before '0' in
    // ASCII.
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ((std::vector<std::string>{"# extensions", "-7\tNeg\t", "0\tExample Corp\t5550100",
                                        "205\tAlice\t5550105", "206\t\t"}),
              lines);
}

// Round trip: the dump is cut at "# forwarding" into an extension part and a forwarding part, each
// keeping its header. The two parts are loaded as two files into another directory, and that dump
// must equal the first byte for byte, hash order included.
TEST_F(QuelmoAdmin, DumpLoadsBackIntoTheSameDatabases) {
    load_sample("S1");
    std::string first = admin({"S1", "dump"}).out;
    size_t split = first.find("# forwarding\n");
    ASSERT_NE(std::string::npos, split);
    std::string again = dir_ + "/again";
    make_dirs(again);
    ProgramResult r = admin({"S1", "load", input("e2.txt", first.substr(0, split)),
                             input("f2.txt", first.substr(split))},
                            again);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(first, admin({"S1", "dump"}, again).out);
}

// Every refusal must name "FILE:LINE: ", give the reason, print one line, exit 1, and leave both
// databases byte-identical with no new files in dir_.
TEST_F(QuelmoAdmin, LoadRefusesBadLinesAndLeavesTheDatabasesAlone) {
    load_sample("S1");
    // Snapshots of the current databases and directory, compared after every refused case.
    std::string ext_before = read_file(ext_file("S1")), fw_before = read_file(fw_file("S1"));
    std::vector<std::string> files_before = list_dir(dir_);
    const std::string good_ext = "205\tA\tB\n", good_fw = "205\t1\tDial\tx\n";
    struct Case {
        std::string extensions, forwarding;
        bool in_forwarding;
        int line;
        std::string reason;
    } cases[] = {
        {"# c\n\n205\tAlice\n", good_fw, false, 3, "expected 3 fields separated by TAB"},
        {"205\tA\tB\tC\n", good_fw, false, 1, "expected 3 fields"},
        {"2x5\tA\tB\n", good_fw, false, 1, "EXTENSION '2x5' is not a decimal 32-bit integer"},
        {"2147483648\tA\tB\n", good_fw, false, 1, "is not a decimal 32-bit integer"},
        {" 205\tA\tB\n", good_fw, false, 1, "is not a decimal 32-bit integer"},
        {"205\tA\tB\n206\tC\tD\n205\tE\tF\n", good_fw, false, 3,
         "second record for extension 205 (first on line 1)"},
        {"205\tA\tB\r\n", good_fw, false, 1, "carriage return"},
        {std::string("205\tA\0x\tB\n", 10), good_fw, false, 1, "NUL"},
        {good_ext, "205\t1\tDial\n", true, 1, "expected 4 fields separated by TAB"},
        {good_ext, "205\t1\tDial\tx\ty\n", true, 1, "expected 4 fields"},
        {good_ext, "205\tone\tDial\tx\n", true, 1, "PRIORITY 'one' is not a decimal 32-bit integer"},
        {good_ext, "\t1\tDial\tx\n", true, 1, "EXTENSION '' is not a decimal"},
        {good_ext, "#\n205\t1\tDial\tx\r\n", true, 2, "carriage return"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        std::string e = input("bad-e.txt", c.extensions), f = input("bad-f.txt", c.forwarding);
        ProgramResult r = admin({"S1", "load", e, f});
        EXPECT_EQ(1, r.status);
        // The expected prefix is the path of whichever file holds the bad line, then the line
        // number, then ": ".
        std::string where = (c.in_forwarding ? f : e) + ":" + std::to_string(c.line) + ": ";
        EXPECT_EQ(0u, r.err.find(where)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.reason)) << r.err;
        // Only the one bad line of the case is reported; nothing else appears on standard error.
        EXPECT_EQ(1u, split_lines(r.err).size()) << r.err;
        EXPECT_EQ(ext_before, read_file(ext_file("S1")));
        EXPECT_EQ(fw_before, read_file(fw_file("S1")));
        EXPECT_EQ(files_before, list_dir(dir_));
    }
}

// A single input file in dump format, holding both headers, loads the same as two files. When it
// is bad, every bad line across all given files is reported in one run, one line each.
TEST_F(QuelmoAdmin, OneFileLoadTakesADumpBackAndNamesEveryBadLine) {
    load_sample("S1");
    std::string dump = admin({"S1", "dump"}).out;
    std::string again = dir_ + "/again";
    make_dirs(again);
    // Loads the whole dump as one file into a second directory and requires the same dump back.
    ProgramResult r = admin({"S1", "load", input("dump.txt", dump)}, again);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(dump, admin({"S1", "dump"}, again).out);

    // The S1 databases must survive every refused case below unchanged.
    std::string ext_before = read_file(ext_file("S1")), fw_before = read_file(fw_file("S1"));
    const struct {
        std::vector<std::string> files; /* contents: a dump, or extensions and forwarding */
        std::vector<std::string> errors; /* the start of each line of standard error */
    } cases[] = {
        {{"205\tA\tB\n# extensions\n206\tC\n# forwarding\n207\t1\tDial\n"},
         {"0:1: record before the '# extensions' or '# forwarding' line", "0:3: expected 3 fields",
          "0:5: expected 4 fields"}},
        {{"# extensions\n205\tA\tB\n"}, {"0:2: no '# forwarding' line"}},
        {{"x\tA\tB\n205\tA\tB\n205\tC\tD\n", "205\t1\n"},
         {"0:1: EXTENSION 'x'", "0:3: second record for extension 205", "1:1: expected 4 fields"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.errors[0]);
        std::vector<std::string> args = {"S1", "load"};
        for (size_t i = 0; i < c.files.size(); i++)
            args.push_back(input(std::to_string(i), c.files[i]));
        r = admin(args);
        EXPECT_EQ(1, r.status);
        std::vector<std::string> lines = split_lines(r.err);
        ASSERT_EQ(c.errors.size(), lines.size()) << r.err;
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_EQ(0u, lines[i].find(inputs_ + "/" + c.errors[i])) << lines[i];
        EXPECT_EQ(ext_before, read_file(ext_file("S1")));
        EXPECT_EQ(fw_before, read_file(fw_file("S1")));
    }
}

// Malformed command lines: missing or extra operands, an unknown command, an empty --dir value,
// --dir before keygen, and bad explain options. Each run is made without the fixture's --dir,
// exits 2, prints the usage on standard error and prints nothing on standard output.
TEST_F(QuelmoAdmin, WrongCommandLinesPrintUsageAndExitTwo) {
    std::vector<std::vector<std::string>> lines = {
        {},       {"S1"},           {"S1", "edit", "e"}, {"S1", "load", "e", "f", "g"},
        {"S1", "dump", "x"},        {"S1", "frob"},      {"--dir"},
        {"--dir", "", "S1", "dump"}, {"--dir", "/tmp", "S1"},
        {"S1", "check", "x"},       {"S1", "explain"},   {"S1", "explain", "205", "206"},
        {"S1", "explain", "--reply", "Dial=x", "205"},   {"S1", "explain", "--set", "=1", "205"},
        {"S1", "explain", "--frob", "205"},              {"S1", "explain", "205", "--context"},
        {"S1", "rekey"},            {"S1", "rekey", "a", "b"}, {"keygen", "x"},
        {"keygen", "--file"},       {"keygen", "--file", ""},  {"--dir", "/tmp", "keygen"},
    };
    for (std::vector<std::string> args : lines) {
        args.insert(args.begin(), QUELMO_ADMIN_PROGRAM);
        ProgramResult r = run_program(args);
        // The argument count is shown to help tell which case failed.
        EXPECT_EQ(2, r.status) << args.size();
        EXPECT_EQ(0u, r.err.find("usage: quelmo.admin [--dir DIR] SERVER_ID load")) << r.err;
        EXPECT_EQ("", r.out);
    }
}

// A missing database makes dump fail, naming the extension file and the system's message. A
// missing input makes load print exactly "quelmo.admin: PATH: message" and create no database
// file.
TEST_F(QuelmoAdmin, UnreadableInputsAndDatabasesNameTheirFile) {
    ProgramResult r = admin({"none", "dump"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(ext_file("none"))) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("No such file or directory")) << r.err;
    EXPECT_EQ("", r.out);
    // The extension input does not exist while the forwarding input does (empty), so the error can
    // come only from the first file.
    r = admin({"none", "load", inputs_ + "/missing.txt", input("f.txt", "")});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("quelmo.admin: " + inputs_ + "/missing.txt: No such file or directory\n", r.err);
    EXPECT_TRUE(list_dir(dir_).empty());
}

/* Whatever writes the databases, and whatever the umask, they end readable by the server's
 * group and root alone: mode 0640, group the run group, owner root when written by root. */
TEST_F(QuelmoAdmin, WrittenFilesBelongToTheServersGroupWhateverTheUmask) {
    // Each of load, upgrade and rekey runs under umask 022 and 077. Upgrade first gets databases
    // loosened to 0644, and rekey gets databases written under OLD_KEY, so every command must set
    // the mode itself.
    std::string old_key = input("old.key", OLD_KEY_LINE);
    const struct {
        const char *command;
        mode_t mask;
    } cases[] = {{"load", 022}, {"upgrade", 022}, {"rekey", 022}, {"load", 077}, {"upgrade", 077},
                 {"rekey", 077}};
    for (const auto &c : cases) {
        // The trace prints the mask in octal: 022 is 18, giving 18/8 = 2 and 18%8 = 2, so "umask
        // 022".
        SCOPED_TRACE(std::string(c.command) + " under umask 0" + std::to_string(c.mask / 8) +
                     std::to_string(c.mask % 8));
        std::vector<std::string> args = {"M", c.command};
        if (std::string(c.command) == "load") {
            args.insert(args.end(), {input("e.txt", EXTENSIONS), input("f.txt", FORWARDING)});
        } else if (std::string(c.command) == "upgrade") {
            load_sample("M");
            ASSERT_EQ(0, chmod(ext_file("M").c_str(), 0644));
            ASSERT_EQ(0, chmod(fw_file("M").c_str(), 0644));
        } else {
            write_under_key(OLD_KEY, "M");
            args.push_back(old_key);
        }
        // The umask is changed only around the program run, which inherits it, and is restored at
        // once so later steps of the test are unaffected.
        mode_t saved = umask(c.mask);
        ProgramResult r = admin(args);
        umask(saved);
        ASSERT_EQ(0, r.status) << r.err;
        for (const std::string &path : {ext_file("M"), fw_file("M")}) {
            struct stat info;
            ASSERT_EQ(0, stat(path.c_str(), &info));
            EXPECT_EQ(0640u, info.st_mode & 07777) << path;
            EXPECT_EQ(static_cast<gid_t>(QUELMO_RUN_GID), info.st_gid) << path;
            // The owner must be the test's effective user, root when the tests run as root.
            EXPECT_EQ(geteuid(), info.st_uid) << path;
        }
    }
}

/* keygen makes a key file of one line, readable by the server's group and root alone, from
 * the kernel's random source, and never replaces a key: the databases are encrypted under
 * it. The test root's own key stays as it was. */
TEST_F(QuelmoAdmin, KeygenMakesAProtectedKeyAndNeverReplacesOne) {
    // The installed key file is read first to prove that keygen without --file refuses and leaves
    // it as it was. All four runs happen under umask 022, yet the made key must still be 0640.
    std::string first = dir_ + "/first.key", second = dir_ + "/second.key";
    std::string installed_before = read_file(QUELMO_KEY_FILE);
    mode_t saved = umask(022);
    ProgramResult made = run_program({QUELMO_ADMIN_PROGRAM, "keygen", "--file", first});
    std::string first_key = read_file(first);
    ProgramResult again = run_program({QUELMO_ADMIN_PROGRAM, "keygen", "--file", first});
    ProgramResult other = run_program({QUELMO_ADMIN_PROGRAM, "keygen", "--file", second});
    ProgramResult installed = run_program({QUELMO_ADMIN_PROGRAM, "keygen"});
    umask(saved);

    EXPECT_EQ(0, made.status) << made.err;
    EXPECT_EQ("", made.err + made.out);
    struct stat info;
    ASSERT_EQ(0, stat(first.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 07777);
    EXPECT_EQ(static_cast<gid_t>(QUELMO_RUN_GID), info.st_gid);
    EXPECT_EQ(geteuid(), info.st_uid);
    regex_t line;
    // A whole key file: seven ASCII letters or digits, a blank, four digits with a non-zero first
    // digit, and a final newline. REG_NOSUB is used because only match or no match is needed.
    ASSERT_EQ(0, regcomp(&line, "^[A-Za-z0-9]{7} [1-9][0-9]{3}\n$", REG_EXTENDED | REG_NOSUB));
    // On failure only the key's length is printed.
    EXPECT_EQ(0, regexec(&line, first_key.c_str(), 0, nullptr, 0)) << first_key.size();
    EXPECT_EQ(0, regexec(&line, read_file(second).c_str(), 0, nullptr, 0));
    regfree(&line);
    // Two keys made one after the other must differ.
    EXPECT_NE(first_key, read_file(second)) << "two keys made one after the other are equal";

    // Both a second keygen onto first.key and a keygen onto the installed key file exit 1 with the
    // same message.
    for (const ProgramResult *refused : {&again, &installed}) {
        EXPECT_EQ(1, refused->status);
        EXPECT_NE(std::string::npos, refused->err.find(" already exists and is kept")) << refused->err;
    }
    EXPECT_EQ(first_key, read_file(first));
    EXPECT_EQ(installed_before, read_file(QUELMO_KEY_FILE));
    // Only the two key files exist in dir_: the refused runs left nothing behind.
    EXPECT_EQ((std::vector<std::string>{"first.key", "second.key"}), list_dir(dir_));
}

/* rekey moves both databases from the old key to the installation's, items and their order
 * unchanged; a wrong or unusable old key changes nothing and gives status 1. */
TEST_F(QuelmoAdmin, RekeyMovesBothDatabasesFromTheOldKeyOnly) {
    // Databases of server R are written under OLD_KEY. Dump under the installation's key must
    // fail, which confirms the two keys really differ before rekey is tried.
    write_under_key(OLD_KEY, "R");
    const std::string ext_before = read_file(ext_file("R")), fw_before = read_file(fw_file("R"));
    ProgramResult unreadable = admin({"R", "dump"});
    EXPECT_EQ(1, unreadable.status) << "a database of another key opened";
    const struct {
        const char *name;
        std::string key_line; /* "" for no such file */
        std::string message;
    } refused[] = {
        {"wrong key", "Wrong7k 5173\n", ext_file("R") + ": does not open under the old key"},
        {"no key file", "", " is missing"},
        {"malformed key file", "Old7key 517\n", " is malformed: its number must be 4 digits"},
    };
    // Each refused rekey exits 1 with its message and leaves both files byte-identical and no
    // extra file in dir_.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        std::string path = inputs_ + "/refused.key";
        // The file is removed each time so that the "no key file" case finds none after an earlier
        // case wrote one.
        remove_file(path);
        if (!c.key_line.empty()) write_file(path, c.key_line);
        ProgramResult r = admin({"R", "rekey", path});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        EXPECT_EQ(ext_before, read_file(ext_file("R")));
        EXPECT_EQ(fw_before, read_file(fw_file("R")));
        EXPECT_EQ((std::vector<std::string>{"quelmoR.db", "quelmoRfw.db"}), list_dir(dir_));
    }
    // With the right old key both databases move, and no extra file is left in dir_.
    ProgramResult moved = admin({"R", "rekey", input("old.key", OLD_KEY_LINE)});
    ASSERT_EQ(0, moved.status) << moved.err;
    EXPECT_EQ("", moved.err);
    EXPECT_EQ((std::vector<std::string>{"quelmoR.db", "quelmoRfw.db"}), list_dir(dir_));
    ProgramResult dump = admin({"R", "dump"});
    EXPECT_EQ(0, dump.status) << dump.err;
    // KEYED_DUMP can be compared exactly because the extension hash holds one record.
    EXPECT_EQ(KEYED_DUMP, dump.out);
    // A second rekey from OLD_KEY must fail, since the moved files no longer open under it.
    EXPECT_EQ(1, admin({"R", "rekey", input("old.key", OLD_KEY_LINE)}).status)
        << "the moved databases still open under the old key";
}

// A caller-ID name holding a TAB is written directly with the db_ calls, because load itself never
// accepts such a record. The forwarding database is created empty, so only the extension record
// can cause the refusal. Dump must then print nothing at all to standard output, not even the
// header.
TEST_F(QuelmoAdmin, DumpRefusesWhatItCouldNotLoadBack) {
    std::string path = ext_file("tab");
    QUELMO_DBS set = {nullptr, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(0, db_create_file(const_cast<char *>("tab"), &set.extension_dbp, DB_HASH, 0,
                                path.c_str(), "", nullptr));
    EXTENSION_INFO info = {const_cast<char *>("205"), const_cast<char *>("A\tB"),
                           const_cast<char *>("1")};
    ASSERT_EQ(0, db_insert_extension(&set, &info));
    ASSERT_EQ(0, db_close(set.extension_dbp, "", nullptr));
    ASSERT_EQ(0, db_create_file(const_cast<char *>("tab"), &set.forwarding_dbp, DB_BTREE, DB_DUP,
                                fw_file("tab").c_str(), "", nullptr));
    ASSERT_EQ(0, db_close(set.forwarding_dbp, "", nullptr));
    ProgramResult r = admin({"tab", "dump"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("quelmo.admin: " + path +
                  ": extension 205 holds a TAB, CR or LF, which the text format cannot carry\n",
              r.err);
}

// Upgrading current databases leaves the same dump and only the two files.
TEST_F(QuelmoAdmin, UpgradeKeepsCurrentDatabasesAndRefusesBrokenOnes) {
    load_sample("S1");
    std::string before = admin({"S1", "dump"}).out;
    ProgramResult r = admin({"S1", "upgrade"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(before, admin({"S1", "dump"}).out);
    EXPECT_EQ((std::vector<std::string>{"quelmoS1.db", "quelmoS1fw.db"}), list_dir(dir_));

    // The extension file is then replaced by 8192 bytes of 'x', which is no database. Upgrade must
    // fail naming that file, and must keep both files as they were with no leftovers.
    write_file(ext_file("S1"), std::string(8192, 'x'));
    std::string fw_before = read_file(fw_file("S1"));
    r = admin({"S1", "upgrade"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(ext_file("S1") + ": upgrade failed")) << r.err;
    EXPECT_EQ(std::string(8192, 'x'), read_file(ext_file("S1")));
    EXPECT_EQ(fw_before, read_file(fw_file("S1")));
    EXPECT_EQ((std::vector<std::string>{"quelmoS1.db", "quelmoS1fw.db"}), list_dir(dir_));
}

/* The server opens the set for every call; load must never leave it a missing or partial
 * file. A reader thread opens the set as the server does (so load, run without --dir, must
 * have written the server's files under its password) and reads records in a loop while
 * load replaces both files with one of two versions. */
TEST_F(QuelmoAdmin, ReaderNeverFailsToOpenWhileLoadReplacesTheFiles) {
    // The real server directory is used, because the reader opens server "swap" as the server
    // does, without --dir.
    make_dirs(QUELMO_DB_DIR);
    const char *versions[] = {"205\tfirst\t1\n", "205\tsecond\t2\n"};
    std::string ext[2] = {input("v0.txt", versions[0]), input("v1.txt", versions[1])};
    std::string fw = input("fw.txt", FORWARDING);
    // The first load must succeed before the reader starts, so that both files exist when it first
    // opens them.
    ProgramResult first = run_program({QUELMO_ADMIN_PROGRAM, "swap", "load", ext[0], fw});
    ASSERT_EQ(0, first.status) << first.err;

    // Passed to db_startup as its error stream, so the reader's messages go to a file in dir_.
    FILE *errors = fopen((dir_ + "/errors.log").c_str(), "w");
    ASSERT_NE(nullptr, errors);
    std::atomic<bool> loading{true};
    std::atomic<int> opened{0}, failed{0}, wrong{0};
    // Runs at least once, even if loading ends quickly. opened counts successful opens, failed
    // counts failed opens, and wrong counts lookups that fail or find a name other than "first" or
    // "second".
    std::thread reader([&] {
        do {
            QUELMO_DBS set;
            // continue in a do-while jumps to the loop condition, so a failed open still lets the
            // loop end.
            if (db_startup(&set, const_cast<char *>("swap"), errors) != 0) {
                failed++;
                continue;
            }
            opened++;
            EXTENSION_INFO *info = nullptr;
            FORWARDING_LIST *rules = nullptr;
            // The || short-circuits, so info is never dereferenced when the lookup failed.
            if (db_lookup_extension(&set, 205, &info) != 0 ||
                (strcmp(info->cidname, "first") != 0 && strcmp(info->cidname, "second") != 0))
                wrong++;
            if (db_lookup_forwarding_rules(&set, 205, &rules) != 0) wrong++;
            // The caller owns the rule list: each node's app and args strings, its dial_plan and
            // the node itself are freed.
            while (rules != nullptr) {
                FORWARDING_LIST *next = static_cast<FORWARDING_LIST *>(rules->next);
                free(rules->dial_plan->app), free(rules->dial_plan->args);
                free(rules->dial_plan), free(rules);
                rules = next;
            }
            if (info != nullptr) free(info->cidname), free(info->cidnum), free(info);
            db_shutdown(&set);
        } while (loading);
    });
    int load_failures = 0;
    // Twenty loads alternate the versions: i = 1 loads v1, i = 2 loads v0, and so on. A failed
    // load is counted, not asserted, so the reader is still stopped and joined.
    for (int i = 1; i <= 20; i++)
        load_failures += run_program({QUELMO_ADMIN_PROGRAM, "swap", "load", ext[i % 2], fw}).status != 0;
    // The flag is cleared only after every load has finished, so the reader covers all twenty
    // replacements.
    loading = false;
    reader.join();
    fclose(errors);
    EXPECT_EQ(0, load_failures);
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, wrong.load());
    // Requires at least one successful open, so that zero failures cannot come from a reader that
    // never ran.
    EXPECT_GT(opened.load(), 0);
}

/* ---- edit ---- */

/* Which file a database path is now, and when it was last written. */
struct Identity {
    // Two Identities are equal only when inode and nanosecond modification time match. This shows
    // that the path still names the same file and that it was not written again.
    ino_t inode;
    struct timespec modified;
    bool operator==(const Identity &other) const {
        return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

Identity identity_of(const std::string &path) {
    struct stat info;
    EXPECT_EQ(0, stat(path.c_str(), &info)) << path;
    // stat's failure is recorded as a test failure, but the possibly meaningless fields are still
    // returned.
    return {info.st_ino, info.st_mtim};
}

/* Each editor is a script given the file to edit as $1 (or, for "terminated", shell text
 * in VISUAL itself, whose $PPID is quelmo.admin: the SIGTERM waits for the editor, which
 * then exits 0, and still nothing is written). The edit file lies in a directory whose
 * name holds a blank, so an editor command that spliced it into shell text would fail. */
TEST_F(QuelmoAdmin, EditLoadsWhatTheEditorLeavesOnlyWhenItIsValidAndCurrent) {
    // other is a dump-format input with a single caller ID, 205 Other, and an empty forwarding
    // section. added_rule appends a rule "206 2 Wait 5" to the edit file given as $1, quoted so
    // the blank in its directory is harmless.
    const std::string other = input("other.txt", "# extensions\n205\tOther\t1\n# forwarding\n");
    const std::string added_rule = "printf '206\\t2\\tWait\\t5\\n' >> \"$1\"\n";
    const struct {
        const char *name;
        std::string editor;
        int status;
        std::string out;                /* standard output */
        std::vector<std::string> err;   /* what standard error holds */
        const char *dump_has;   /* in the dump afterwards; null: the databases are untouched */
        size_t kept;            /* edit files left behind */
    } cases[] = {
        {"adds a rule", "stat -c %a \"$1\" > '" + inputs_ + "/mode'\n" + added_rule, 0,
         "extensions: 0 added, 0 changed, 0 removed; rules: 1 added, 0 changed, 0 removed\n",
         {}, "206\t1\tBusy\t\n206\t2\tWait\t5\n", 0},
        {"rewrites", "sed -i -e s/Alice/Alicia/ -e /Voicemail/d \"$1\"\n", 0,
         "extensions: 0 added, 1 changed, 0 removed; rules: 0 added, 0 changed, 1 removed\n", {},
         "205\tAlicia\t", 0},
        {"changes nothing", "sed -i '/^# forwarding$/i # only a comment' \"$1\"\n", 0,
         "no changes\n", {}, nullptr, 0},
        {"leaves malformed lines", "printf '205\\tfirst\\n206\\t1\\tsecond\\n' >> \"$1\"\n", 1, "",
         {":11: expected 4 fields", ":12: expected 4 fields"}, nullptr, 1},
        {"exits non-zero", added_rule + "exit 3\n", 1, "", {"ended with status 3; nothing written"},
         nullptr, 0},
        {"loads meanwhile", std::string(QUELMO_ADMIN_PROGRAM) + " --dir '" + dir_ + "' S1 load '" +
                                other + "'\n" + added_rule,
         1, "", {"was replaced or changed since it was read; nothing written"}, "205\tOther\t1\n", 1},
        {"terminated", "kill -TERM $PPID; " + added_rule + ":", 128 + SIGTERM, "", {}, nullptr, 0},
    };
    // The directory name holds a blank; it is passed as TMPDIR so any edit file left behind can be
    // listed there.
    const std::string temp = dir_ + "/edit tmp";
    // For each case: clear the temporary directory, reload the sample, and record the dump and
    // both files' identities. The editor is written as an executable sh script, except for
    // "terminated", whose shell text goes into VISUAL itself.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        std::string clear = "rm -rf '" + temp + "'";
        ASSERT_EQ(0, system(clear.c_str()));
        make_dirs(temp);
        load_sample("S1");
        std::string before = admin({"S1", "dump"}).out;
        Identity ext_before = identity_of(ext_file("S1")), fw_before = identity_of(fw_file("S1"));
        std::string editor = c.editor;
        if (c.status != 128 + SIGTERM) {
            editor = input("editor" + std::to_string(i), "#!/bin/sh\n" + c.editor);
            ASSERT_EQ(0, chmod(editor.c_str(), 0755));
        }
        // The second argument gives environment entries: VISUAL names the editor and TMPDIR sets
        // where the edit file is made.
        ProgramResult r = run_program({QUELMO_ADMIN_PROGRAM, "--dir", dir_, "S1", "edit"},
                                      {"VISUAL=" + editor, "TMPDIR=" + temp});
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
        for (const std::string &part : c.err) EXPECT_NE(std::string::npos, r.err.find(part)) << r.err;
        std::vector<std::string> left = list_dir(temp);
        ASSERT_EQ(c.kept, left.size());
        // A kept edit file must be named in standard error after "kept: ", with its full path.
        if (c.kept == 1) {
            EXPECT_NE(std::string::npos, r.err.find("kept: " + temp + "/" + left[0])) << r.err;
        }
        std::string after = admin({"S1", "dump"}).out;
        // When the databases were meant to change, only the expected text is looked for. Otherwise
        // the dump must be identical and both files must keep their inode and modification time,
        // which rules out an identical rewrite.
        if (c.dump_has != nullptr) {
            EXPECT_NE(std::string::npos, after.find(c.dump_has)) << after;
            continue;
        }
        EXPECT_EQ(before, after);
        EXPECT_TRUE(ext_before == identity_of(ext_file("S1")));
        EXPECT_TRUE(fw_before == identity_of(fw_file("S1")));
    }
    // The edit file the editor received had mode 600.
    EXPECT_EQ("600\n", read_file(inputs_ + "/mode"));
}

// AskEditAgain reads answers from in and writes each prompt to out. An empty answer or " Yes "
// counts as yes; "n" and "NO" without a newline count as no. Empty input (end of file) gives no
// after one prompt. "maybe" is asked again, and the following "y" gives yes after two prompts.
TEST(AdminEdit, EditAgainDefaultsToYesAndAsksUntilAnswered) {
    const struct {
        const char *answers;
        bool again;
        size_t questions;
    } cases[] = {{"\n", true, 1},  {" Yes \n", true, 1}, {"n\n", false, 1},
                 {"NO", false, 1}, {"", false, 1},        {"maybe\ny\n", true, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answers);
        // tmpfile supplies the answers and rewind moves back to their start. open_memstream
        // collects the prompts in memory.
        FILE *in = tmpfile();
        ASSERT_NE(nullptr, in);
        fputs(c.answers, in);
        rewind(in);
        char *asked = nullptr;
        size_t asked_size = 0;
        FILE *out = open_memstream(&asked, &asked_size);
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(c.again, AskEditAgain(in, out));
        fclose(in);
        // The stream is closed before asked and asked_size are read, since open_memstream updates
        // them on flush or close.
        fclose(out);
        std::string expected;
        for (size_t i = 0; i < c.questions; i++) expected += "Edit again? [Y/n] ";
        EXPECT_EQ(expected, std::string(asked, asked_size));
        free(asked);
    }
}

/* ---- check ---- */

const char *const CLEAN_EXTENSIONS = "0\tAcme\t5550000\n205\tAlice\t5551234\n";
// Rule 1 rings ${EXTEN:205} with ',' before the timeout; rule 2 forwards to an outside number
// through Local/...@internal. With CLEAN_EXTENSIONS, which has the key 0 record, and with
// CLEAN_EXTERNAL giving 205 a hint device, check finds nothing.
const char *const CLEAN_FORWARDING =
    "205\t1\tDial\t${EXTEN:205},20\n205\t2\tDial\tLocal/5559999@internal\n";
const char *const CLEAN_EXTERNAL = "exten => 205,hint,SIP/205\n";

// Check tests run against server C1 in dir_, together with the dial-plan and service files at
// their fixed QUELMO_* paths.
class QuelmoAdminCheck : public QuelmoAdmin {
   protected:
    /* Writes the databases of server C1 and the dial-plan files (null: no such file). */
    void configure(const std::string &extensions, const std::string &forwarding,
                   const char *external) {
        // configure loads the databases and removes the external dial-plan file before writing it,
        // so a null external leaves that file missing. The internal dial plan gives 206 a device
        // in a Macro line, and the service defaults allow user nobody. Each call rewrites all of
        // these.
        ProgramResult r = admin({"C1", "load", input("e.txt", extensions), input("f.txt", forwarding)});
        ASSERT_EQ(0, r.status) << r.err;
        remove_file(QUELMO_EXTERNAL_CONF);
        if (external != nullptr) write_file(QUELMO_EXTERNAL_CONF, external);
        write_file(QUELMO_INTERNAL_CONF, "exten => 206,1,Macro(stdexten,SIP/206,206)\n");
        write_file(QUELMO_SERVICE_DEFAULTS, "QUELMO_PORT=4573\nQUELMO_ALLOW_USERS=nobody\n");
    }
    // Calls CheckServer directly with the server id, both database paths and the reader's uid and
    // gid (by default the test's own). A return of 0 is required even when there are findings,
    // which come back in the vector.
    std::vector<std::string> check(uid_t reader = getuid(), gid_t group = getgid()) {
        std::vector<std::string> findings;
        EXPECT_EQ(0, CheckServer({"C1", ext_file("C1"), fw_file("C1"), reader, group}, &findings));
        return findings;
    }
};

// One check scenario: the inputs for configure plus the single expected finding, matched by its
// start and its end.
struct CheckCase {
    const char *name;
    std::string extensions, forwarding;
    const char *external;     /* external dial-plan file; null: missing */
    std::string start, end;   /* the one finding's start and end; "" for none */
};

// Each broken case yields exactly one finding, and the rule it names carries its position, e.g.
// "rule 2" when the Wait rule comes first. In "no device of a shorter extension", 05 must not
// match inside "205,hint". "missing dial-plan file" uses only a Wait rule, so no device finding is
// added. "no global record" drops key 0 while rule 2 forwards outside.
TEST_F(QuelmoAdminCheck, EachKindOfFindingIsReportedOnce) {
    const std::string ext = QUELMO_EXTERNAL_CONF;
    const CheckCase cases[] = {
        {"clean", CLEAN_EXTENSIONS, CLEAN_FORWARDING, CLEAN_EXTERNAL, "", ""},
        {"pipe", CLEAN_EXTENSIONS, "205\t1\tDial\t${EXTEN:205}|20\n", CLEAN_EXTERNAL,
         "205: ring rule written with '|': a current Asterisk dials one device",
         "write ',' in place of '|', which only an Asterisk older than 1.6 takes"
         " (rule 1: Dial ${EXTEN:205}|20)"},
        {"malformed ring", CLEAN_EXTENSIONS, "205\t1\tWait\t1\n205\t2\tDial\t${EXTEN:205}\n",
         CLEAN_EXTERNAL, "205: the daemon skips this ring rule as malformed",
         "(rule 2: Dial ${EXTEN:205})"},
        {"malformed forward", CLEAN_EXTENSIONS, "205\t1\tDial\tLocal5559999@internal\n",
         CLEAN_EXTERNAL, "205: the daemon skips this forward rule as malformed",
         "(rule 1: Dial Local5559999@internal)"},
        {"no device", CLEAN_EXTENSIONS, "205\t1\tDial\t${EXTEN:207},20\n", CLEAN_EXTERNAL,
         "205: extension 207 has no device in " + ext, "(rule 1: Dial ${EXTEN:207},20)"},
        /* The one device line is 205's: "05,hint" inside it is no device of 05. */
        {"no device of a shorter extension", CLEAN_EXTENSIONS, "205\t1\tDial\t${EXTEN:05},20\n",
         CLEAN_EXTERNAL, "205: extension 05 has no device in " + ext,
         "(rule 1: Dial ${EXTEN:05},20)"},
        {"sip nosupport", CLEAN_EXTENSIONS, CLEAN_FORWARDING, "exten => 205,hint,SIP/NOSUPPORT/205\n",
         "205: the device of extension 205 is SIP/NOSUPPORT/205, which is never rung",
         "(rule 1: Dial ${EXTEN:205},20)"},
        {"pjsip nosupport", CLEAN_EXTENSIONS, CLEAN_FORWARDING,
         "exten => 205,hint,PJSIP/NOSUPPORT\n", "205: the device of extension 205 is ",
         "never rung, so this rule does nothing: give 205 a real device in the dial plan or"
         " remove the rule (rule 1: Dial ${EXTEN:205},20)"},
        {"missing dial-plan file", CLEAN_EXTENSIONS, "205\t1\tWait\t1\n", nullptr,
         ext + ": cannot be read (No such file or directory)", "create it, even empty"},
        {"no global record", "205\tAlice\t5551234\n", CLEAN_FORWARDING, CLEAN_EXTERNAL,
         "205: forward to the outside number 5559999 while there is no PBX-wide record",
         "(rule 2: Dial Local/5559999@internal)"},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.extensions, c.forwarding, c.external);
        std::vector<std::string> findings = check();
        if (c.start.empty()) {
            EXPECT_TRUE(findings.empty()) << findings[0];
            continue;
        }
        ASSERT_EQ(1u, findings.size()) << (findings.empty() ? "" : findings[0]);
        EXPECT_EQ(0u, findings[0].find(c.start)) << findings[0];
        // rfind giving size minus end's length means the finding ends with end.
        EXPECT_EQ(findings[0].size() - c.end.size(), findings[0].rfind(c.end)) << findings[0];
    }
}

/* A ring rule without a device gets a suggested hint line in the technology the dial-plan
 * files name most: PJSIP where they name none (chan_sip left Asterisk in 21). */
TEST_F(QuelmoAdminCheck, SuggestedDeviceLineFollowsTheDialPlansTechnology) {
    // Devices are counted over both files. Case 1 has two PJSIP and one SIP, so PJSIP. Case 2 has
    // SIP/205 and SIP/206 against PJSIP/9, so SIP. Case 3 has only IAX2. Case 4 names none, so
    // PJSIP.
    const struct {
        const char *external, *internal, *device;
    } cases[] = {
        /* Two PJSIP devices and one SIP: the "SIP/" inside "PJSIP/" counts for PJSIP only. */
        {"exten => 205,hint,PJSIP/205\n",
         "exten => 206,1,Gosub(${EXTEN},stdexten(PJSIP/206))\nexten => 208,hint,SIP/208\n",
         "PJSIP/207"},
        {"exten => 205,hint,SIP/205\n", "exten => 206,1,Macro(stdexten,SIP/206&PJSIP/9,206)\n",
         "SIP/207"},
        {"exten => 205,hint,IAX2/205\n", "", "IAX2/207"},
        {"", "", "PJSIP/207"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.external);
        configure(CLEAN_EXTENSIONS, "205\t1\tDial\t${EXTEN:207},20\n", c.external);
        // Replaces the internal file that configure wrote, so each case controls both files.
        write_file(QUELMO_INTERNAL_CONF, c.internal);
        std::vector<std::string> findings = check();
        ASSERT_EQ(1u, findings.size());
        // The suggestion uses the extension that lacks a device, 207, in the expected technology.
        std::string suggested = std::string("such as \"exten => 207,hint,") + c.device + "\", to one of them";
        EXPECT_NE(std::string::npos, findings[0].find(suggested)) << findings[0];
    }
}

TEST_F(QuelmoAdminCheck, FileTheDaemonsUserCannotReadIsReported) {
    // uid and gid 4242 stand for a daemon user that owns none of the files, so it reads only
    // through the "other" permission bits.
    const uid_t other_user = 4242;
    const gid_t other_group = 4242;
    configure(CLEAN_EXTENSIONS, CLEAN_FORWARDING, CLEAN_EXTERNAL);
    /* Readable by everyone to start with, unlike load's files: each step below closes one. */
    ASSERT_EQ(0, chmod(ext_file("C1").c_str(), 0644));
    ASSERT_EQ(0, chmod(fw_file("C1").c_str(), 0644));
    // With everything at 0644, any finding means a directory on the way is closed to that user, so
    // the test is skipped.
    if (!check(other_user, other_group).empty())
        GTEST_SKIP() << "the test tree is closed to uid 4242";
    // The external file's other bits are removed and the forwarding database is made 0600. The
    // expected two findings come in that order: dial-plan file first, then the database.
    ASSERT_EQ(0, chmod(QUELMO_EXTERNAL_CONF, 0640));
    ASSERT_EQ(0, chmod(fw_file("C1").c_str(), 0600));
    std::vector<std::string> findings = check(other_user, other_group);
    /* The daemon's one group reads what its group bits allow. */
    struct stat info;
    ASSERT_EQ(0, stat(QUELMO_EXTERNAL_CONF, &info));
    // Given the external file's own group as its gid, the user reads that file through the group
    // bits of 0640, so only the forwarding database is reported.
    std::vector<std::string> as_file_group = check(other_user, info.st_gid);
    // The mode is restored before the assertions, so a failed assertion cannot leave the shared
    // dial-plan file closed for later tests.
    chmod(QUELMO_EXTERNAL_CONF, 0644);
    EXPECT_TRUE(check().empty()) << "the superuser reads every file";
    ASSERT_EQ(2u, findings.size());
    // The message names the user's ids, the file's mode and a chmod that would grant read
    // permission.
    EXPECT_EQ(std::string(QUELMO_EXTERNAL_CONF) +
                  ": the daemon's user (uid 4242, gid 4242) cannot read it: its mode 0640 does"
                  " not let it read the file: give that user read (r) permission, for example"
                  " chmod o+r " + QUELMO_EXTERNAL_CONF,
              findings[0]);
    EXPECT_EQ(0u, findings[1].find(fw_file("C1") + ": the daemon's user (uid 4242, gid 4242)"))
        << findings[1];
    ASSERT_EQ(1u, as_file_group.size());
    EXPECT_EQ(0u, as_file_group[0].find(fw_file("C1"))) << as_file_group[0];
}

/* Items that no load writes: a caller-ID record without its second text, a rule too short
 * for its priority. */
TEST_F(QuelmoAdminCheck, MalformedStoredItemsAreReported) {
    // Each database is recreated with one item put straight through Berkeley DB. The key 205 is
    // written as its four little-endian bytes {205, 0, 0, 0}, the order the stored keys use. The
    // DBTs are zeroed first so no flags are set.
    configure(CLEAN_EXTENSIONS, CLEAN_FORWARDING, CLEAN_EXTERNAL);
    struct Raw {
        std::string path;
        int type;
        u_int32_t flags;
        std::string item;
    } raws[] = {{ext_file("C1"), DB_HASH, 0, std::string("Bob\0", 4)},
                {fw_file("C1"), DB_BTREE, DB_DUP, std::string("\x01\x00", 2)}};
    for (const Raw &raw : raws) {
        remove_file(raw.path);
        DB *dbp = nullptr;
        ASSERT_EQ(0, db_create_file(const_cast<char *>("C1"), &dbp, raw.type, raw.flags,
                                    raw.path.c_str(), "", nullptr));
        unsigned char key_bytes[4] = {205, 0, 0, 0};
        DBT key, data;
        memset(&key, 0, sizeof(key));
        memset(&data, 0, sizeof(data));
        key.data = key_bytes;
        key.size = 4;
        data.data = const_cast<char *>(raw.item.data());
        data.size = static_cast<u_int32_t>(raw.item.size());
        ASSERT_EQ(0, dbp->put(dbp, nullptr, &key, &data, 0));
        ASSERT_EQ(0, db_close(dbp, "", nullptr));
    }
    // Both items are reported, the caller-ID record first, each with the advice to load again from
    // text.
    EXPECT_EQ((std::vector<std::string>{
                  "205: the stored caller-ID record is malformed, so calls go on as if there"
                  " were none: load the databases again from text with quelmo.admin load",
                  "205: 1 of 1 stored forwarding rules are malformed and every call skips them:"
                  " load the databases again from text with quelmo.admin load"}),
              check());
}

/* The service's users: a name that is no user stops it from starting; without asterisk or
 * a named user it would serve root alone. */
TEST_F(QuelmoAdminCheck, ServiceWithoutAsteriskUserIsReported) {
    // Runs only on a machine with no user asterisk and with a user nobody, since the expected
    // findings depend on both.
    if (getpwnam("asterisk") != nullptr) GTEST_SKIP() << "this machine has a user asterisk";
    if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "this machine has no user nobody";
    configure(CLEAN_EXTENSIONS, CLEAN_FORWARDING, CLEAN_EXTERNAL);
    const std::string file = QUELMO_SERVICE_DEFAULTS;
    const std::string root_alone = file + ": there is no user asterisk and QUELMO_ALLOW_USERS"
                                          " names no other user, so quelmo.fast serves root alone";
    const struct {
        const char *settings;
        std::vector<std::string> starts;
    } cases[] = {
        {"QUELMO_ALLOW_USERS='nobody 65533'\n", {}},
        {"QUELMO_ALLOW_USERS=\n", {root_alone}},
        {"QUELMO_ALLOW_USERS=nobody\nQUELMO_ALLOW_USERS=\n", {root_alone}},
        {"QUELMO_ALLOW_USERS=root\n", {}}, /* Asterisk runs as root */
        {"QUELMO_ALLOW_USERS=\"nobody no-such-user-q\"\n",
         {file + ": QUELMO_ALLOW_USERS names no-such-user-q, which is no user here"}},
    };
    // 'nobody 65533' and root give no finding. An empty list gives "serves root alone", also when
    // an earlier line named nobody, since the later assignment is the one checked. An unknown name
    // is reported by itself while nobody passes.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        write_file(file, c.settings);
        std::vector<std::string> findings = check();
        ASSERT_EQ(c.starts.size(), findings.size()) << (findings.empty() ? "" : findings[0]);
        for (size_t i = 0; i < findings.size(); i++)
            EXPECT_EQ(0u, findings[i].find(c.starts[i])) << findings[i];
    }
}

// The program prints "no findings" and exits 0 when clean. Otherwise it prints each finding, then
// a count such as "1 finding", and exits 1.
TEST_F(QuelmoAdminCheck, ProgramPrintsFindingsAndCountAndExitsByThem) {
    configure(CLEAN_EXTENSIONS, CLEAN_FORWARDING, CLEAN_EXTERNAL);
    ProgramResult clean = admin({"C1", "check"});
    EXPECT_EQ(0, clean.status) << clean.err;
    EXPECT_EQ("no findings\n", clean.out);
    configure(CLEAN_EXTENSIONS, "205\t1\tDial\t${EXTEN:205}|20\n", CLEAN_EXTERNAL);
    ProgramResult found = admin({"C1", "check"});
    EXPECT_EQ(1, found.status) << found.err;
    std::vector<std::string> lines = split_lines(found.out);
    ASSERT_EQ(2u, lines.size()) << found.out;
    EXPECT_EQ(0u, lines[0].find("205: ring rule written with '|'"));
    EXPECT_EQ("1 finding", lines[1]);
}

}  // namespace
