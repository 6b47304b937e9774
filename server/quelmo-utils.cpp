/* quelmo-utils: the debug log writer, its mutex, the opening of the database error log,
 * and the SIGPIPE and fault handlers. Each log's path is looked up for every message (or
 * call), so a deleted or moved log is created anew; the descriptor of its last open is
 * kept, and used while the path names its file and at the moment of a rotation (see
 * open_kept_log). Only a regular file is ever written, and no open or lock waits without
 * limit. The handlers write their entry with async-signal-safe calls only, on a descriptor
 * of their own (see write_signal_entry). */
#include "quelmo-utils.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "quelmo-paths.h"

pthread_mutex_t quelmo_file_mutex;

namespace {

/* The process id, kept so that a log line costs no getpid call; forgotten in the child
 * of a fork (daemon() forks), which asks again. */
std::atomic<long> cached_pid{0};

long process_id() {
    long pid = cached_pid.load();
    if (pid == 0) {
        pid = static_cast<long>(getpid());
        cached_pid.store(pid);
    }
    return pid;
}

void forget_pid_after_fork() { cached_pid.store(0); }

/* Offset of local time from UTC, refreshed by every ordinary message, so that a signal
 * handler can form local time without localtime_r (which may lock or allocate). */
std::atomic<long> local_utc_offset{0};

/* Where quelmo_debug sends messages instead of the log file, or null (quelmo_debug_to). */
std::atomic<void (*)(const char *)> message_sink{nullptr};

const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void refresh_utc_offset(const struct tm *local) { local_utc_offset.store(local->tm_gmtoff); }

/* A log file and the descriptor of its last successful open, kept open. Before every use
 * the log's path is looked up: while it still names the file the descriptor reaches, that
 * descriptor is used as it is (a lookup costs less than an open and a close, and the log
 * lock is held the shorter). When the path names another file (a rotation made a new
 * one), that file is opened and replaces the kept one. When the path names no file, the
 * kept descriptor still reaches the renamed file, so lines written until the new file
 * exists land in the rotated one instead of being lost: logrotate renames the log, then
 * creates the new one as root and only then gives it the daemon's owner and mode, and a
 * daemon that may not create files in the log directory cannot make it itself. */
struct KeptLog {
    const char *path;           /* the log's path; not owned */
    bool regular_only;          /* refuse anything but a regular file at the path */
    int fd;                     /* descriptor of the last successful open, or -1; owned */
    dev_t dev;                  /* the file fd reaches */
    ino_t ino;
    long long renamed_since_ms; /* when the log was first found renamed away, or -1 */
    bool refusal_told;          /* the path was refused, and standard error told so once */
    long long lock_waits_off_until_ms; /* after a lock wait ran out: until then, no waits */
    std::atomic<bool> line_open; /* the file ends inside a line a failed write cut short */
};

/* How long a line waits for the log's file lock, which any process that can read the log
 * can hold: then it is written without the lock. One whole-line write in append mode
 * stays whole among other appending writers anyway; the lock only orders lines. After a
 * wait has run out, lines do not wait again for a second: a reader that holds the lock
 * for long must not slow every line of every call. */
const long long kNoLockWaitsMs = 1000;

/* How long the log is left to the rotation to create after it was renamed away, before
 * the server creates it itself (a log moved by hand). */
const long long kRotationGraceMs = 1000;

/* The user and group that files the log writer creates while the process is root are
 * given to (quelmo_log_owner); -1 while unset. */
std::atomic<long> log_owner_uid{-1};
std::atomic<long> log_owner_gid{-1};

/* Whether the file last written still has a name: it was renamed, not deleted. */
bool kept_file_linked(const KeptLog *log) {
    struct stat st;
    return log->fd >= 0 && fstat(log->fd, &st) == 0 && st.st_nlink > 0;
}

/* Whether the missing log was renamed away less than kRotationGraceMs ago. In that moment
 * the rotation's "create" makes the new file; one created here first would be moved aside
 * by logrotate as a .backup, out of the rotation. */
bool renamed_moments_ago(KeptLog *log) {
    if (!kept_file_linked(log)) return false;
    long long now = quelmo_monotonic_ms();
    if (log->renamed_since_ms < 0) log->renamed_since_ms = now;
    return now - log->renamed_since_ms < kRotationGraceMs;
}

/* Tells standard error, once per log, that the thing at its path is not written. */
void tell_refused(KeptLog *log, const char *why) {
    if (log->refusal_told) return;
    log->refusal_told = true;
    fprintf(stderr, "quelmo.fast: %s: %s: nothing is written to it\n", log->path, why);
}

/* Gives a log just created by root to the run user and group, so that the server, once
 * it runs as them, can still write it. */
void give_to_run_ids(int fd) {
    long uid = log_owner_uid.load(), gid = log_owner_gid.load();
    if (geteuid() != 0 || uid < 0 || gid < 0) return;
    int ignored = fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    (void)ignored;
}

/* How a log is opened for appending: never blocking (a FIFO at the path), and while the
 * process is root without following a symbolic link, since the log directory often
 * belongs to another user, who could point the link at any file. Async-signal-safe. */
int log_open_flags() {
    return O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | (geteuid() == 0 ? O_NOFOLLOW : 0);
}

/* Opens the file at log's path for appending (log_open_flags), created when missing
 * (unless a rotation has just renamed it). With regular_only, anything but a regular file
 * is refused and told on standard error. Returns a new descriptor or -1. */
int open_log_file(KeptLog *log) {
    int flags = log_open_flags();
    int fd = open(log->path, flags);
    bool created = false;
    if (fd < 0 && errno == ENOENT && !renamed_moments_ago(log)) {
        fd = open(log->path, flags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
        /* Made meanwhile by another writer, or a link that leads nowhere. */
        if (fd < 0 && errno == EEXIST) fd = open(log->path, flags);
    }
    if (fd < 0) {
        /* A link not followed, a directory, a FIFO without reader or a socket. */
        if (log->regular_only && (errno == ELOOP || errno == EISDIR || errno == ENXIO))
            tell_refused(log, "not a regular file");
        return -1;
    }
    struct stat opened;
    if (log->regular_only && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        close(fd);
        tell_refused(log, "not a regular file");
        return -1;
    }
    if (created) give_to_run_ids(fd);
    return fd;
}

/* The debug log's descriptor for the signal handlers: a duplicate of the debug log's
 * kept one, made at its first open and replaced in place (dup3) whenever the kept one
 * changes, so a handler always finds an open descriptor of the current log in it without
 * taking a lock. -1 until the first open. */
std::atomic<int> signal_log_fd{-1};

/* Makes fd, just opened on log's path, the kept descriptor. False (fd closed) when it
 * cannot be examined. */
bool keep_descriptor(KeptLog *log, int fd) {
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        close(fd);
        return false;
    }
    if (log->fd >= 0) close(log->fd);
    log->fd = fd;
    log->dev = opened.st_dev;
    log->ino = opened.st_ino;
    log->renamed_since_ms = -1;
    log->line_open = false;
    log->refusal_told = false;
    return true;
}

/* Returns the descriptor the next line goes to: the kept one while the path still names
 * its file; else the log opened anew (see open_log_file), or, when it cannot be opened,
 * the kept descriptor while its file is still linked; -1 when none. The descriptor stays
 * log's: the caller must not close it. REQUIRES: the caller serialises the uses of log. */
int open_kept_log(KeptLog *log) {
    struct stat named;
    if (log->fd >= 0 && stat(log->path, &named) == 0 && named.st_dev == log->dev &&
        named.st_ino == log->ino) {
        log->renamed_since_ms = -1;
        return log->fd;
    }
    int fd = open_log_file(log);
    if (fd >= 0 && keep_descriptor(log, fd)) return fd;
    return kept_file_linked(log) ? log->fd : -1;
}

/* The debug log, used under quelmo_file_mutex. */
KeptLog debug_log = {QUELMO_DEBUG_LOG, true, -1, 0, 0, -1, false, 0, false};

/* The debug log's kept descriptor, as open_kept_log gives it, with the handlers' duplicate
 * following it. REQUIRES: the caller holds quelmo_file_mutex. */
int open_debug_log() {
    int fd = open_kept_log(&debug_log);
    if (fd < 0) return -1;
    int own = signal_log_fd.load();
    if (own < 0)
        signal_log_fd.store(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    else if (own != fd)
        dup3(fd, own, O_CLOEXEC);
    return fd;
}

/* The database error log (one path at a time), under its own mutex: calls open it from
 * their own threads. Not limited to regular files: quelmo.admin explain gives /dev/null. */
pthread_mutex_t db_log_mutex = PTHREAD_MUTEX_INITIALIZER;
char db_log_path[4096];
KeptLog db_log = {db_log_path, false, -1, 0, 0, -1, false, 0, false};

/* Microseconds on the monotonic clock. */
long long monotonic_us() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

/* Takes the log's file lock, waiting at most QUELMO_LOG_LOCK_WAIT_MS (none for a second
 * after a wait ran out). Returns whether it is held. */
bool lock_for_line(KeptLog *log, int fd) {
    long long start = monotonic_us();
    bool may_wait = start / 1000 >= log->lock_waits_off_until_ms;
    long long give_up = start + QUELMO_LOG_LOCK_WAIT_MS * 1000LL;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        long long now = monotonic_us();
        if (!may_wait || now >= give_up) break;
        long long pause_us = give_up - now < 200 ? give_up - now : 200;
        struct timespec pause = {0, static_cast<long>(pause_us) * 1000};
        nanosleep(&pause, nullptr);
    }
    if (may_wait) log->lock_waits_off_until_ms = monotonic_us() / 1000 + kNoLockWaitsMs;
    return false;
}

/* Fixed-size text builder usable inside a signal handler: no allocation, no locale. */
struct SafeText {
    char buf[512];
    size_t len = 0;
    void add(const char *s) {
        while (*s && len < sizeof(buf) - 1) buf[len++] = *s++;
    }
    void add_unsigned(unsigned long v, unsigned base, size_t min_digits) {
        char digits[32];
        size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v != 0 && n < sizeof(digits));
        while (n < min_digits && n < sizeof(digits)) digits[n++] = '0';
        while (n > 0 && len < sizeof(buf) - 1) buf[len++] = digits[--n];
    }
};

