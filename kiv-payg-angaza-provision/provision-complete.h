/* The completion steps that follow a provisioning run (run()) or the
 * --finish lookup (kpa_provision_find_provisioned()), both in
 * provision-run.h. */
#pragma once

#include "provision-run.h"

G_BEGIN_DECLS

/* The completion steps after a successful run: removal of the old firmware
 * capsule and key enrollment (unless legacy), then the platform key check
 * (unless skipped).  FALSE after the critical message of the failed step;
 * the program then ends with status 2.  A signal watched by interrupt.h
 * lets the step under way end and starts no further one: FALSE as well,
 * with kpa_interrupt_get_signal () set. */
gboolean kpa_provision_complete (const KpaRunInputs *inputs);

G_END_DECLS
