/* Internal pieces of the completion steps, exposed for the tests.  The old
 * firmware capsule and the enrollment script are found through the platform
 * paths (KPG_PATH_KIND_BIOS_CAPSULE, KPG_PATH_KIND_ENROLLMENT_SCRIPT). */
#pragma once

#include "provision-complete.h"

G_BEGIN_DECLS

/* The shell command line that enrolls the keys for @payg_id.  Free with
 * g_free. */
char *kpa_provision_build_enroll_command (guint32 payg_id);

G_END_DECLS
