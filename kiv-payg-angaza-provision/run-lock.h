/* One run of the program at a time on one machine.
 *
 * A run takes the machine-wide lock before it touches anything (the store,
 * the platform's variables, the line) and keeps it until the process ends:
 *
 *   g_autoptr(KpaRunLock) lock = kpa_run_lock_acquire (run_id, tty_path, &error);
 *   if (lock == NULL)
 *     ...   // G_IO_ERROR_BUSY: another run holds the machine; nothing was touched
 *
 * The lock is flock(2) on a file that stays in place (KPG_PATH_KIND_RUN_LOCK,
 * "/run/kiv-payg-angaza-provision.lock"): the kernel lets it go when its
 * holder ends, however it ends, so a file left by a run that died blocks
 * nobody.  The holder writes who it is into the file (its PID, run ID and
 * line), and a run refused names it.  The descriptor is close-on-exec: the
 * enrollment script and other children never hold the lock.
 *
 * Where the file is:
 *  - KPA_RUN_LOCK_PATH_ENV, when set and not empty: whole-program tests give
 *    each test its own lock, so that runs of tests that happen to run
 *    together do not refuse each other;
 *  - otherwise kpg_path_get (KPG_PATH_KIND_RUN_LOCK), which unit tests
 *    redirect (paths-private.h);
 *  - a process that may not create or open the machine's lock file (not
 *    root: a demonstration, which cannot touch the firmware either) takes
 *    the same lock in its user's runtime directory instead. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* Names another lock file (whole-program tests). */
#define KPA_RUN_LOCK_PATH_ENV "KPA_RUN_LOCK_PATH"

typedef struct _KpaRunLock KpaRunLock;

/* Takes the machine-wide lock for the run @run_id (its 32 hexadecimal
 * digits) on the line @tty_path (NULL: a run without a line), without
 * waiting, and writes them and this process's PID into the lock file.
 *
 * Fails with G_IO_ERROR_BUSY when another run holds it, with a translatable
 * text naming that run: "Another provisioning run holds this machine (PID
 * %d, run %s, line %s): nothing was done" (", no line" for a run without
 * one, and without the parenthesis when the holder cannot be told); with
 * the errno's code when the lock file cannot be opened, locked or written. */
KpaRunLock *kpa_run_lock_acquire (const char *run_id, const char *tty_path, GError **error);

/* The lock file @lock holds. */
const char *kpa_run_lock_get_path (const KpaRunLock *lock);

/* Empties the lock file and lets the lock go; nothing for NULL.  A process
 * that ends holding the lock lets it go as well: the program may keep it to
 * the end. */
void kpa_run_lock_release (KpaRunLock *lock);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (KpaRunLock, kpa_run_lock_release)

G_END_DECLS
