/* The completion steps that follow a provisioning run (run()) or the
 * --finish lookup (kpa_provision_find_provisioned()), both in
 * provision-run.h. */
#pragma once

#include "provision-run.h"

G_BEGIN_DECLS

/* The completion steps after a successful run: removal of the old firmware
 * capsule and key enrollment (unless legacy), then the platform key check
 * (unless skipped).  A failed step logs its critical message and fails with
 * G_IO_ERROR_FAILED and that message; the program then ends with status 2.
 * Once @inputs->cancellable is cancelled the step under way ends first (the
 * enrollment script runs to its end) and no further one starts: FALSE with
 * KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED, unless the step under way
 * failed, which then fails as above. */
gboolean kpa_provision_complete (const KpaRunInputs *inputs, GError **error);

G_END_DECLS
