/* The libraries' texts that reach the operator, under a made-up language
 * (library-texts-test.po): one case per group (storage set-up, the UEFI
 * variables, resolution and the EFI backend, the eMMC backend, the crypto
 * area, the clock upkeep).  An error's message is the translation and its
 * English the original; a log line shows the translation where the
 * program's writer takes it (kpg_log_text_shown ()) and gives the journal
 * the original in MESSAGE. */
#include <config.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <libintl.h>
#include <linux/magic.h>
#include <string>
#include <sys/statfs.h>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "efi-private.h"
#include "efi.h"
#include "error.h"
#include "hwclock-private.h"
#include "hwclock.h"
#include "log-text.h"
#include "made-up-language.h"
#include "nvm-angaza.h"
#include "nvm-auto-resolve.h"
#include "nvm-backend-emmc.h"
#include "nvm-backend-memory.h"
#include "nvm-crypto.h"
#include "paths-private.h"
#include "rtc-private.h"
#include "storage-setup.h"

/* A log line as the program's writer splits it. */
struct Line
{
  // Compared with the case's journal text, the untranslated original.
  std::string journal; /* MESSAGE */
  std::string console; /* the shown text, else MESSAGE */
};
// Cleared before each case; test_groups expects exactly one entry when a case names a journal text
// and none otherwise.
static std::vector<Line> lines;

// Installed as the process's writer in main, so every library log line lands in lines instead of
// being printed.
static GLogWriterOutput
recording_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  // Only debug lines are dropped; info and higher levels are recorded and count toward a case's
  // one expected line.
  if (level & G_LOG_LEVEL_DEBUG)
    return G_LOG_WRITER_HANDLED;
  // Each MESSAGE field adds one entry, so a line without MESSAGE adds nothing.
  for (gsize i = 0; i < n_fields; i++)
    if (g_str_equal (fields[i].key, "MESSAGE"))
      {
        const char *message = static_cast<const char *> (fields[i].value);
        // Asked while the line is being written; when it gives null the console copy falls back to
        // MESSAGE, making both texts equal.
        const char *shown = kpg_log_text_shown ();
        lines.push_back ({ message, shown != nullptr ? shown : message });
      }
  return G_LOG_WRITER_HANDLED;
}

/* A temporary efivars tree, the active store for the case. */
struct Efivars
{
  // A default member initializer, so the directory exists before the constructor body binds the
  // EFIVARS path to it.
  char *path = g_dir_make_tmp ("kpa-texts-efivars-XXXXXX", nullptr);

  Efivars ()
  {
    // Reset before binding, so the init below starts from the unset state and no earlier case's
    // store carries over.
    kivpayg_efi_private_reset ();
    kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, path);
    g_assert_true (kivpayg_efi_init (0, nullptr));
  }
  // Resets the EFI layer and the path override before deleting, then removes only plain files
  // directly inside, which is all put creates.
  ~Efivars ()
  {
    kivpayg_efi_private_reset ();
    kpg_path_reset_for_testing ();
    g_autoptr(GDir) dir = g_dir_open (path, 0, nullptr);
    const char *entry;
    while (dir != nullptr && (entry = g_dir_read_name (dir)) != nullptr)
      {
        g_autofree char *file = g_build_filename (path, entry, nullptr);
        g_unlink (file);
      }
    g_rmdir (path);
    g_free (path);
  }
  /* The variable @name (short) with the attribute word and @value. */
  void put (const char *name, const std::vector<guint8> &value) const
  {
    // efivarfs naming: the KIVPAYG_ prefix, the short name, a dash and the vendor GUID.
    g_autofree char *file_name = g_strdup_printf ("KIVPAYG_%s-%s", name, KIVPAYG_EFI_VENDOR_GUID);
    g_autofree char *file = g_build_filename (path, file_name, nullptr);
    // The attribute word goes first, then the value, so put (name, { 2, 0, 0, 0 }) writes an
    // 8-byte file.
    std::vector<guint8> bytes = { 7, 0, 0, 0 };
    bytes.insert (bytes.end (), value.begin (), value.end ());
    g_assert_true (g_file_set_contents (file, reinterpret_cast<const char *> (bytes.data ()), bytes.size (), nullptr));
  }
};

