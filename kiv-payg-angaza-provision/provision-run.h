/* The provisioning run: serial link, engine and storage tied together on one
 * main loop.  The completion steps that follow a successful run are in
 * provision-complete.h.
 *
 *   KpaRunInputs inputs;
 *   kpa_run_inputs_from_cmdline (&inputs, &cmdline);
 *   if (!run (&inputs, &error))             // "Angaza provisioning failed: ..."
 *     return 2;
 *   if (!kpa_provision_complete (&inputs))  // critical already logged
 *     return 2;
 *   return 0;
 *
 * --finish replaces run() by kpa_provision_find_provisioned(), which only
 * reads the store, and then goes on with the same completion steps.
 */
#pragma once

#include <gio/gio.h>

#include "cmdline.h"

G_BEGIN_DECLS

/* What a run needs to know, all borrowed from the caller for the run's
 * duration. */
typedef struct
{
  const char *tty_path;       /* the station's line; NULL: no serial link */
  const char *nvm_path;       /* store file; NULL: automatic storage set-up */
  guint32 payg_id;            /* identity to provision with; 0 in station mode */
  const guint8 *secret;       /* KPA_SECRET_SIZE bytes; never copied */
  gboolean identity_given;    /* identity and secret are known locally */
  gboolean legacy;            /* --legacy: no Secure Boot key enrollment */
  gboolean skip_sanity_check; /* --skip-sanity-check: no platform key check */
  GCancellable *cancellable;  /* cancelled by the operator's signal (interrupt.h); NULL: none */
} KpaRunInputs;

/* Fills @inputs from a command line whose mode has been chosen (not the
 * simulated station).  The pointers stay owned by @cmdline; the cancellable
 * is left NULL. */
void kpa_run_inputs_from_cmdline (KpaRunInputs *inputs, const KpaCmdline *cmdline);

/* How an interrupted run ended (G_IO_ERROR otherwise). */
#define KPA_PROVISION_ERROR (kpa_provision_error_quark ())
GQuark kpa_provision_error_quark (void);

typedef enum
{
  /* A signal stopped the run before the store was committed: nothing was
   * provisioned, and the station was told nothing. */
  KPA_PROVISION_ERROR_INTERRUPTED,
  /* A signal stopped the run after the store was committed: the device is
   * provisioned; the completion steps are left (--finish). */
  KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED,
} KpaProvisionError;

/* One run.  No properties, no signals: created by run() only. */
#define KPA_TYPE_PROVISION (kpa_provision_get_type ())
G_DECLARE_FINAL_TYPE (KpaProvision, kpa_provision, KPA, PROVISION, GObject)

/* Provisions this device: opens the line (when @inputs names one), binds the
 * engine's storage, starts the engine and waits on a main loop of its own.
 * Once the engine reports a provisioned state its store is committed, and
 * only then does anything the engine says reach the line; the run ends when
 * the line is closed (a line that ends after the commit is a warning), then
 * writes what the engine changed since.  @inputs->cancellable, once
 * cancelled, stops it with a KPA_PROVISION_ERROR (named after the signal
 * interrupt.h noted).  Needs an initialised EFI variable library. */
gboolean run (const KpaRunInputs *inputs, GError **error);

/* --finish: binds the engine's storage as run() would (without writing the
 * data store marker: nothing is written), starts the engine on it and stops
 * it again.  TRUE when the engine reports a provisioned state; its identity
 * is then what payg_diag_get_payg_identity_le() answers.  Otherwise FALSE
 * with "Device is not provisioned; nothing to finish", or the error of the
 * storage or the engine.  Never clears variables, never writes the store,
 * never stores a data-store key: an unencrypted eMMC store stays so. */
gboolean kpa_provision_find_provisioned (const KpaRunInputs *inputs, GError **error);

/* After a failed readiness check: binds the storage as --finish does and
 * starts the engine on it, writing, deleting and unlocking nothing.  TRUE
 * when the engine holds an identity; the run's facts then hold it, as held
 * before this run, with the platform key's state.  FALSE when there is no
 * store, or it holds no identity (a blank laptop), or it cannot be read. */
gboolean kpa_provision_look_up (const char *nvm_path);

/* Sets @error to the run's one interruption error, for the signal
 * interrupt.h noted: KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED when
 * @provisioned, else KPA_PROVISION_ERROR_INTERRUPTED; notes the signal in
 * the run's facts.  Returns FALSE. */
gboolean kpa_provision_set_interrupted (GError **error, gboolean provisioned);

G_END_DECLS