/* Appends "Mon DD HH:MM:SS" for the local time 'now', computed arithmetically. */
void add_safe_time(SafeText *t, time_t now) {
    long long local = static_cast<long long>(now) + local_utc_offset.load();
    long long days = local / 86400, secs = local % 86400;
    if (secs < 0) { secs += 86400; days -= 1; }
    /* Civil date from days since 1970-01-01 (Howard Hinnant's algorithm). */
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    t->add(month_names[month - 1]);
    t->add(" ");
    t->add_unsigned(static_cast<unsigned long>(day), 10, 2);
    t->add(" ");
    t->add_unsigned(static_cast<unsigned long>(secs / 3600), 10, 2);
    t->add(":");
    t->add_unsigned(static_cast<unsigned long>(secs / 60 % 60), 10, 2);
    t->add(":");
    t->add_unsigned(static_cast<unsigned long>(secs % 60), 10, 2);
}

/* Opens the regular file at the debug log's path for the handler's one entry, as
 * open_log_file does. A missing log is created only when the handlers' own descriptor
 * reaches no named file (the log was deleted, not renamed by a rotation). Returns -1 when
 * it cannot (then the handlers' own descriptor is used: none may be left, or the log was
 * just renamed away). Async-signal-safe. */
int open_log_for_entry() {
    int flags = log_open_flags();
    int fd = open(debug_log.path, flags);
    struct stat opened;
    int own = signal_log_fd.load();
    if (fd < 0 && errno == ENOENT && (own < 0 || (fstat(own, &opened) == 0 && opened.st_nlink == 0))) {
        fd = open(debug_log.path, flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) give_to_run_ids(fd);
    }
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/* Writes one log entry from a signal handler with async-signal-safe calls only: no lock
 * (the interrupted code may hold the log mutex, the file lock or the allocator's), no
 * allocation, one write in append mode, which the kernel keeps whole among the other
 * writers. The entry goes to the file the log's path names, else to the handlers' own
 * descriptor. Keeps errno. */
void write_signal_entry(const char *message) {
    int saved_errno = errno;
    SafeText t;
    if (debug_log.line_open.load()) t.add("\n");
    add_safe_time(&t, time(nullptr));
    t.add(" [");
    t.add_unsigned(static_cast<unsigned long>(process_id()), 10, 1);
    t.add("] [");
    t.add_unsigned(static_cast<unsigned long>(pthread_self()), 16, 1);
    t.add("]: ");
    t.add(message);
    t.add("\n");
    int opened = open_log_for_entry();
    int fd = opened >= 0 ? opened : signal_log_fd.load();
    if (fd >= 0) {
        while (write(fd, t.buf, t.len) < 0 && errno == EINTR) {
        }
    }
    if (opened >= 0) close(opened);
    errno = saved_errno;
}

const char *fault_entry(int signo) {
    switch (signo) {
        case SIGBUS: return "Caught SIGBUS\n";
        case SIGFPE: return "Caught SIGFPE\n";
        case SIGILL: return "Caught SIGILL\n";
        default: return "Caught SIGSEGV\n";
    }
}

/* Writes the "time [pid] [thread]: " head of an ordinary log line into head; returns its
 * length. */
size_t format_line_head(char *head, size_t size) {
    time_t now = time(nullptr);
    struct tm local;
    char time_text[64] = "";
    if (localtime_r(&now, &local) != nullptr) {
        refresh_utc_offset(&local);
        strftime(time_text, sizeof(time_text), "%b %d %T", &local);
    }
    int length = snprintf(head, size, "%s [%ld] [%lx]: ", time_text, process_id(),
                          static_cast<unsigned long>(pthread_self()));
    if (length < 0) return 0;
    return static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
}

/* Writes every part, going on after a short write. Returns the bytes written. */
size_t write_parts(int fd, struct iovec *parts, int count) {
    size_t done = 0;
    while (count > 0) {
        ssize_t n = writev(fd, parts, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            parts++;
            count--;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return done;
}

/* Appends head, message and line break to the log in one write, so the line is whole in
 * the file when this returns. A line cut short (a full disk) is ended with a line break;
 * when even that cannot be written, the next line starts with one: lines never glue. */
void append_line(KeptLog *log, int fd, const char *head, size_t head_length, const char *message) {
    char line_break[] = "\n";
    bool was_open = log->line_open.load();
    struct iovec parts[4] = {{line_break, was_open ? 1u : 0u},
                             {const_cast<char *>(head), head_length},
                             {const_cast<char *>(message), strlen(message)},
                             {line_break, 1}};
    size_t total = parts[0].iov_len + head_length + parts[2].iov_len + 1;
    size_t written = write_parts(fd, parts, 4);
    if (written == total) {
        log->line_open = false;
        return;
    }
    if (written == 0) return;
    /* Cut short: right after the leading break the file ends between lines. */
    if (was_open && written == 1) {
        log->line_open = false;
        return;
    }
    ssize_t ended;
    while ((ended = write(fd, line_break, 1)) < 0 && errno == EINTR) {
    }
    log->line_open = ended != 1;
}

}  // namespace

void quelmo_init(void) {
    pthread_mutex_init(&quelmo_file_mutex, nullptr);
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, forget_pid_after_fork); });
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) refresh_utc_offset(&local);
}