// An efivarfs with 1-byte blocks, 65536 in total and 1000 available: the figures the first case's
// expected message carries.
static int
fstatfs_nearly_full (int, struct statfs *buf)
{
  memset (buf, 0, sizeof *buf);
  buf->f_type = EFIVARFS_MAGIC;
  buf->f_bsize = 1;
  buf->f_blocks = 65536;
  buf->f_bfree = 1000;
  buf->f_bavail = 1000;
  return 0;
}

static void
full_variable_store (GError **error)
{
  Efivars efivars;
  kivpayg_efi_private_set_fstatfs (fstatfs_nearly_full);
  // The refusal's GError is left in error for test_groups; the Efivars destructor runs on return.
  g_assert_false (kpa_storage_setup_check_room (FALSE, error));
}

static void
efivars_missing (GError **error)
{
  kivpayg_efi_private_reset ();
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, "/nonexistent/efivars");
  // The path does not exist, so init fails with ENOENT, whose C library text the made-up language
  // translates through the libc domain.
  g_assert_false (kivpayg_efi_init (0, error));
  // Restored here because no Efivars object owns the override in this case.
  kpg_path_reset_for_testing ();
}

static void
efi_store_at_fault (GError **error)
{
  Efivars efivars;
  // A marker of 2 plus a fault variable; this case expects both an error and exactly one log line.
  efivars.put (KPN_NVM_BACKEND_EFI_MARKER, { 2, 0, 0, 0 });
  efivars.put ("fault", { 'x' });
  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (nullptr);
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_auto_resolve_backend (KPN_NVM (nvm), nullptr, error);
  // Resolution must give no backend and set the error.
  g_assert_null (backend);
}

static void
no_emmc (GError **error)
{
  g_autofree char *dir = g_dir_make_tmp ("kpa-texts-dev-XXXXXX", nullptr);
  g_autoptr(GBytes) signature = g_bytes_new_static ("signature", 9);
  // Given an empty temporary directory, the backend must fail; the directory is removed
  // afterwards.
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_emmc_new (-1, dir, signature, nullptr, error);
  g_assert_null (backend);
  g_rmdir (dir);
}

static void
unusable_key (GError **error)
{
  kivpayg_efi_private_reset ();
  // The in-memory EFI store serves this case; the reset at the end returns to the unset state.
  g_assert_true (kivpayg_efi_init (KIVPAYG_EFI_INIT_FAKE, nullptr));
  // Not 64 hexadecimal characters; unset again before returning, as main left it.
  g_setenv (KPN_NVM_CRYPTO_KEY_ENV, "not a key", TRUE);
  g_autoptr(KpnNvmBackendMemory) backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BYTE_PATH, 496);
  std::array<guint8, 496> area;
  // A 496-byte area of 0x77 is the stored image, so the failure comes from the key rather than
  // from a missing area.
  area.fill (0x77);
  g_autoptr(GBytes) stored = g_bytes_new (area.data (), area.size ());
  kpn_nvm_backend_memory_set_image (backend, stored);
  kpn_nvm_backend_crypto_init (KPN_NVM_BACKEND (backend));
  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (KPN_NVM_BACKEND (backend), nullptr, error);
  g_assert_null (stream);
  g_unsetenv (KPN_NVM_CRYPTO_KEY_ENV);
  kivpayg_efi_private_reset ();
}

static int
open_missing (const char *, int)
{
  errno = ENOENT;
  return -1;
}

static void
rtc_missing (GError **)
{
  // A copy of the current ops with only open replaced; it lives on this stack frame, so it is
  // unset before returning.
  KpgRtcOps ops = *kpg_rtc_get_ops ();
  ops.open = open_missing;
  kpg_rtc_set_ops_for_testing (&ops);
  // This failure is logged, not returned as a GError, so the case has no english text and expects
  // one line.
  g_assert_false (payg_hwclock_init ());
  kpg_rtc_set_ops_for_testing (nullptr);
  payg_hwclock_reset_for_testing ();
}

