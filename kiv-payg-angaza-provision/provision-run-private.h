/* Test seams of the provisioning run's completion steps.  The program never
 * changes them; tests point them into a temporary directory. */
#pragma once

#include "provision-run.h"

G_BEGIN_DECLS

/* The old firmware capsule removed after provisioning. */
#define KPA_PROVISION_BIOS_CAPSULE_PATH "/boot/BIOS.cap"
/* The outside script that creates and enrolls the Secure Boot keys. */
#define KPA_PROVISION_ENROLL_SCRIPT_PATH "/usr/bin/kiv-payg-keygen.sh"

/* Redirect the two paths; NULL restores the default.  The strings are
 * copied. */
void kpa_provision_set_bios_capsule_path (const char *path);
void kpa_provision_set_enroll_script_path (const char *path);

/* The shell command line that enrolls the keys for @payg_id.  Free with
 * g_free. */
char *kpa_provision_build_enroll_command (guint32 payg_id);

G_END_DECLS
