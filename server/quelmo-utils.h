/* quelmo-utils: the debug log of quelmo.fast, the opening of its database error log, and
 * the signal handlers (SIGPIPE and the faults). Owns the process-wide log mutex, the
 * descriptor of each log's last open (both logs are looked up anew per message or call)
 * and the handlers' own descriptor of the debug log. Every thread of the server logs
 * through quelmo_debug; main installs the handlers. */
#ifndef QUELMO_UTILS_H
#define QUELMO_UTILS_H

#include <pthread.h>
#include <stdarg.h>
#include <sys/types.h>

/* How long a line waits for the debug log's file lock before it is written without it. */
#define QUELMO_LOG_LOCK_WAIT_MS 5

/* Serialises writers of the debug log within the process. Initialised by quelmo_init. */
extern pthread_mutex_t quelmo_file_mutex;

/* Initialises quelmo_file_mutex. REQUIRES: called once, before any thread starts and
 * before the first message is logged. */
void quelmo_init(void);

/* Files the log writer creates while the process is root are given to this user and
 * group (the ids the server runs as once it has given up root). Unset: they stay root's.
 * REQUIRES: called before the first message is logged. */
void quelmo_log_owner(uid_t uid, gid_t gid);

/* Appends one line "time [pid] [thread]: message" to the debug log with one write in
 * append mode. The message is the caller's and is neither kept nor freed. Never reports
 * failure: a line that cannot be written is dropped. Never blocks for long: the log's file
 * lock, which orders lines among processes, is waited for at most QUELMO_LOG_LOCK_WAIT_MS;
 * a FIFO, link (while root), directory or anything else that is not a regular file at the
 * log's path is not written, and standard error is told so once. A line a full disk cuts
 * short is ended with a line break (or the next line starts with one). REQUIRES: the
 * calling thread does not hold quelmo_file_mutex. */
void quelmo_debug(char *message);

/* Hands every later message to sink instead of the log file (sink null: back to the
 * file). sink gets the message alone, without time, ids or line break, under
 * quelmo_file_mutex, so one call at a time; it must not log itself. For quelmo.admin,
 * whose runs of the call code must leave the daemon's log alone. REQUIRES: no other thread
 * of the process logs while the sink is changed. */
void quelmo_debug_to(void (*sink)(const char *message));

/* Opens the log file at path (the database error log) for appending, created when missing,
 * and returns a new close-on-exec descriptor that the caller closes, or -1. The open never
 * blocks, and while the process is root follows no link at the path. While the log
 * cannot be opened (a rotation has just renamed it and its new file is not there or not
 * yet the server's), the result is a duplicate of the descriptor of the last successful
 * open of the same path, whose file still has a name: the lines land in the rotated file.
 * Keeps that one descriptor open for the process. Safe from any thread. */
int quelmo_open_log(const char *path);

/* Opens the debug log and the database error log once, as quelmo.fast starts serving, so
 * that each has a kept descriptor from the first call on, and the fault handlers theirs
 * (the descriptors counted at start include them). REQUIRES: quelmo_init has run. */
void quelmo_open_logs_at_start(void);

/* Writes value as decimal text with a NUL at text, which has room for 21 bytes.
 * Async-signal-safe: for a child between fork and exec. */
void quelmo_write_decimal(char *text, unsigned long value);

/* Milliseconds on the monotonic clock, which no change of the wall clock moves: for
 * waits and rate limits. Async-signal-safe. */
long long quelmo_monotonic_ms(void);

/* Formats a message into a heap buffer of exactly its size, logs it with quelmo_debug and
 * frees it. Texts from outside are always arguments, never the format. When the buffer
 * cannot be allocated the message is dropped. */
void quelmo_debugf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Formats into a new heap text of exactly its size. Returns null when the text cannot be
 * formatted or allocated; otherwise the caller frees the result. */
char *quelmo_vformat(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

/* lock 1: locks quelmo_file_mutex; lock 0: unlocks it; returns the pthread result.
 * Any other value logs "quelmo_lock_file should never get here." and returns 1. */
int quelmo_lock_file(int lock);

/* SIGPIPE handler: logs "Caught SIGPIPE\n" and returns, so the write fails with EPIPE.
 * Async-signal-safe: the entry is one write on the handlers' descriptor, without lock. */
void sig_pipe(int signo);

/* Fault handler (SIGSEGV, SIGBUS, SIGFPE, SIGILL): logs "Caught SIGSEGV\n" (the signal's
 * own name for the others) as sig_pipe does, then restores the signal's default action
 * and raises it again, so the process ends by the signal once the handler returns: a
 * faulty process is never left running, nor reports success (the service manager restarts
 * it). */
void sig_segfault(int signo);

/* Installs sig_segfault for SIGSEGV, SIGBUS, SIGFPE and SIGILL. */
void quelmo_catch_faults(void);

#endif