struct Case
{
  const char *group;
  // Called with lines just cleared; it must set the error when the case has english text.
  void (*provoke) (GError **error);
  /* The error's English and message (NULL: no error), then the log line's
   * journal and console texts (NULL: no line). */
  const char *english, *message, *journal, *console;
};

// Patterns use g_pattern_match_simple: the trailing * in the first case covers the needed byte
// count, which the table does not fix.
static const Case cases[] = {
  { "storage set-up: the full variable store", full_variable_store,
    "The firmware variable store is full: 1000 of 65536 bytes available, this run needs *",
    "Mémoire des variables pleine : 1000 sur 65536 octets libres, il en faut *", nullptr, nullptr },
  { "UEFI variables: a laptop booted in legacy mode", efivars_missing,
    "Failed to open efivars: No such file or directory", "Ouverture d’efivars impossible: Fichier ou dossier absent",
    nullptr, nullptr },
  { "resolution and EFI backend: a store at fault", efi_store_at_fault,
    "The UEFI variable store cannot be read and is left as it is: while pruning: Data store fault",
    "Magasin UEFI illisible, laissé tel quel: en élaguant : magasin en défaut", "Data store fault",
    "Magasin en défaut" },
  { "eMMC backend: no boot partition", no_emmc, "No devices matching /dev/mmcblk*boot0 found",
    "Aucun périphérique /dev/mmcblk*boot0", nullptr, nullptr },
  { "crypto area: a key that cannot be used", unusable_key,
    "Failed to read crypto key: KIVPAYG_key is not 64 hexadecimal characters",
    "Clé illisible : KIVPAYG_key n’a pas 64 chiffres hexadécimaux", nullptr, nullptr },
  { "clock upkeep: no RTC", rtc_missing, nullptr, nullptr, "Failed to open RTC device: No such file or directory",
    "Ouverture de l’horloge impossible: Fichier ou dossier absent" },
};

static void
test_groups (void)
{
  for (const Case &c : cases)
    {
      g_test_message ("%s", c.group);
      g_autoptr(GError) error = nullptr;
      lines.clear ();
      c.provoke (&error);

      if (c.english != nullptr)
        {
          g_assert_nonnull (error);
          // g_error shows the actual and expected text, which a bare assertion would not.
          if (!g_pattern_match_simple (c.english, kpg_error_get_english (error)))
            g_error ("English \"%s\", expected \"%s\"", kpg_error_get_english (error), c.english);
          if (!g_pattern_match_simple (c.message, error->message))
            g_error ("message \"%s\", expected \"%s\"", error->message, c.message);
        }
      else
        g_assert_null (error);

      if (c.journal != nullptr)
        {
          // Exactly one recorded line: any other message or warning during provoke fails the case.
          g_assert_cmpuint (lines.size (), ==, 1);
          g_assert_cmpstr (lines[0].journal.c_str (), ==, c.journal);
          g_assert_cmpstr (lines[0].console.c_str (), ==, c.console);
        }
      else
        g_assert_cmpuint (lines.size (), ==, 0);
    }
}

int
main (int argc, char **argv)
{
  /* The made-up language for the program's domain and the C library's. */
  char *locale_dir =
      made_up_language_install (g_getenv ("KPA_TEST_LIBRARY_TEXTS_CATALOGUE"), { GETTEXT_PACKAGE, "libc" });
  // Both key variables are cleared so that a key or in-memory key store from the caller's
  // environment cannot change the crypto case.
  g_unsetenv (KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV);
  g_unsetenv (KPN_NVM_CRYPTO_KEY_ENV);

  g_test_init (&argc, &argv, nullptr);
  /* The warnings are what some cases look at: recorded, not fatal. */
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  // Set before any case runs, so every line from the libraries reaches lines.
  g_log_set_writer_func (recording_writer, nullptr, nullptr);
  g_test_add_func ("/provision/library-texts/groups", test_groups);
  int status = g_test_run ();

  // Removes the catalogue whatever the tests' status, which is returned afterwards.
  made_up_language_remove (locale_dir);
  return status;
}
