/* The real program on a test machine (machine.h): no store file named, the
 * readiness checks run, the storage chosen by the program, the capsule
 * removed and the enrollment script run, as on the production line. */
#include <config.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "cmdline.h"
#include "efi-private.h"
#include "efi.h"
#include "machine.h"
#include "nvm-angaza.h"
#include "nvm-backend-efi.h"
#include "nvm-backend-emmc.h"
#include "paths-private.h"
#include "program-harness.h"

using namespace kpt;

#define GUID KIVPAYG_EFI_VENDOR_GUID
#define PK_NAME "PK-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID
#define MARKER_NAME "KIVPAYG_efi_storage-" GUID
#define KEY_NAME "KIVPAYG_key-" GUID
#define PHRASE KPA_CONFIRMATION_PHRASE

static const std::array<guint8, 16> mac_key = { KPA_PROVISIONING_MAC_KEY_BYTES };

static const std::vector<const char *> demonstration = { "--simulate", PHRASE };

static void
expect_critical (const ProgramRun &run, const char *text)
{
  g_autofree char *line = g_strdup_printf ("*CRITICAL*: %s", text);
  expect_last_line (run, line);
}

static void
assert_hides_secrets (const ProgramRun &run)
{
  assert_run_hides (&run, kpa_demonstration_secret.data (), KPA_SECRET_SIZE, "demonstration secret");
  assert_run_hides (&run, mac_key.data (), mac_key.size (), "provisioning MAC key");
}

/* Block 0 holds the layout version, the state and the identity; blocks 1 to
 * 3 the secret (payg-engine/README.md). */
static void
assert_blocks_provisioned (KpnNvmAngaza *nvm, guint32 payg_id, const guint8 *secret)
{
  std::array<payg_nv_block_t, 4> blocks;
  for (guint8 id = 0; id < blocks.size (); id++)
    {
      g_assert_cmpint (kpn_nvm_angaza_read (nvm, id, &blocks[id]), ==, 0);
      g_assert_true (payg_nv_block_is_valid (&blocks[id]));
    }
  const guint8 *b0 = blocks[0].bytes;
  g_assert_cmpuint (b0[2], ==, 0); /* state: provisioned, no credit */
  g_assert_cmpuint ((guint32) b0[3] << 24 | (guint32) b0[4] << 16 | (guint32) b0[5] << 8 | b0[6], ==, payg_id);
  g_assert_cmpmem (blocks[1].bytes + 1, 6, secret, 6);
  g_assert_cmpmem (blocks[2].bytes + 1, 6, secret + 6, 6);
  g_assert_cmpmem (blocks[3].bytes + 1, 4, secret + 12, 4);
  payg_nv_block_t other;
  g_assert_cmpint (kpn_nvm_angaza_read (nvm, 4, &other), !=, 0);
}

/* Reads the machine's UEFI variable store as a later boot would. */
static void
assert_efi_store_provisioned (Machine &m, guint32 payg_id, const guint8 *secret)
{
  g_autoptr(GError) error = NULL;

  kivpayg_efi_private_reset ();
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, m.efivars.c_str ());
  g_assert_true (kivpayg_efi_init (0, &error));
  g_assert_no_error (error);

  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_efi_new (NULL, &error);
  g_assert_no_error (error);
  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (NULL);
  g_assert_true (kpn_nvm_load_backend (KPN_NVM (nvm), backend, NULL, &error));
  g_assert_no_error (error);
  assert_blocks_provisioned (nvm, payg_id, secret);
  kivpayg_efi_private_reset ();
  kpg_path_reset_for_testing ();
}

/* Demonstration mode as the line runs it: the readiness checks pass, the
 * store goes into UEFI variables, the capsule goes, the script enrolls a
 * platform key, and a second run changes nothing. */