void quelmo_log_owner(uid_t uid, gid_t gid) {
    log_owner_uid.store(static_cast<long>(uid));
    log_owner_gid.store(static_cast<long>(gid));
}

int quelmo_lock_file(int lock) {
    if (lock == 1) return pthread_mutex_lock(&quelmo_file_mutex);
    if (lock == 0) return pthread_mutex_unlock(&quelmo_file_mutex);
    quelmo_debug(const_cast<char *>("quelmo_lock_file should never get here."));
    return 1;
}

/* Each line looks the log up (a moved or deleted log is created anew) and goes out with
 * plain flock/writev on the kept descriptor: no stdio stream, so no buffer set-up or seek
 * per line. The descriptor stays open (open_kept_log), so the file lock is dropped by hand
 * after each line. */
void quelmo_debug_to(void (*sink)(const char *message)) { message_sink.store(sink); }

void quelmo_debug(char *message) {
    quelmo_lock_file(1);
    void (*sink)(const char *) = message_sink.load();
    if (sink != nullptr) {
        sink(message);
        quelmo_lock_file(0);
        return;
    }
    int fd = open_debug_log();
    if (fd >= 0) {
        bool locked = lock_for_line(&debug_log, fd);
        char head[128];
        size_t head_length = format_line_head(head, sizeof(head));
        append_line(&debug_log, fd, head, head_length, message);
        if (locked) flock(fd, LOCK_UN);
    }
    quelmo_lock_file(0);
}

