/* quelmo-key: the database key of an installation, the two secret pieces of every database
 * password, and its key file (one line: 7 characters, a blank, 4 digits). Reads and checks
 * a key file, makes a new key from the kernel's random source and writes it to a new file,
 * and gives a file the protection every secret file here gets (0640, owner root, group the
 * server's). Called by quelmo.admin, quelmo.fast and whatever sets up a test or demo root;
 * the store receives the key through db_set_key. */
#ifndef QUELMO_KEY_H
#define QUELMO_KEY_H

#include <sys/types.h>

/* Characters of the key's text, and the bounds of its number. */
#define QUELMO_KEY_TEXT_LENGTH 7
#define QUELMO_KEY_NUMBER_MIN 1000
#define QUELMO_KEY_NUMBER_MAX 9999
/* Bytes of a key file: text, blank, four digits, line break. */
#define QUELMO_KEY_FILE_SIZE (QUELMO_KEY_TEXT_LENGTH + 1 + 4 + 1)
/* Mode of the key file and of every database file. */
#define QUELMO_SECRET_FILE_MODE 0640

/* What the readers of the installation's key add to the message of a missing one. */
#define QUELMO_KEY_MISSING_HINT " (quelmo.admin keygen makes one)"

/* A database key. Plain value; wipe a copy that is no longer needed with key_wipe. */
typedef struct quelmo_key {
    char text[QUELMO_KEY_TEXT_LENGTH + 1]; /* printable ASCII without blank, NUL-terminated */
    int number;                            /* QUELMO_KEY_NUMBER_MIN..QUELMO_KEY_NUMBER_MAX */
} QUELMO_KEY;

/* Reads the key file at path into *key. Returns 0; or ENOENT when there is no such file,
 * EINVAL when it is malformed, or the errno value of the failed open or read, with *error
 * set to a new heap text (the caller frees it) that names the file and says what is wrong
 * (missing, unreadable, which part is malformed) without quoting any of its content.
 * *key is wiped on failure. */
int key_read_file(const char *path, QUELMO_KEY *key, char **error);

/* Makes a new key from getrandom: the text of letters and digits, the number evenly from
 * QUELMO_KEY_NUMBER_MIN..QUELMO_KEY_NUMBER_MAX. Returns 0, or an errno value. */
int key_generate(QUELMO_KEY *key);

/* Writes key to a new key file at path, which must not exist: written under a temporary
 * name in the same directory, protected with key_protect_file, made durable and then
 * linked to path, so path never names a partial key and an existing one is never
 * replaced. Returns 0; or EEXIST for a key already at path, or the errno value of the
 * failed step, with *error set to a new heap text (caller frees) naming the file and the
 * step. */
int key_write_new_file(const char *path, const QUELMO_KEY *key, gid_t run_group, char **error);

/* Gives the open file fd mode 0640 and group run_group, and as root owner root: readable
 * by the server after it has given up root, by root, and by nobody else. An ordinary user
 * that may not give the file that group keeps its own group. Returns 0 or the errno value
 * of the failed step. The mode is set even when the owner step fails. */
int key_protect_file(int fd, gid_t run_group);

/* Overwrites a key that is no longer needed. Null is a no-op. */
void key_wipe(QUELMO_KEY *key);

#endif
