/* A machine for the real program, made of a private mount namespace around
 * it: a tmpfs over /sys holding the UEFI variables (a plain directory of
 * efivarfs-format files), /sys/block with force_ro switches and the DMI
 * identification; an overlay over /usr/bin that adds a stand-in key
 * enrollment script; /boot with a firmware capsule; /var/lib; and a /dev of
 * its own with the standard character devices, the pseudo-terminals and,
 * when asked, an eMMC boot partition backed by a file.  The real-time clock
 * is a preloaded fake (fake-rtc.cpp).  No real clock, port, firmware or disk
 * is touched.
 *
 * Everything lives below a temporary directory that the test reads and
 * changes directly. */
#pragma once

#include <string>
#include <vector>

#include <gio/gio.h>

#include "program-harness.h"

namespace kpt
{

/* What the stand-in enrollment script does after recording its arguments. */
enum class Keygen
{
  ENROLLS,            /* writes a platform key ("PK") and ends with 0 */
  FAILS,              /* says why on standard error, ends with status 3, writes nothing */
  ENROLLS_THEN_FAILS, /* writes a platform key, then fails to copy the keys away: status 1 */
  NO_KEY,             /* ends with 0 and writes nothing */
};

struct Machine
{
  std::string root;
  std::string efivars;     /* /sys/firmware/efi/efivars */
  std::string block;       /* /sys/block */
  std::string dmi;         /* /sys/class/dmi/id */
  std::string boot;        /* /boot */
  std::string varlib;      /* /var/lib */
  std::string emmc_image;  /* /dev/mmcblk0boot0, when emmc */
  std::string keygen_args; /* one argument per line, written by the script */
  std::string keygen_mode; /* read by the script */

  /* Bind /dev/zero over the data store marker: it can be written but never
   * read back, so the UEFI variable store cannot hold the engine's store. */
  bool unreadable_marker = false;
  /* Offer an eMMC boot partition of EMMC_IMAGE_SIZE bytes. */
  bool emmc = false;
  /* KPA_FAKE_RTC for the fake clock: NULL (works), "no-device", "no-time". */
  const char *rtc_mode = nullptr;
  /* A directory bound over /run/systemd/journal (a JournalStandIn's), on a
   * tmpfs over /run; empty: /run as it is. */
  std::string journal_dir;
  /* Files bound over /etc/machine-id and the kernel's boot ID
   * (/proc/sys/kernel/random/boot_id, a UUID with dashes); empty: the
   * host's. */
  std::string machine_id_file;
  std::string boot_id_file;

  Machine ();
  ~Machine ();
  Machine (const Machine &) = delete;
  Machine &operator= (const Machine &) = delete;

  /* Sets up the launcher: the namespace, the preload, no in-memory store. */
  void launch (GSubprocessLauncher *launcher);
  LauncherSetup setup (void);

  void set_keygen (Keygen mode);

  /* An efivarfs file named @fullname: attributes 7, then @value. */
  void write_variable (const char *fullname, const void *value, gsize len);
  gboolean has_variable (const char *fullname);
  /* The value of a variable (without the attribute word); empty when missing. */
  std::string read_variable (const char *fullname);
  /* The names in the efivars directory, sorted. */
  std::vector<std::string> variables (void);
  /* Every file of the efivars directory, name and content, sorted. */
  std::vector<std::pair<std::string, std::string>> snapshot (void);

  std::vector<std::string> keygen_argv (void);

  /* Pre-computed for the child set-up, which may not allocate. */
  std::vector<std::string> child_strings;
  std::string devns, binlayer, bin_upper, bin_work, script_path, script_text, overlay_options;
  std::string marker_file, emmc_mount_point;
};

constexpr gsize EMMC_IMAGE_SIZE = 64 * 1024;

/* TRUE when this process may make a mount namespace with tmpfs and overlay
 * mounts; otherwise *@reason says why not. */
gboolean can_make_machines (char **reason);

/* Skips the current test, with the reason, where machines cannot be made;
 * TRUE when it did. */
gboolean skip_without_machines (void);

} // namespace kpt