int quelmo_open_log(const char *path) {
    size_t length = strlen(path);
    if (length >= sizeof(db_log_path))
        return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    pthread_mutex_lock(&db_log_mutex);
    if (strcmp(db_log_path, path) != 0) {
        if (db_log.fd >= 0) close(db_log.fd);
        memcpy(db_log_path, path, length + 1);
        db_log.fd = -1;
        db_log.renamed_since_ms = -1;
    }
    int fd = open_kept_log(&db_log);
    int own = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    pthread_mutex_unlock(&db_log_mutex);
    return own;
}

void quelmo_write_decimal(char *text, unsigned long value) {
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) *text++ = digits[--n];
    *text = '\0';
}

long long quelmo_monotonic_ms(void) { return monotonic_us() / 1000; }

void quelmo_open_logs_at_start(void) {
    quelmo_lock_file(1);
    open_debug_log();
    quelmo_lock_file(0);
    int fd = quelmo_open_log(QUELMO_DB_ERROR_LOG);
    if (fd >= 0) close(fd);
}

char *quelmo_vformat(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    int needed = vsnprintf(nullptr, 0, format, args);
    char *text = needed >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(needed) + 1)) : nullptr;
    if (text != nullptr) vsnprintf(text, static_cast<size_t>(needed) + 1, format, again);
    va_end(again);
    return text;
}

void quelmo_debugf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *message = quelmo_vformat(format, args);
    va_end(args);
    if (message == nullptr) return;
    quelmo_debug(message);
    free(message);
}

void sig_pipe(int /*signo*/) { write_signal_entry("Caught SIGPIPE\n"); }

void sig_segfault(int signo) {
    write_signal_entry(fault_entry(signo));
    /* The signal is blocked while its handler runs: raised again, it stays pending until
     * the handler returns and then takes its default action, the end of the process. A
     * fault's own instruction would fault again anyway; a signal sent from outside would
     * not. */
    signal(signo, SIG_DFL);
    raise(signo);
}

void quelmo_catch_faults(void) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = sig_segfault;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signo, &action, nullptr);
}
