/* listener-handover: the listening socket that quelmo.fast is given instead of binding one
 * (by the service manager, or by the server it replaces on a reload), and the reload that
 * hands that socket on to a new server started from the same program path. Owns the
 * SIGHUP signalfd, the new server while it starts and the pipe on which it reports that it
 * serves; the listening socket itself stays main's. Called by quelmo.fast's main at start
 * and by its accepting thread alone. */
#ifndef LISTENER_HANDOVER_H
#define LISTENER_HANDOVER_H

#include <sys/types.h>

/* How long a new server may take from its start until it serves. */
const int kReloadReadyMs = 5000;

/* Takes the socket passed as descriptor 3 with LISTEN_FDS=1 and LISTEN_PID naming this
 * process (sd_listen_fds), removing those variables from the environment. Returns 0 when
 * none was passed (the caller binds its own); 1 when the passed socket is a listening
 * IPv4 TCP socket on a loopback address at 'port' (descriptor 3 is then the caller's,
 * made non-blocking and close-on-exec); -1 when it is not, with *why set to a heap text
 * naming the fault (both ports on a port mismatch), which the caller frees. Also takes the
 * report pipe of a server that started this one by a reload (see handover_announce_serving).
 * REQUIRES: called once, at start, before any thread runs. */
int handover_take_passed_listener(int port, char **why);

/* Whether a reload started this server (an old server handed it the listener). Valid once
 * handover_take_passed_listener has run. */
bool handover_started_by_reload(void);

/* The user that started the first server of this line: the one a reloaded server's
 * predecessor names, else this process's real user. The server serves that user. */
uid_t handover_starting_user(void);

/* Tells the server that started this one (when a reload did) and the service manager that
 * this process now serves: writes its process id to the predecessor's pipe and closes it,
 * then sends "MAINPID=<pid>" and "READY=1" to NOTIFY_SOCKET when one is set. Failures are
 * logged; nothing is returned. REQUIRES: the process accepts on its listener from now on. */
void handover_announce_serving(void);

/* A reload of one server: what it needs to start its successor, and the successor while
 * it starts. Used by the accepting thread alone. */
struct Reload {
    int signals;           /* signalfd of SIGHUP, owned; -1 until reload_open */
    int listener;          /* the listening socket handed on; main's, not owned */
    char *program;         /* heap: absolute path of argv[0] as started, or null */
    char **argv;           /* the command line to start it with: main's, not owned */
    uid_t started_by;      /* handed on: handover_starting_user() at start */
    pid_t successor;       /* the new server being started, or -1 */
    int ready;             /* read end of its report pipe, owned, or -1 */
    long long deadline_ms; /* monotonic time by which it must serve */
};

/* Resolves argv[0] to the path the program was started from (a relative path against the
 * current directory, a bare name along PATH; symbolic links are kept, so an upgrade that
 * points the path at a new file starts that file) and blocks SIGHUP in this thread, and so
 * in every thread started later. REQUIRES: no thread runs yet, and the current directory
 * is still the one the program was started in. */
void reload_prepare(Reload *reload, char **argv);

/* Opens the SIGHUP signalfd and notes the listener to hand on. Returns 0, or -1 with
 * errno set when the signalfd cannot be made. */
int reload_open(Reload *reload, int listener);

/* The poll timeout the accepting thread must not exceed: time left for a starting
 * successor, or -1 when none is starting. */
int reload_poll_timeout_ms(const Reload *reload);

/* Handles what the accepting thread's poll saw on reload->signals (a SIGHUP) and
 * reload->ready (the successor's report), and a successor that is late. A SIGHUP starts a
 * successor unless one is starting (then it is logged and ignored). Returns 1 when the
 * successor serves: the caller must stop accepting and finish its calls as on a stop.
 * Returns 0 otherwise; a failed start is logged, the successor ended and reaped, and this
 * server goes on serving. */
int reload_step(Reload *reload, bool signal_ready, bool report_ready);

/* A stop while a successor starts: tells it to stop too (SIGTERM), so that no half-started
 * server is left behind, and logs it. Nothing to do when none is starting. */
void reload_abandon(Reload *reload);

#endif
