/* The fixed places of the platform the tool works on.
 *
 * Every file or directory of the machine that the libraries and the program
 * open by a fixed name is listed here once, and the code reaches it through
 * kpg_path_get() only.  The program always gets the real paths; tests point
 * any of them into a temporary tree with kpg_path_set_for_testing()
 * (paths-private.h) and put them back with kpg_path_reset_for_testing().
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef enum
{
  KPG_PATH_KIND_EFIVARS,           /* "/sys/firmware/efi/efivars", the efivarfs mount */
  KPG_PATH_KIND_DMI_ID,            /* "/sys/class/dmi/id", the firmware's identification */
  KPG_PATH_KIND_RTC,               /* "/dev/rtc", the hardware clock */
  KPG_PATH_KIND_SYS_BLOCK,         /* "/sys/block", block devices and their force_ro switches */
  KPG_PATH_KIND_INITRD_RELEASE,    /* "/etc/initrd-release", present while running from an initrd */
  KPG_PATH_KIND_BIOS_CAPSULE,      /* "/boot/BIOS.cap", the old firmware capsule */
  KPG_PATH_KIND_ENROLLMENT_SCRIPT, /* "/usr/bin/kiv-payg-keygen.sh", Secure Boot key enrollment */
  KPG_PATH_KIND_DEV,               /* "/dev", where the eMMC boot partitions appear */
  KPG_PATH_KIND_MACHINE_ID,        /* "/etc/machine-id", the installation's ID */
  KPG_PATH_KIND_BOOT_ID,           /* "/proc/sys/kernel/random/boot_id", this boot's ID */
  KPG_PATH_KIND_RUN_LOCK,          /* "/run/kiv-payg-angaza-provision.lock", one run at a time */
  KPG_PATH_KIND_LAST
} KpgPathKind;

/* The path of @kind in use: the real one unless a test redirected it.  The
 * string belongs to the table and stays valid until the path is redirected
 * again. */
const char *kpg_path_get (KpgPathKind kind);

/* The real path of @kind, whatever the tests did. */
const char *kpg_path_get_default (KpgPathKind kind);

G_END_DECLS
