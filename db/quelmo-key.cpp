/* quelmo-key: the installation's database key and its key file (see the header). Texts
 * about a key file never quote its content: a message may end up in a log others read. */
#include "quelmo-key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string.h>

namespace {

const char KEY_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const unsigned ALPHABET_SIZE = sizeof(KEY_ALPHABET) - 1;
const unsigned NUMBER_COUNT = QUELMO_KEY_NUMBER_MAX - QUELMO_KEY_NUMBER_MIN + 1;
/* Offsets of the parts in a key file's line. */
const size_t BLANK_AT = QUELMO_KEY_TEXT_LENGTH;
const size_t NUMBER_AT = BLANK_AT + 1;
const size_t NUMBER_DIGITS = 4;
const size_t LINE_END_AT = NUMBER_AT + NUMBER_DIGITS;

/* Hands text to the caller as a new heap string through *error (null without memory);
 * returns status. */
int report(char **error, int status, const std::string &text) {
    if (error != nullptr) *error = strdup(text.c_str());
    return status;
}

std::string key_file_named(const char *path) { return std::string("key file ") + path; }

/* Fills buffer with size random bytes from the kernel. Returns 0 or an errno value. */
int random_bytes(unsigned char *buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = getrandom(buffer + done, size - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        done += static_cast<size_t>(got);
    }
    return 0;
}

/* A value evenly from 0..count-1 (count at most 65536): draws whose remainder would favour
 * the low values are thrown away. Returns 0 or an errno value. */
int random_below(unsigned count, unsigned *value) {
    const unsigned span = 65536;
    const unsigned limit = span - span % count;
    for (;;) {
        unsigned char bytes[2];
        int status = random_bytes(bytes, sizeof(bytes));
        if (status != 0) return status;
        unsigned drawn = static_cast<unsigned>(bytes[0]) << 8 | bytes[1];
        explicit_bzero(bytes, sizeof(bytes));
        if (drawn < limit) {
            *value = drawn % count;
            return 0;
        }
    }
}

bool is_text_character(char c) { return c > ' ' && c <= '~'; }

/* What is wrong with a key file's content, "" when it is a well-formed key (then stored
 * in *key). Checked part by part from the start, so the message names the first bad part. */
std::string parse_key(const char *content, size_t size, QUELMO_KEY *key) {
    if (size == 0) return "it is empty";
    for (size_t i = 0; i < QUELMO_KEY_TEXT_LENGTH; i++)
        if (i >= size || !is_text_character(content[i]))
            return "its text must be 7 printable characters without blanks";
    if (size <= BLANK_AT || content[BLANK_AT] != ' ')
        return "one blank must follow the 7-character text";
    int number = 0;
    for (size_t i = NUMBER_AT; i < LINE_END_AT; i++) {
        if (i >= size || content[i] < '0' || content[i] > '9')
            return "its number must be 4 digits from 1000 to 9999";
        number = number * 10 + (content[i] - '0');
    }
    if (number < QUELMO_KEY_NUMBER_MIN)
        return "its number must be 4 digits from 1000 to 9999";
    if (size != QUELMO_KEY_FILE_SIZE || content[LINE_END_AT] != '\n')
        return "the line must end with a line break right after the number, and nothing may follow";
    memcpy(key->text, content, QUELMO_KEY_TEXT_LENGTH);
    key->text[QUELMO_KEY_TEXT_LENGTH] = '\0';
    key->number = number;
    return "";
}

/* Reads at most size bytes of fd into buffer. Returns the count, or -1 (errno set). */
ssize_t read_up_to(int fd, char *buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

/* Writes all of text to fd. Returns 0 or an errno value. */
int write_all(int fd, const char *text, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t put = write(fd, text + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        done += static_cast<size_t>(put);
    }
    return 0;
}

/* Makes the directory entries of path's directory durable. */
void sync_directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

/* Fills a new temporary file (fd) with the key line, protected and durable. Returns 0 or
 * the errno value of the failed step, naming it through *step. */
int fill_new_key_file(int fd, const QUELMO_KEY *key, gid_t run_group, const char **step) {
    char line[QUELMO_KEY_FILE_SIZE + 1];
    snprintf(line, sizeof(line), "%s %d\n", key->text, key->number);
    int status = key_protect_file(fd, run_group);
    *step = "cannot give it its owner and mode";
    if (status == 0) {
        status = write_all(fd, line, QUELMO_KEY_FILE_SIZE);
        *step = "cannot write it";
    }
    if (status == 0 && fsync(fd) != 0) status = errno;
    explicit_bzero(line, sizeof(line));
    return status;
}

}  // namespace

int key_read_file(const char *path, QUELMO_KEY *key, char **error) {
    key_wipe(key);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    int open_errno = errno;
    if (fd < 0 && open_errno == ENOENT)
        return report(error, ENOENT, key_file_named(path) + " is missing");
    if (fd < 0)
        return report(error, open_errno,
                      key_file_named(path) + " cannot be read: " + strerror(open_errno));
    /* One byte more than a key file holds, to tell a longer file from a key. */
    char content[QUELMO_KEY_FILE_SIZE + 1];
    ssize_t size = read_up_to(fd, content, sizeof(content));
    int saved_errno = errno;
    close(fd);
    if (size < 0)
        return report(error, saved_errno,
                      key_file_named(path) + " cannot be read: " + strerror(saved_errno));
    std::string fault = parse_key(content, static_cast<size_t>(size), key);
    explicit_bzero(content, sizeof(content));
    if (fault.empty()) return 0;
    key_wipe(key);
    return report(error, EINVAL, key_file_named(path) + " is malformed: " + fault);
}

int key_generate(QUELMO_KEY *key) {
    key_wipe(key);
    for (size_t i = 0; i < QUELMO_KEY_TEXT_LENGTH; i++) {
        unsigned index = 0;
        int status = random_below(ALPHABET_SIZE, &index);
        if (status != 0) return status;
        key->text[i] = KEY_ALPHABET[index];
    }
    unsigned offset = 0;
    int status = random_below(NUMBER_COUNT, &offset);
    if (status != 0) return status;
    key->number = QUELMO_KEY_NUMBER_MIN + static_cast<int>(offset);
    return 0;
}

int key_write_new_file(const char *path, const QUELMO_KEY *key, gid_t run_group, char **error) {
    struct stat existing;
    if (lstat(path, &existing) == 0)
        return report(error, EEXIST,
                      key_file_named(path) +
                          " already exists and is kept: replacing it would leave every"
                          " database encrypted under it unreadable");
    std::string temporary = std::string(path) + ".new.XXXXXX";
    int fd = mkostemp(&temporary[0], O_CLOEXEC);
    int create_errno = errno;
    if (fd < 0)
        return report(error, create_errno,
                      key_file_named(path) + ": cannot create a file beside it: " +
                          strerror(create_errno));
    const char *step = "";
    int status = fill_new_key_file(fd, key, run_group, &step);
    if (close(fd) != 0 && status == 0) {
        status = errno;
        step = "cannot write it";
    }
    /* link, unlike rename, refuses a key that appeared in the meantime. */
    if (status == 0 && link(temporary.c_str(), path) != 0) {
        status = errno;
        step = status == EEXIST ? "already exists" : "cannot put it in place";
    }
    unlink(temporary.c_str());
    if (status != 0)
        return report(error, status, key_file_named(path) + ": " + step + ": " + strerror(status));
    sync_directory_of(path);
    return 0;
}

int key_protect_file(int fd, gid_t run_group) {
    int status = 0;
    if (geteuid() == 0) {
        if (fchown(fd, 0, run_group) != 0) status = errno;
    } else if (fchown(fd, static_cast<uid_t>(-1), run_group) != 0 && errno != EPERM) {
        /* An ordinary user outside the run group keeps its own group. */
        status = errno;
    }
    if (fchmod(fd, QUELMO_SECRET_FILE_MODE) != 0 && status == 0) status = errno;
    return status;
}

void key_wipe(QUELMO_KEY *key) {
    if (key != nullptr) explicit_bzero(key, sizeof(*key));
}
