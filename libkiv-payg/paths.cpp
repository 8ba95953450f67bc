/*
 * Maps each KpgPathKind to a fixed absolute path, with an optional per-kind override for tests.
 * kpg_path_get prefers the override and falls back to the real table, while kpg_path_get_default
 * always reads the real table.
 */
#include "paths-private.h"

#include <array>

#include "guard.h"

// Indexed by enum value, so the entries must stay in the order of KpgPathKind; a missing
// initialiser would be left as nullptr, which the static_assert below rejects.
static constexpr std::array<const char *, KPG_PATH_KIND_LAST> real_paths = {
  "/sys/firmware/efi/efivars",   /* KPG_PATH_KIND_EFIVARS */
  "/sys/class/dmi/id",           /* KPG_PATH_KIND_DMI_ID */
  "/dev/rtc",                    /* KPG_PATH_KIND_RTC */
  "/sys/block",                  /* KPG_PATH_KIND_SYS_BLOCK */
  "/etc/initrd-release",         /* KPG_PATH_KIND_INITRD_RELEASE */
  "/boot/BIOS.cap",              /* KPG_PATH_KIND_BIOS_CAPSULE */
  "/usr/bin/kiv-payg-keygen.sh", /* KPG_PATH_KIND_ENROLLMENT_SCRIPT */
  "/dev",                        /* KPG_PATH_KIND_DEV */
  "/etc/machine-id",             /* KPG_PATH_KIND_MACHINE_ID */
  /* KPG_PATH_KIND_BOOT_ID */
  "/proc/sys/kernel/random/boot_id",
  /* KPG_PATH_KIND_RUN_LOCK */
  "/run/kiv-payg-angaza-provision.lock",
};

// The lambda runs at compile time, so a nullptr or relative entry stops the build.
static_assert ([] {
  for (const char *path : real_paths)
    if (path == nullptr || path[0] != '/')
      return false;
  return true;
}(), "every platform path is set and absolute");

/* Test redirections; nullptr: the real path. */
static std::array<char *, KPG_PATH_KIND_LAST> test_paths;

const char *
kpg_path_get_default (KpgPathKind kind)
{
  // An out-of-range kind gives NULL after the guard's report.
  KPG_RETURN_VAL_IF_FAIL (kind >= 0 && kind < KPG_PATH_KIND_LAST, NULL);
  return real_paths[kind];
}

const char *
kpg_path_get (KpgPathKind kind)
{
  KPG_RETURN_VAL_IF_FAIL (kind >= 0 && kind < KPG_PATH_KIND_LAST, NULL);
  return test_paths[kind] != nullptr ? test_paths[kind] : real_paths[kind];
}

void
kpg_path_set_for_testing (KpgPathKind kind, const char *path)
{
  KPG_RETURN_IF_FAIL (kind >= 0 && kind < KPG_PATH_KIND_LAST);
  // Freeing the old override invalidates any pointer kpg_path_get returned for it; g_strdup (NULL)
  // yields NULL, which restores the real path.
  g_free (test_paths[kind]);
  test_paths[kind] = g_strdup (path);
}

void
kpg_path_reset_for_testing (void)
{
  // A reference to each slot, so g_clear_pointer both frees it and sets it back to nullptr.
  for (char *&path : test_paths)
    g_clear_pointer (&path, g_free);
}