static void
test_demonstration (void)
{
  if (skip_without_machines ())
    return;

  Machine m;
  static const guint8 junk[] = { 1, 2, 3, 4, 5, 6, 7, 8 };
  /* Leftovers of an earlier attempt: the placeholder marker of a first
   * flush that never committed, a data store key, and names of other
   * versions and vendors. */
  const char *earlier[] = {
    "KIVPAYG_timestamp_0-" GUID,
    "KIVPAYG_nv_block_00-" GUID,
    "KIVPAYG_key-" GUID,
    "KIVPAYG_other-00000000-0000-0000-0000-000000000000",
  };
  for (const char *name : earlier)
    m.write_variable (name, junk, sizeof junk);
  m.write_variable ("KIVPAYG_efi_storage_backup-" GUID, junk, sizeof junk);
  m.set_keygen (Keygen::ENROLLS);

  ProgramRun first;
  program_run (&first, m.root.c_str (), demonstration, m.setup ());
  g_assert_cmpint (first.status, ==, 0);
  for (const char *line : { "Provisioning in demonstration mode", "Starting Angaza provisioning",
                            "Provisioning with PAYG ID: 4278190079", "Angaza provisioning complete",
                            "Cleaning up previous BIOS data...", "Cleanup complete..." })
    if (!contains (first.err, line))
      g_error ("not logged: %s", line);
  assert_hides_secrets (first);

  /* Exactly the enrollment command line's arguments. */
  std::vector<std::string> argv = m.keygen_argv ();
  std::vector<std::string> expected_argv = { "-i", "angaza:4278190079", "-e" };
  g_assert_true (argv == expected_argv);
  g_assert_false (g_file_test ((m.boot + "/BIOS.cap").c_str (), G_FILE_TEST_EXISTS));
  g_assert_cmpuint (m.read_variable (PK_NAME).size (), >, 0);

  /* The marker, one committed transaction of the four blocks, and nothing
   * of the earlier variables but what the marker's name begins. */
  g_assert_true (m.read_variable (MARKER_NAME) == std::string ("\x02\0\0\0", 4));
  g_assert_true (m.has_variable ("KIVPAYG_efi_storage_backup-" GUID));
  for (const char *name : earlier)
    g_assert_false (m.has_variable (name));
  guint n_markers = 0, blocks = 0;
  guint32 transaction = 0;
  for (const std::string &name : m.variables ())
    if (sscanf (name.c_str (), "KIVPAYG_timestamp_%u-", &transaction) == 1)
      n_markers++;
  g_assert_cmpuint (n_markers, ==, 1);
  for (const std::string &name : m.variables ())
    {
      guint id, n;
      if (sscanf (name.c_str (), "KIVPAYG_ablock_%u_%u-", &id, &n) == 2)
        {
          g_assert_cmpuint (n, ==, transaction);
          g_assert_cmpuint (id, <, 4);
          g_assert_cmpuint (m.read_variable (name.c_str ()).size (), ==, 8);
          blocks |= 1u << id;
        }
    }
  g_assert_cmpuint (blocks, ==, 0xf);
  assert_efi_store_provisioned (m, KPA_DEMONSTRATION_PAYG_ID, kpa_demonstration_secret.data ());

  /* Again: the platform key enrolled by the first run stops the checks; with
   * the checks skipped the engine finds itself provisioned.  Nothing
   * changes in either case. */
  auto before = m.snapshot ();
  g_assert_cmpint (g_unlink (m.keygen_args.c_str ()), ==, 0);

  ProgramRun checked;
  program_run (&checked, m.root.c_str (), demonstration, m.setup ());
  g_assert_cmpint (checked.status, ==, 2);
  expect_critical (checked, "Failed because a secure boot platform key is already set");

  std::vector<const char *> skipped = demonstration;
  skipped.push_back ("--skip-sanity-check");
  ProgramRun second;
  program_run (&second, m.root.c_str (), skipped, m.setup ());
  g_assert_cmpint (second.status, ==, 2);
  expect_program_line (second, "Angaza provisioning failed: Device is already provisioned");
  assert_hides_secrets (second);

  g_assert_true (m.snapshot () == before);
  g_assert_false (g_file_test (m.keygen_args.c_str (), G_FILE_TEST_EXISTS));
}

