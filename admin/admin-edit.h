/* admin-edit: the administrator's side of quelmo.admin edit. Owns the private file the
 * data is edited in (and its removal when a signal ends the process), runs the editor,
 * asks whether to edit again, and counts what an edit changed. The databases themselves
 * are read and written by quelmo-admin. */
#ifndef ADMIN_EDIT_H
#define ADMIN_EDIT_H

#include <cstdio>
#include <string>

#include "admin-text.h"

/* The file being edited. One per process: the signal handlers know only this one. */
struct EditFile {
    std::string path; /* its name; empty when none was created */
    bool keep;        /* true once the caller has named it to keep what was typed */
};

/* Creates a new file readable by its owner alone (0600) in $TMPDIR when that names a
 * directory by an absolute path, else in /tmp, and writes content to it. From then until
 * CloseEditFile, SIGHUP, SIGINT, SIGQUIT and SIGTERM (those not ignored) remove the file
 * (unless it is kept) and end the process by the same signal. Returns 0; -1 with errno
 * and file->path empty when the file could not be made (nothing is left behind). */
int CreateEditFile(const std::string &content, EditFile *file) noexcept;

/* Marks the file kept: neither a signal nor CloseEditFile removes it. */
void KeepEditFile(EditFile *file) noexcept;

/* Removes the file unless it is kept, and restores the signal dispositions that
 * CreateEditFile replaced. Does nothing for a file never created. */
void CloseEditFile(EditFile *file) noexcept;

/* The editor command: $VISUAL, else $EDITOR (the first that is set and not empty), else
 * sensible-editor when it is on $PATH, else vi. It is shell text, so "code --wait" works.
 * The text belongs to the environment or is a literal: the caller neither changes nor
 * frees it. */
const char *ChooseEditor() noexcept;

/* Runs the editor command through /bin/sh with path as its one argument (never part of
 * the shell text), on this process's terminal, and waits for it. SIGINT and SIGQUIT are
 * the editor's meanwhile (this process ignores them, as system() does); a SIGTERM or
 * SIGHUP sent to this process is held until the editor has ended and then ends the
 * process, removing the edit file. Returns the editor's exit status, 128 + the signal
 * number when a signal ended it, or -1 with errno when it could not be started. */
int RunEditor(const char *editor, const std::string &path) noexcept;

/* Asks on out "Edit again? [Y/n] " and reads the answer from in, asking again after an
 * answer that is neither yes nor no. An empty answer is yes; y or yes is yes and n or no
 * is no, in any case; the end of input is no. */
bool AskEditAgain(FILE *in, FILE *out) noexcept;

/* What an edit changed, record by record. Extensions are matched by their number; the
 * rules of one extension are matched in order, the longest run kept in common counting
 * as unchanged, a removed and an added rule pairing up as one changed rule. */
struct TextChanges {
    size_t extensions_added, extensions_changed, extensions_removed;
    size_t rules_added, rules_changed, rules_removed;
};

/* Counts what turns before into after; all zero when they hold the same data (in
 * whatever order the extensions, and the rules of different extensions, are written).
 * Returns 0; -1 when memory ran out. */
int CountChanges(const ServerText &before, const ServerText &after, TextChanges *changes) noexcept;

/* True when the counts are all zero. */
bool NothingChanged(const TextChanges &changes) noexcept;

/* Writes the line "extensions: A added, C changed, R removed; rules: A added, C changed,
 * R removed" to out. Returns 0; -1 when it could not be written. */
int PrintChanges(const TextChanges &changes, FILE *out) noexcept;

#endif