/* The completion steps fail after the store was written: the script's own
 * failure, and a script that leaves no platform key. */
static void
test_enrollment_failures (void)
{
  if (skip_without_machines ())
    return;

  struct Case
  {
    Keygen keygen;
    const char *critical;
  };
  const Case cases[] = {
    { Keygen::FAILS, "Unable to create and enroll secure boot keys" },
    { Keygen::NO_KEY, "Failed due to secure boot key problem" },
  };

  for (const Case &c : cases)
    {
      Machine m;
      m.set_keygen (c.keygen);

      ProgramRun run;
      program_run (&run, m.root.c_str (), demonstration, m.setup ());
      g_assert_cmpint (run.status, ==, 2);
      expect_critical (run, c.critical);
      assert_hides_secrets (run);

      std::vector<std::string> expected_argv = { "-i", "angaza:4278190079", "-e" };
      g_assert_true (m.keygen_argv () == expected_argv);
      g_assert_false (m.has_variable (PK_NAME));
      /* The run itself succeeded: the store is complete. */
      assert_efi_store_provisioned (m, KPA_DEMONSTRATION_PAYG_ID, kpa_demonstration_secret.data ());
    }
}

/* Readiness failures end the run before anything is written. */
static void
test_not_ready (void)
{
  if (skip_without_machines ())
    return;

  struct Case
  {
    const char *rtc_mode;
    const char *variable;
    guint8 value;
    const char *critical;
  };
  const Case cases[] = {
    { "no-device", NULL, 0, "Failed due to real time clock access failure" },
    { "no-time", NULL, 0, "Failed due to real time clock failure" },
    { NULL, "SecureBoot-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID, 1, "Please enable Secure Boot and reset to Setup Mode in the BIOS settings" },
    { NULL, "SetupMode-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID, 0, "Please enable Secure Boot and reset to Setup Mode in the BIOS settings" },
    { NULL, PK_NAME, 0, "Failed because a secure boot platform key is already set" },
  };

  for (const Case &c : cases)
    {
      Machine m;
      m.rtc_mode = c.rtc_mode;
      if (c.variable != NULL)
        m.write_variable (c.variable, &c.value, strcmp (c.variable, PK_NAME) == 0 ? 0 : 1);
      m.set_keygen (Keygen::ENROLLS);
      auto before = m.snapshot ();

      ProgramRun run;
      program_run (&run, m.root.c_str (), demonstration, m.setup ());
      g_assert_cmpint (run.status, ==, 2);
      expect_critical (run, c.critical);
      g_assert_true (m.snapshot () == before);
      g_assert_true (g_file_test ((m.boot + "/BIOS.cap").c_str (), G_FILE_TEST_EXISTS));
    }
}

/* UEFI variables that take the marker but cannot give it back, and no eMMC:
 * only the file store is left, which a production run refuses. */
static void
test_file_store_refused (void)
{
  if (skip_without_machines ())
    return;

  Machine m;
  m.unreadable_marker = true;
  m.set_keygen (Keygen::ENROLLS);

  ProgramRun run;
  program_run (&run, m.root.c_str (), demonstration, m.setup ());
  g_assert_cmpint (run.status, ==, 2);
  expect_program_line (run, "Angaza provisioning failed: Provisioning Phase 4 PAYG with a file backend is not "
                            "allowed; see docs/storage.md in kiv-payg-angaza-provision");
  g_assert_false (g_file_test ((m.varlib + "/kiv-payg/angaza").c_str (), G_FILE_TEST_EXISTS));
  g_assert_false (g_file_test (m.keygen_args.c_str (), G_FILE_TEST_EXISTS));
  g_assert_true (g_file_test ((m.boot + "/BIOS.cap").c_str (), G_FILE_TEST_EXISTS));

  /* A legacy run takes the file. */
  std::vector<const char *> legacy = demonstration;
  legacy.insert (legacy.end (), { "--legacy", "--skip-sanity-check" });
  ProgramRun accepted;
  program_run (&accepted, m.root.c_str (), legacy, m.setup ());
  g_assert_cmpint (accepted.status, ==, 0);
  g_assert_cmpuint (file_size ((m.varlib + "/kiv-payg/angaza").c_str ()), ==, KPN_NVM_ANGAZA_FILE_SIZE);
  assert_hides_secrets (accepted);
}

/* The eMMC boot partition: write protection lifted on every switch, the
 * store sealed with a key kept in a UEFI variable, and neither the secret nor
 * the key shown or left in the clear. */
static void
test_emmc (void)
{
  if (skip_without_machines ())
    return;

  Machine m;
  m.unreadable_marker = true;
  m.emmc = true;
  m.set_keygen (Keygen::ENROLLS);

  ProgramRun run;
  program_run (&run, m.root.c_str (), demonstration, m.setup ());
  g_assert_cmpint (run.status, ==, 0);
  assert_hides_secrets (run);

  for (const char *dev : { "mmcblk0boot0", "mmcblk0boot1", "sda/sda1" })
    {
      g_autofree char *path = g_build_filename (m.block.c_str (), dev, "force_ro", NULL);
      g_autofree char *value = NULL;
      g_assert_true (g_file_get_contents (path, &value, NULL, NULL));
      /* A plain file keeps the line end sysfs showed; the switch reads its
       * first character. */
      g_assert_cmpstr (value, ==, "0\n");
    }

  std::string key = m.read_variable (KEY_NAME);
  g_assert_cmpuint (key.size (), >=, 32);
  assert_run_hides (&run, reinterpret_cast<const guint8 *> (key.data ()), key.size (), "data store key");

  /* The partition holds the signature and sealed data only. */
  g_autofree char *image = NULL;
  gsize image_len = 0;
  g_assert_true (g_file_get_contents (m.emmc_image.c_str (), &image, &image_len, NULL));
  g_assert_cmpuint (image_len, ==, EMMC_IMAGE_SIZE);
  std::string whole (image, image_len);
  assert_bytes_hidden (whole, kpa_demonstration_secret.data (), KPA_SECRET_SIZE, "secret on the partition");
  assert_bytes_hidden (whole, reinterpret_cast<const guint8 *> (key.data ()), key.size (), "key on the partition");
  const char *area = image + image_len - KPN_NVM_BACKEND_EMMC_AREA_FROM_END;
  gsize nonzero = 0;
  for (gsize i = 0; i < KPN_NVM_BACKEND_EMMC_MAX_SIZE; i++)
    nonzero += area[i] != 0;
  g_assert_cmpuint (nonzero, >, 100);

  /* A later boot reads it back with the stored key. */
  g_autoptr(GError) error = NULL;
  kivpayg_efi_private_reset ();
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, m.efivars.c_str ());
  g_assert_true (kivpayg_efi_init (0, &error));
  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (NULL);
  g_autoptr(GBytes) signature = kpn_nvm_get_magic_signature (KPN_NVM (nvm));
  int fd = g_open (m.emmc_image.c_str (), O_RDWR | O_CLOEXEC, 0);
  g_assert_cmpint (fd, >=, 0);
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_emmc_new (fd, NULL, signature, NULL, &error);
  g_assert_no_error (error);
  g_assert_true (kpn_nvm_load_backend (KPN_NVM (nvm), backend, NULL, &error));
  g_assert_no_error (error);
  assert_blocks_provisioned (nvm, KPA_DEMONSTRATION_PAYG_ID, kpa_demonstration_secret.data ());
  kivpayg_efi_private_reset ();
  kpg_path_reset_for_testing ();
}

int
main (int argc, char **argv)
{
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/system/machine/demonstration", test_demonstration);
  g_test_add_func ("/system/machine/enrollment-failures", test_enrollment_failures);
  g_test_add_func ("/system/machine/not-ready", test_not_ready);
  g_test_add_func ("/system/machine/file-store-refused", test_file_store_refused);
  g_test_add_func ("/system/machine/emmc", test_emmc);

  return g_test_run ();
}
