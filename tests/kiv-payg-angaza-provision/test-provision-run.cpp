/* The provisioning run in-process, with the bundled engine, a store file in a
 * temporary directory and the in-memory variable store; and the completion
 * steps with the capsule and the enrollment script redirected. */
#include <config.h>

#include <array>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "cmdline.h"
#include "efi-private.h"
#include "efi.h"
#include "interrupt.h"
#include "nvm-angaza.h"
#include "nvm-auto-resolve.h"
#include "paths-private.h"
#include "payg.h"
#include "nvm-backend-efi.h"
#include "nvm-crypto.h"
#include "provision-complete-private.h"
#include "provision-run.h"
#include "run-facts.h"

#define GUID KIVPAYG_EFI_VENDOR_GUID

static const std::array<guint8, KPA_SECRET_SIZE> test_secret = {
  0x5e, 0xc7, 0x01, 0x9a, 0x3b, 0x44, 0xd2, 0x6f, 0x80, 0x17, 0xe9, 0x2c, 0xb5, 0x38, 0x71, 0x0d,
};

/* Message-level lines logged since the last reset (debug lines are kept
 * apart). */
static std::vector<std::string> messages;
static std::vector<std::string> debug_lines;

static GLogWriterOutput
capture_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
  if ((level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_DEBUG)) != 0)
    {
      for (gsize i = 0; i < n_fields; i++)
        if (g_str_equal (fields[i].key, "MESSAGE"))
          ((level & G_LOG_LEVEL_MESSAGE) != 0 ? messages : debug_lines)
            .push_back (static_cast<const char *> (fields[i].value));
      return G_LOG_WRITER_HANDLED;
    }
  return g_log_writer_default (level, fields, n_fields, user_data);
}

static gboolean
logged (const std::vector<std::string> &lines, const char *text)
{
  for (const auto &line : lines)
    if (line == text)
      return TRUE;
  return FALSE;
}

struct Fixture
{
  char *dir;
  char *store;
};

static void
fixture_set_up (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;

  kivpayg_efi_private_reset ();
  g_assert_true (kivpayg_efi_init (KIVPAYG_EFI_INIT_FAKE, &error));
  g_assert_no_error (error);
  fx->dir = g_dir_make_tmp ("provision-run-XXXXXX", &error);
  g_assert_no_error (error);
  fx->store = g_build_filename (fx->dir, "angaza", NULL);
  messages.clear ();
  debug_lines.clear ();
}

static void
remove_tree (const char *path)
{
  g_autoptr(GFile) file = g_file_new_for_path (path);
  g_autoptr(GFileEnumerator) children =
    g_file_enumerate_children (file, G_FILE_ATTRIBUTE_STANDARD_NAME, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, NULL, NULL);

  if (children != NULL)
    {
      GFileInfo *info;
      while ((info = g_file_enumerator_next_file (children, NULL, NULL)) != NULL)
        {
          g_autofree char *child = g_build_filename (path, g_file_info_get_name (info), NULL);
          g_object_unref (info);
          remove_tree (child);
        }
    }
  g_remove (path);
}

static void
fixture_tear_down (Fixture *fx, gconstpointer)
{
  kpg_path_reset_for_testing ();
  kivpayg_efi_private_reset ();
  remove_tree (fx->dir);
  g_free (fx->store);
  g_free (fx->dir);
}

static KpaRunInputs
identity_inputs (const char *store, guint32 payg_id, const guint8 *secret)
{
  KpaRunInputs inputs = {};
  inputs.nvm_path = store;
  inputs.payg_id = payg_id;
  inputs.secret = secret;
  inputs.identity_given = TRUE;
  inputs.legacy = TRUE;
  inputs.skip_sanity_check = TRUE;
  return inputs;
}

static void
write_variable (const char *full_name)
{
  /* The in-memory store takes full names through the short-name call with
   * the prefix and GUID taken off. */
  g_autofree char *short_name = g_strndup (full_name + KIVPAYG_EFI_NAME_PREFIX_LEN,
                                           strlen (full_name) - KIVPAYG_EFI_NAME_PREFIX_LEN - strlen ("-" GUID));
  static const guint8 value[4] = { 2, 0, 0, 0 };
  g_autoptr(GError) error = NULL;

  g_assert_true (kivpayg_efi_var_write (short_name, value, sizeof value, &error));
  g_assert_no_error (error);
}

static std::vector<std::string>
listed_variables (void)
{
  g_auto(GStrv) listed = kivpayg_efi_list_names ();
  std::vector<std::string> names;
  for (char **name = listed; name != NULL && *name != NULL; name++)
    names.push_back (*name);
  return names;
}

static GBytes *
read_store (const char *path)
{
  g_autoptr(GError) error = NULL;
  char *contents = NULL;
  gsize length = 0;

  g_assert_true (g_file_get_contents (path, &contents, &length, &error));
  g_assert_no_error (error);
  return g_bytes_new_take (contents, length);
}

/* The store image holds what the bundled engine writes for a provisioned
 * device: blocks 0 to 3, the identity in block 0 and the secret spread over
 * blocks 1 to 3. */
static void
assert_store_provisioned (const char *path, guint32 payg_id, const guint8 *secret)
{
  g_autoptr(GBytes) bytes = read_store (path);
  gsize size = 0;
  const guint8 *image = static_cast<const guint8 *> (g_bytes_get_data (bytes, &size));

  g_assert_cmpuint (size, ==, KPN_NVM_ANGAZA_FILE_SIZE);
  g_assert_cmpuint (size, ==, 272);
  g_assert_cmpuint (image[3], ==, KPN_NVM_ANGAZA_FILE_VERSION);
  g_assert_cmpuint (image[7], ==, 0x0f); /* valid blocks 0 to 3 */

  const guint8 *block0 = image + 16;
  guint32 stored_id = (guint32) block0[3] << 24 | (guint32) block0[4] << 16 | (guint32) block0[5] << 8 | block0[6];
  g_assert_cmpuint (stored_id, ==, payg_id);
  g_assert_cmpmem (image + 16 + 8 + 1, 6, secret, 6);
  g_assert_cmpmem (image + 16 + 16 + 1, 6, secret + 6, 6);
  g_assert_cmpmem (image + 16 + 24 + 1, 4, secret + 12, 4);
}

static void
test_identity_modes (Fixture *fx, gconstpointer)
{
  struct Case
  {
    const char *name;
    guint32 payg_id;
    const guint8 *secret;
  };
  const Case cases[] = {
    { "command line", 305419896, test_secret.data () },
    { "demonstration", KPA_DEMONSTRATION_PAYG_ID, kpa_demonstration_secret.data () },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      g_autofree char *store = g_build_filename (fx->dir, c.name, NULL);
      KpaRunInputs inputs = identity_inputs (store, c.payg_id, c.secret);

      g_test_message ("%s", c.name);
      messages.clear ();
      g_assert_true (run (&inputs, &error));
      g_assert_no_error (error);

      g_assert_cmpuint (payg_state_get_current (), ==, 0);
      g_assert_cmpuint (payg_diag_get_payg_identity_le (), ==, c.payg_id);
      assert_store_provisioned (store, c.payg_id, c.secret);

      g_autofree char *scheduling = g_strdup_printf ("Scheduling provisioning with PAYG ID: %u", c.payg_id);
      g_autofree char *providing = g_strdup_printf ("Provisioning with PAYG ID: %u", c.payg_id);
      g_autofree char *provisioned = g_strdup_printf ("Provisioned PAYG ID %u", c.payg_id);
      g_autofree char *committed = g_strdup_printf ("Committed PAYG ID %u to file storage", c.payg_id);
      /* The engine greets while it starts: the message is scheduled before
       * provisioning starts and handed over once the loop runs. */
      const char *expected[] = {
        scheduling,
        "Starting Angaza provisioning",
        providing,
        "Angaza account information received; please wait…",
        committed,
        provisioned,
        "Angaza provisioning complete",
      };
      std::vector<std::string> run_messages;
      for (const auto &m : messages)
        if (!g_str_has_prefix (m.c_str (), "Flushing"))
          run_messages.push_back (m);
      g_assert_cmpuint (run_messages.size (), ==, G_N_ELEMENTS (expected));
      for (gsize i = 0; i < G_N_ELEMENTS (expected); i++)
        g_assert_cmpstr (run_messages[i].c_str (), ==, expected[i]);
    }
}

/* A store path is taken as a command-line argument names a file: relative
 * to the working directory, or a file URI. */
static void
test_store_path_forms (Fixture *fx, gconstpointer)
{
  g_autofree char *cwd = g_get_current_dir ();
  g_autofree char *sub = g_build_filename (fx->dir, "sub", NULL);
  g_assert_cmpint (g_mkdir (sub, 0700), ==, 0);
  g_assert_cmpint (g_chdir (fx->dir), ==, 0);

  g_autofree char *uri_store = g_build_filename (fx->dir, "uri", NULL);
  g_autofree char *uri = g_filename_to_uri (uri_store, NULL, NULL);
  const struct
  {
    const char *argument;
    const char *stored; /* relative to the test directory */
  } cases[] = {
    { "relative", "relative" },
    { "./sub/../sub/dotted", "sub/dotted" },
    { uri, "uri" },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      KpaRunInputs inputs = identity_inputs (c.argument, 7, test_secret.data ());

      g_test_message ("%s", c.argument);
      g_assert_true (run (&inputs, &error));
      g_assert_no_error (error);
      g_autofree char *stored = g_build_filename (fx->dir, c.stored, NULL);
      assert_store_provisioned (stored, 7, test_secret.data ());
    }
  g_assert_cmpint (g_chdir (cwd), ==, 0);
}

/* Once provisioning starts, every variable of this system goes but the data
 * store marker and names that go on from it. */
static void
test_clears_variables (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;
  const char *kept[] = {
    "KIVPAYG_efi_storage-" GUID,
    "KIVPAYG_efi_storage_backup-" GUID,
    "KIVPAYG_efi_storageX-" GUID,
  };
  const char *deleted[] = {
    "KIVPAYG_key-" GUID,
    "KIVPAYG_nv_block_00-" GUID,
    "KIVPAYG_efi_storag-" GUID,
    "KIVPAYG_EFI_STORAGE-" GUID,
  };

  for (const char *name : kept)
    write_variable (name);
  for (const char *name : deleted)
    write_variable (name);

  KpaRunInputs inputs = identity_inputs (fx->store, 7, test_secret.data ());
  g_assert_true (run (&inputs, &error));
  g_assert_no_error (error);

  std::vector<std::string> left = listed_variables ();
  g_assert_cmpuint (left.size (), ==, G_N_ELEMENTS (kept));
  for (gsize i = 0; i < G_N_ELEMENTS (kept); i++)
    g_assert_cmpstr (left[i].c_str (), ==, kept[i]);
}

static void
test_already_provisioned (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;
  KpaRunInputs first = identity_inputs (fx->store, 305419896, test_secret.data ());

  g_assert_true (run (&first, &error));
  g_assert_no_error (error);
  g_autoptr(GBytes) before = read_store (fx->store);

  const char *names[] = { "KIVPAYG_key-" GUID, "KIVPAYG_nv_block_00-" GUID };
  for (const char *name : names)
    write_variable (name);

  /* Another identity, and the demonstration one: neither replaces it. */
  for (guint32 id : { 42u, KPA_DEMONSTRATION_PAYG_ID })
    {
      g_autoptr(GError) second_error = NULL;
      KpaRunInputs second = identity_inputs (fx->store, id, kpa_demonstration_secret.data ());

      messages.clear ();
      g_assert_false (run (&second, &second_error));
      g_assert_error (second_error, G_IO_ERROR, 3);
      g_assert_error (second_error, G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY);
      g_assert_cmpstr (second_error->message, ==, "Device is already provisioned");

      /* Nothing deleted, nothing handed to the engine, nothing flushed. */
      std::vector<std::string> left = listed_variables ();
      g_assert_cmpuint (left.size (), ==, G_N_ELEMENTS (names));
      g_assert_false (logged (messages, "Starting Angaza provisioning"));
      g_autofree char *providing = g_strdup_printf ("Provisioning with PAYG ID: %u", id);
      g_assert_false (logged (messages, providing));
      g_assert_false (logged (messages, "Angaza provisioning complete"));
      g_assert_cmpuint (payg_diag_get_payg_identity_le (), ==, 305419896);

      g_autoptr(GBytes) after = read_store (fx->store);
      g_assert_true (g_bytes_equal (before, after));
    }
}

/* Failures before the loop runs are delivered through it and leave the
 * platform variables alone. */
static void
test_set_up_failures (Fixture *fx, gconstpointer)
{
  g_autofree char *missing_dir = g_build_filename (fx->dir, "missing", "angaza", NULL);
  g_autofree char *file_parent = g_build_filename (fx->store, "angaza", NULL);
  g_autofree char *bad_image = g_build_filename (fx->dir, "bad-image", NULL);
  static const guint8 version3[KPN_NVM_ANGAZA_FILE_SIZE] = { 0, 0, 0, 3 };

  g_assert_true (g_file_set_contents (fx->store, "x", 1, NULL));
  g_assert_true (g_file_set_contents (bad_image, (const char *) version3, sizeof version3, NULL));

  struct Case
  {
    const char *tty;
    const char *store;
    GQuark domain;
    int code;
    const char *message; /* glob */
  };
  const Case cases[] = {
    { "dev/ttyUSB0", fx->store, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "TTY path ?dev/ttyUSB0? is not absolute" },
    { NULL, missing_dir, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "*" },
    { NULL, file_parent, G_IO_ERROR, G_IO_ERROR_NOT_DIRECTORY, "'*' is not a directory (G_FILE_TYPE_REGULAR)" },
    { NULL, bad_image, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Expected version 2; got 3" },
  };

  write_variable ("KIVPAYG_key-" GUID);
  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      KpaRunInputs inputs = identity_inputs (c.store, 9, test_secret.data ());
      inputs.tty_path = c.tty;

      g_assert_false (run (&inputs, &error));
      g_assert_error (error, c.domain, c.code);
      if (!g_pattern_match_simple (c.message, error->message))
        g_error ("\"%s\" does not match \"%s\"", error->message, c.message);
      g_assert_cmpuint (listed_variables ().size (), ==, 1);
    }
}

/* ---- completion ---- */

enum Capsule
{
  CAPSULE_MISSING,
  CAPSULE_FILE,
  CAPSULE_BUSY_DIRECTORY,
};

static void
write_script (const char *path, const char *body)
{
  g_autofree char *text = g_strdup_printf ("#!/bin/sh\n%s\n", body);
  g_assert_true (g_file_set_contents (path, text, -1, NULL));
  g_assert_cmpint (g_chmod (path, 0755), ==, 0);
}

/* The domain callers decide on, named as GLib names its own domains. */
static void
test_error_domain (Fixture *, gconstpointer)
{
  g_assert_cmpstr (g_quark_to_string (KPA_PROVISION_ERROR), ==, "kpa-provision-error-quark");
  g_assert_cmpuint (g_quark_try_string ("kpa-provision-error-quark"), ==, KPA_PROVISION_ERROR);
  g_assert_cmpint (KPA_PROVISION_ERROR_INTERRUPTED, ==, 0);
  g_assert_cmpint (KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED, ==, 1);
}

static void
test_enroll_command_line (Fixture *, gconstpointer)
{
  g_autofree char *real = kpa_provision_build_enroll_command (305419896);
  g_assert_cmpstr (real, ==, "/usr/bin/kiv-payg-keygen.sh  -i angaza:305419896 -e");

  kpg_path_set_for_testing (KPG_PATH_KIND_ENROLLMENT_SCRIPT, "/opt/keygen");
  g_autofree char *redirected = kpa_provision_build_enroll_command (4294967295u);
  g_assert_cmpstr (redirected, ==, "/opt/keygen  -i angaza:4294967295 -e");
}

static void
test_completion (Fixture *fx, gconstpointer)
{
  struct Case
  {
    gboolean legacy;
    gboolean skip;
    Capsule capsule;
    const char *script_exit; /* shell text that ends the script */
    int pk_size;             /* -1: no PK variable */
    gboolean result;
    const char *critical;
    gboolean capsule_left;
    gboolean script_ran;
    const char *warning; /* how a failed script ended; NULL: none */
  };
  static const Case cases[] = {
    { FALSE, TRUE, CAPSULE_MISSING, "exit 0", -1, TRUE, NULL, FALSE, TRUE, NULL },
    { FALSE, TRUE, CAPSULE_FILE, "exit 0", -1, TRUE, NULL, FALSE, TRUE, NULL },
    { FALSE, TRUE, CAPSULE_BUSY_DIRECTORY, "exit 0", -1, FALSE, "Unable to delete /boot/BIOS.cap", TRUE, FALSE, NULL },
    { FALSE, TRUE, CAPSULE_FILE, "exit 3", -1, FALSE, "Unable to create and enroll secure boot keys", FALSE, TRUE,
      "The enrollment script exited with status 3" },
    { FALSE, TRUE, CAPSULE_FILE, "kill -KILL $$", -1, FALSE, "Unable to create and enroll secure boot keys", FALSE,
      TRUE,
      /* The shell reports its command's death as 128 + the signal. */
      "The enrollment script exited with status 137" },
    /* Legacy: neither the capsule nor the keys are touched. */
    { TRUE, TRUE, CAPSULE_FILE, "exit 0", -1, TRUE, NULL, TRUE, FALSE, NULL },
    /* The platform key check. */
    { FALSE, FALSE, CAPSULE_MISSING, "exit 0", 1000, TRUE, NULL, FALSE, TRUE, NULL },
    { FALSE, FALSE, CAPSULE_MISSING, "exit 0", -1, FALSE, "Failed due to secure boot key problem", FALSE, TRUE, NULL },
    { FALSE, FALSE, CAPSULE_MISSING, "exit 0", 0, FALSE, "Failed due to secure boot key problem", FALSE, TRUE, NULL },
    { TRUE, FALSE, CAPSULE_FILE, "exit 0", -1, FALSE, "Failed due to secure boot key problem", TRUE, FALSE, NULL },
  };
  g_autoptr(GError) error = NULL;
  g_autofree char *capsule = g_build_filename (fx->dir, "BIOS.cap", NULL);
  g_autofree char *capsule_child = g_build_filename (capsule, "payload", NULL);
  g_autofree char *script = g_build_filename (fx->dir, "keygen.sh", NULL);
  g_autofree char *args_file = g_build_filename (fx->dir, "args", NULL);
  g_autofree char *efivars = g_build_filename (fx->dir, "efivars", NULL);
  g_autofree char *pk = g_build_filename (efivars, "PK-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID, NULL);

  /* The identity enrolled is the engine's own. */
  KpaRunInputs provisioning = identity_inputs (fx->store, 305419896, test_secret.data ());
  g_assert_true (run (&provisioning, &error));
  g_assert_no_error (error);

  kpg_path_set_for_testing (KPG_PATH_KIND_BIOS_CAPSULE, capsule);
  kpg_path_set_for_testing (KPG_PATH_KIND_ENROLLMENT_SCRIPT, script);
  g_assert_cmpint (g_mkdir (efivars, 0700), ==, 0);

  for (const auto &c : cases)
    {
      g_test_message ("legacy %d skip %d capsule %d script '%s' PK %d", c.legacy, c.skip, c.capsule,
                      c.script_exit, c.pk_size);
      g_remove (capsule_child);
      g_remove (capsule);
      g_remove (args_file);
      g_remove (pk);
      if (c.capsule == CAPSULE_FILE)
        g_assert_true (g_file_set_contents (capsule, "capsule", -1, NULL));
      else if (c.capsule == CAPSULE_BUSY_DIRECTORY)
        {
          g_assert_cmpint (g_mkdir (capsule, 0700), ==, 0);
          g_assert_true (g_file_set_contents (capsule_child, "x", -1, NULL));
        }
      g_autofree char *body = g_strdup_printf ("printf '%%s\\n' \"$#\" \"$@\" > '%s'\n%s", args_file, c.script_exit);
      write_script (script, body);

      /* The platform key is read from efivarfs; an attribute word and
       * pk_size bytes. */
      kivpayg_efi_private_reset ();
      kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, efivars);
      g_assert_true (kivpayg_efi_init (0, &error));
      g_assert_no_error (error);
      if (c.pk_size >= 0)
        {
          std::vector<guint8> file (4 + (gsize) c.pk_size, 0xa5);
          file[0] = 7;
          file[1] = file[2] = file[3] = 0;
          g_assert_true (g_file_set_contents (pk, (const char *) file.data (), (gssize) file.size (), NULL));
        }

      KpaRunInputs inputs = provisioning;
      inputs.legacy = c.legacy;
      inputs.skip_sanity_check = c.skip;

      /* Every line the steps log, in order. */
      if (!c.legacy)
        {
          g_test_expect_message (KIV_PAYG_ANGAZA_PROVISION_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Cleaning up previous BIOS data...");
          if (c.capsule != CAPSULE_BUSY_DIRECTORY)
            g_test_expect_message (KIV_PAYG_ANGAZA_PROVISION_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Cleanup complete...");
        }
      if (c.warning != NULL)
        g_test_expect_message (KIV_PAYG_ANGAZA_PROVISION_LOG_DOMAIN, G_LOG_LEVEL_WARNING, c.warning);
      if (c.critical != NULL)
        g_test_expect_message (KIV_PAYG_ANGAZA_PROVISION_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, c.critical);
      g_autoptr(GError) step_error = NULL;
      kpa_run_facts_reset_for_testing ();
      g_assert_cmpint (kpa_provision_complete (&inputs, &step_error), ==, c.result);
      g_test_assert_expected_messages ();
      if (c.result)
        g_assert_no_error (step_error);
      else
        {
          g_assert_error (step_error, G_IO_ERROR, G_IO_ERROR_FAILED);
          g_assert_cmpstr (step_error->message, ==, c.critical);
        }

      g_assert_cmpint (g_file_test (capsule, G_FILE_TEST_EXISTS), ==, c.capsule_left);
      g_assert_cmpint (g_file_test (args_file, G_FILE_TEST_EXISTS), ==, c.script_ran);
      if (c.script_ran)
        {
          g_autofree char *args = NULL;
          g_assert_true (g_file_get_contents (args_file, &args, NULL, NULL));
          /* Three arguments: the empty field leaves nothing behind. */
          g_assert_cmpstr (args, ==, "3\n-i\nangaza:305419896\n-e\n");
          /* How it ended is a fact of the run. */
          const KpaRunFacts *facts = kpa_run_facts_get ();
          g_assert_true (facts->enrollment.has_value ());
          g_assert_false (facts->enrollment->signal.has_value ());
          int status = c.warning == NULL ? 0 : g_str_has_prefix (c.script_exit, "kill") ? 137 : 3;
          g_assert_cmpint (*facts->enrollment->exit_status, ==, status);
        }
    }
}
/* A store that existed in UEFI variables before the run: the clearing of
 * variables deletes its marker and blocks, and every later flush (the idle
 * one after the engine's writes as well as the final one) must still leave a
 * complete store behind. */
static void
test_existing_efi_store_kept (Fixture *, gconstpointer)
{
  static const guint8 marker[4] = { 2, 0, 0, 0 };
  static const guint8 stamp[8] = { 0x00, 0x10, 0xa5, 0xd4, 0xe8, 0x00, 0x00, 0x00 };
  g_autoptr(GError) error = NULL;

  g_assert_true (kivpayg_efi_var_write ("efi_storage", marker, sizeof marker, &error));
  g_assert_true (kivpayg_efi_var_write ("timestamp_1", stamp, sizeof stamp, &error));
  g_assert_no_error (error);

  KpaRunInputs inputs = identity_inputs (NULL, 305419896, test_secret.data ());
  g_assert_true (run (&inputs, &error));
  g_assert_no_error (error);

  /* What the next boot reads: the engine's whole block set. */
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_efi_new (NULL, &error);
  g_assert_no_error (error);
  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (NULL);
  g_assert_true (kpn_nvm_load_backend (KPN_NVM (nvm), backend, NULL, &error));
  g_assert_no_error (error);
  for (guint8 id = 0; id < 4; id++)
    {
      payg_nv_block_t block;
      g_assert_cmpint (kpn_nvm_angaza_read (nvm, id, &block), ==, 0);
    }
  g_assert_cmpint (kpn_nvm_get_time (KPN_NVM (nvm)), >, 0);

  /* A second run finds the device provisioned. */
  g_assert_false (run (&inputs, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY);
}

/* A signal while the enrollment script runs: the script ends first and no
 * further step starts; a second signal ends the program at once. */
struct InterruptCase
{
  const char *script; /* $PROGRAM is the process under test, $1 a file */
  gboolean steps_returned;
};

static const InterruptCase interrupt_once = { "kill -TERM $PROGRAM; sleep 0.3; echo ended > \"$1\"", TRUE };
static const InterruptCase interrupt_twice = {
  "kill -TERM $PROGRAM; sleep 0.3; kill -TERM $PROGRAM; sleep 1; echo ended > \"$1\"", FALSE
};

static void
test_completion_interrupted (Fixture *fx, gconstpointer data)
{
  const auto *c = static_cast<const InterruptCase *> (data);

  /* The subprocess works in the parent's directory. */
  if (!g_test_subprocess ())
    g_setenv ("KPA_TEST_DIR", fx->dir, TRUE);
  const char *dir = g_getenv ("KPA_TEST_DIR");
  g_autofree char *script = g_build_filename (dir, "keygen.sh", NULL);
  g_autofree char *ended = g_build_filename (dir, "ended", NULL);
  g_autofree char *capsule = g_build_filename (dir, "BIOS.cap", NULL);

  if (g_test_subprocess ())
    {
      kpg_path_set_for_testing (KPG_PATH_KIND_BIOS_CAPSULE, capsule);
      kpg_path_set_for_testing (KPG_PATH_KIND_ENROLLMENT_SCRIPT, script);
      g_autofree char *pid = g_strdup_printf ("%d", (int) getpid ());
      g_setenv ("PROGRAM", pid, TRUE);
      kpa_interrupt_watch ();

      KpaRunInputs inputs = identity_inputs (fx->store, 7, test_secret.data ());
      inputs.legacy = FALSE;
      inputs.skip_sanity_check = FALSE;
      inputs.cancellable = kpa_interrupt_get_cancellable ();
      /* The platform key check would fail: it must not start. */
      g_autoptr(GError) error = NULL;
      g_assert_false (kpa_provision_complete (&inputs, &error));
      g_assert_error (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED);
      g_assert_cmpstr (error->message, ==,
                       "Interrupted by SIGTERM after the device was provisioned; run again with --finish to complete "
                       "it");
      g_assert_cmpint (kpa_interrupt_get_signal (), ==, SIGTERM);
      g_assert_true (g_file_test (ended, G_FILE_TEST_EXISTS));
      g_print ("steps returned\n");
      return;
    }

  /* The script's first argument is where it notes its end. */
  g_autofree char *body = g_strdup_printf ("set -- '%s'\n%s", ended, c->script);
  write_script (script, body);
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  if (c->steps_returned)
    {
      g_test_trap_assert_passed ();
      g_test_trap_assert_stdout ("*steps returned*");
    }
  else
    {
      g_test_trap_assert_failed ();
      /* Ended by the signal, while the script still ran. */
      g_test_trap_assert_stdout_unmatched ("*steps returned*");
      /* The script goes on to its end without the program. */
      for (int i = 0; i < 1000 && !g_file_test (ended, G_FILE_TEST_EXISTS); i++)
        g_usleep (10000);
      g_assert_true (g_file_test (ended, G_FILE_TEST_EXISTS));
    }
  g_test_trap_assert_stderr_unmatched ("*Failed due to secure boot key problem*");
}

/* The enrollment script runs detached from the program's terminal: in a
 * process group of its own (a console's Ctrl-C reaches only the program's
 * group) and reading nothing from the operator. */
static void
test_completion_script_detached (Fixture *fx, gconstpointer)
{
  g_autofree char *script = g_build_filename (fx->dir, "keygen.sh", NULL);
  g_autofree char *seen = g_build_filename (fx->dir, "seen", NULL);
  g_autofree char *capsule = g_build_filename (fx->dir, "BIOS.cap", NULL);
  g_autoptr(GError) error = NULL;

  kpg_path_set_for_testing (KPG_PATH_KIND_BIOS_CAPSULE, capsule);
  kpg_path_set_for_testing (KPG_PATH_KIND_ENROLLMENT_SCRIPT, script);
  /* Field 5 of /proc/PID/stat is the process group; the shell's name is
   * "(sh)", without blanks. */
  g_autofree char *body = g_strdup_printf ("{ echo \"$$\"; cut -d' ' -f5 /proc/$$/stat; readlink /proc/$$/fd/0; "
                                           "echo \"$PPID\"; } > '%s'",
                                           seen);
  write_script (script, body);

  KpaRunInputs inputs = identity_inputs (fx->store, 7, test_secret.data ());
  inputs.legacy = FALSE;
  g_assert_true (kpa_provision_complete (&inputs, &error));
  g_assert_no_error (error);

  g_autofree char *text = NULL;
  g_assert_true (g_file_get_contents (seen, &text, NULL, NULL));
  g_auto(GStrv) lines = g_strsplit (text, "\n", -1);
  g_assert_cmpuint (g_strv_length (lines), >=, 4);
  /* The shell that runs the command line (the script's parent, or the
   * script itself where the shell hands over) leads a group of its own... */
  g_autofree char *own_group = g_strdup_printf ("%d", (int) getpgrp ());
  g_assert_cmpstr (lines[1], !=, own_group);
  g_assert_true (g_str_equal (lines[1], lines[3]) || g_str_equal (lines[1], lines[0]));
  /* ...and reads /dev/null. */
  g_assert_cmpstr (lines[2], ==, "/dev/null");
}

/* Writes and deletions of UEFI variables since the library's last reset. */
struct EfiChanges
{
  guint writes;
  guint deletions;
};

static EfiChanges
efi_changes (void)
{
  return { kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_WRITE),
           kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_UNLINKAT) };
}

static void
use_efivars (const char *dir)
{
  g_autoptr(GError) error = NULL;

  kivpayg_efi_private_reset ();
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, dir);
  g_assert_true (kivpayg_efi_init (0, &error));
  g_assert_no_error (error);
}

/* A fresh provisioning into UEFI variables stores its blocks once: the
 * run writes the data store marker and one transaction, as much as the
 * marker and a single flush of the same blocks into an empty store take. */
static void
test_fresh_efi_store_written_once (Fixture *fx, gconstpointer)
{
  static const guint8 marker[4] = { 2, 0, 0, 0 };
  g_autoptr(GError) error = NULL;
  g_autofree char *efivars = g_build_filename (fx->dir, "efivars", NULL);
  g_autofree char *reference = g_build_filename (fx->dir, "reference", NULL);
  g_autofree char *empty = g_build_filename (fx->dir, "empty", NULL);
  for (const char *dir : { efivars, reference, empty })
    g_assert_cmpint (g_mkdir (dir, 0700), ==, 0);
  /* No eMMC and no block devices. */
  kpg_path_set_for_testing (KPG_PATH_KIND_DEV, empty);
  kpg_path_set_for_testing (KPG_PATH_KIND_SYS_BLOCK, empty);

  use_efivars (efivars);
  KpaRunInputs inputs = identity_inputs (NULL, 305419896, test_secret.data ());
  g_assert_true (run (&inputs, &error));
  g_assert_no_error (error);
  EfiChanges by_run = efi_changes ();

  /* The blocks the run stored, read back. */
  use_efivars (efivars);
  std::array<payg_nv_block_t, 4> blocks;
  {
    g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_efi_new (NULL, &error);
    g_assert_no_error (error);
    g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (NULL);
    g_assert_true (kpn_nvm_load_backend (KPN_NVM (nvm), backend, NULL, &error));
    g_assert_no_error (error);
    for (guint8 id = 0; id < blocks.size (); id++)
      g_assert_cmpint (kpn_nvm_angaza_read (nvm, id, &blocks[id]), ==, 0);
  }

  /* The same blocks flushed once into an empty store. */
  use_efivars (reference);
  g_assert_true (kivpayg_efi_var_write ("efi_storage", marker, sizeof marker, &error));
  g_assert_no_error (error);
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_efi_new (NULL, &error);
  g_assert_no_error (error);
  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (NULL);
  g_assert_true (kpn_nvm_resolve_backend (KPN_NVM (nvm), backend, NULL, &error));
  g_assert_no_error (error);
  kpn_nvm_angaza_write (nvm, blocks.data (), (guint8) blocks.size ());
  g_assert_true (kpn_nvm_flush (KPN_NVM (nvm), TRUE, &error));
  g_assert_no_error (error);
  EfiChanges by_flush = efi_changes ();

  g_test_message ("run: %u writes, %u deletions; marker and one flush: %u, %u", by_run.writes, by_run.deletions,
                  by_flush.writes, by_flush.deletions);
  g_assert_cmpuint (by_run.writes, ==, by_flush.writes);
  g_assert_cmpuint (by_run.deletions, ==, by_flush.deletions);
  explicit_bzero (blocks.data (), sizeof blocks);
}

/* The UEFI variables of a machine whose data store marker cannot be read
 * (so that automatic resolution passes them over for the eMMC partition),
 * noting every deletion of the data store key. */
static gboolean key_deleted;

static int
marker_unreadable_openat (int dirfd, const char *path, int flags, mode_t mode)
{
  if (g_str_has_prefix (path, "KIVPAYG_efi_storage-") && (flags & O_ACCMODE) == O_RDONLY)
    {
      errno = EIO;
      return -1;
    }
  return kivpayg_efi_private_get_real_syscalls ()->openat (dirfd, path, flags, mode);
}

static int
key_watching_unlinkat (int dirfd, const char *path, int flags)
{
  if (g_str_equal (path, "KIVPAYG_key-" GUID))
    key_deleted = TRUE;
  return kivpayg_efi_private_get_real_syscalls ()->unlinkat (dirfd, path, flags);
}

static void
use_emmc_machine (const char *efivars)
{
  use_efivars (efivars);
  KivpaygEfiSyscalls syscalls = *kivpayg_efi_private_get_real_syscalls ();
  syscalls.openat = marker_unreadable_openat;
  syscalls.unlinkat = key_watching_unlinkat;
  kivpayg_efi_private_set_syscalls (&syscalls);
}

/* A run over an eMMC store sealed with the key in UEFI variables never
 * deletes the key, not even to store it again at once: a cut in between
 * would leave the sealed area without it.  The store here is sealed but not
 * provisioned (its blocks are of two identities: the engine's fault state),
 * so the run clears the platform's variables and provisions over it. */
static void
test_sealed_store_keeps_key (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;
  g_autofree char *efivars = g_build_filename (fx->dir, "efivars", NULL);
  g_autofree char *dev = g_build_filename (fx->dir, "dev", NULL);
  g_autofree char *sys_block = g_build_filename (fx->dir, "block", NULL);
  g_autofree char *partition = g_build_filename (dev, "mmcblk0boot0", NULL);
  g_autofree char *no_store = g_build_filename (fx->dir, "missing", "angaza", NULL);
  for (const char *dir : { efivars, dev, sys_block })
    g_assert_cmpint (g_mkdir (dir, 0700), ==, 0);
  std::vector<char> zeros (64 * 1024, 0);
  g_assert_true (g_file_set_contents (partition, zeros.data (), (gssize) zeros.size (), NULL));
  kpg_path_set_for_testing (KPG_PATH_KIND_DEV, dev);
  kpg_path_set_for_testing (KPG_PATH_KIND_SYS_BLOCK, sys_block);
  g_setenv ("KPN_NVM_BACKEND_FILE_PATH", no_store, TRUE);

  /* A block of another identity, from a store file. */
  KpaRunInputs other = identity_inputs (fx->store, 42, kpa_demonstration_secret.data ());
  g_assert_true (run (&other, &error));
  g_assert_no_error (error);
  g_autoptr(GBytes) other_image = read_store (fx->store);
  payg_nv_block_t other_block;
  memcpy (&other_block, static_cast<const guint8 *> (g_bytes_get_data (other_image, NULL)) + 16 + 8,
          sizeof other_block);

  /* The eMMC store, sealed, provisioned, then given the other block. */
  use_emmc_machine (efivars);
  KpaRunInputs inputs = identity_inputs (NULL, 305419896, test_secret.data ());
  inputs.legacy = FALSE;
  g_assert_true (run (&inputs, &error));
  g_assert_no_error (error);
  {
    g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (NULL);
    g_autoptr(KpnNvmBackend) backend = kpn_nvm_auto_resolve_backend (KPN_NVM (nvm), NULL, &error);
    g_assert_no_error (error);
    g_assert_cmpstr (kpn_nvm_backend_get_kind (backend), ==, "emmc");
    kpn_nvm_angaza_write (nvm, &other_block, 1);
    g_assert_true (kpn_nvm_flush (KPN_NVM (nvm), TRUE, &error));
    g_assert_no_error (error);
  }
  explicit_bzero (&other_block, sizeof other_block);

  key_deleted = FALSE;
  g_assert_true (run (&inputs, &error));
  g_assert_no_error (error);
  g_assert_false (key_deleted);

  /* A later boot reads the new state with the key. */
  use_emmc_machine (efivars);
  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (NULL);
  g_autoptr(KpnNvmBackend) backend G_GNUC_UNUSED = kpn_nvm_auto_resolve_backend (KPN_NVM (nvm), NULL, &error);
  g_assert_no_error (error);
  payg_nv_block_t block;
  g_assert_cmpint (kpn_nvm_angaza_read (nvm, 0, &block), ==, 0);
  guint32 stored_id =
      (guint32) block.bytes[3] << 24 | (guint32) block.bytes[4] << 16 | (guint32) block.bytes[5] << 8 | block.bytes[6];
  g_assert_cmpuint (stored_id, ==, 305419896);
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
}

/* --finish over an unencrypted eMMC store with no key anywhere: the store
 * is read as it is, and neither the area nor the platform's variables
 * change (no key is stored, nothing is sealed). */
static void
test_finish_leaves_plain_emmc_store (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;
  g_autofree char *efivars = g_build_filename (fx->dir, "efivars", NULL);
  g_autofree char *dev = g_build_filename (fx->dir, "dev", NULL);
  g_autofree char *sys_block = g_build_filename (fx->dir, "block", NULL);
  g_autofree char *partition = g_build_filename (dev, "mmcblk0boot0", NULL);
  g_autofree char *no_store = g_build_filename (fx->dir, "missing", "angaza", NULL);
  for (const char *dir : { efivars, dev, sys_block })
    g_assert_cmpint (g_mkdir (dir, 0700), ==, 0);
  kpg_path_set_for_testing (KPG_PATH_KIND_DEV, dev);
  kpg_path_set_for_testing (KPG_PATH_KIND_SYS_BLOCK, sys_block);
  g_setenv ("KPN_NVM_BACKEND_FILE_PATH", no_store, TRUE);

  /* A provisioned image, from a store file, put in the eMMC data area in
   * the clear behind the store's signature. */
  KpaRunInputs provisioning = identity_inputs (fx->store, 305419896, test_secret.data ());
  g_assert_true (run (&provisioning, &error));
  g_assert_no_error (error);
  g_autoptr(GBytes) image = read_store (fx->store);
  g_autoptr(KpnNvmAngaza) store = kpn_nvm_angaza_new (NULL);
  g_autoptr(GBytes) signature = kpn_nvm_get_magic_signature (KPN_NVM (store));
  std::string medium (64 * 1024, '\0');
  gsize area = medium.size () - 12288;
  medium.replace (area, g_bytes_get_size (signature), static_cast<const char *> (g_bytes_get_data (signature, NULL)),
                  g_bytes_get_size (signature));
  medium.replace (area + g_bytes_get_size (signature), g_bytes_get_size (image),
                  static_cast<const char *> (g_bytes_get_data (image, NULL)), g_bytes_get_size (image));
  g_assert_true (g_file_set_contents (partition, medium.data (), (gssize) medium.size (), NULL));

  use_emmc_machine (efivars);
  KpaRunInputs inputs = identity_inputs (NULL, 0, test_secret.data ());
  inputs.identity_given = FALSE;
  inputs.legacy = FALSE;
  g_assert_true (kpa_provision_find_provisioned (&inputs, &error));
  g_assert_no_error (error);
  g_assert_cmpuint (payg_diag_get_payg_identity_le (), ==, 305419896);

  g_autoptr(GBytes) after = read_store (partition);
  g_assert_cmpmem (g_bytes_get_data (after, NULL), g_bytes_get_size (after), medium.data (), medium.size ());
  g_assert_cmpuint (efi_changes ().writes, ==, 0);
  g_assert_false (kivpayg_efi_var_exists (KPN_NVM_CRYPTO_KEY_VARIABLE));
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
}

int
main (int argc, char **argv)
{
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_test_init (&argc, &argv, NULL);
  g_log_set_writer_func (capture_writer, NULL, NULL);

#define ADD(path, fn) g_test_add (path, Fixture, NULL, fixture_set_up, fn, fixture_tear_down)
  ADD ("/provision/run/identity-modes", test_identity_modes);
  ADD ("/provision/run/store-path-forms", test_store_path_forms);
  ADD ("/provision/run/clears-variables", test_clears_variables);
  ADD ("/provision/run/already-provisioned", test_already_provisioned);
  ADD ("/provision/run/set-up-failures", test_set_up_failures);
  ADD ("/provision/run/existing-efi-store-kept", test_existing_efi_store_kept);
  ADD ("/provision/run/fresh-efi-store-written-once", test_fresh_efi_store_written_once);
  ADD ("/provision/run/sealed-store-keeps-key", test_sealed_store_keeps_key);
  ADD ("/provision/run/error-domain", test_error_domain);
  ADD ("/provision/finish/plain-emmc-store-left", test_finish_leaves_plain_emmc_store);
  ADD ("/provision/complete/enroll-command-line", test_enroll_command_line);
  ADD ("/provision/complete/steps", test_completion);
  ADD ("/provision/complete/script-detached", test_completion_script_detached);
  g_test_add ("/provision/complete/interrupted/once", Fixture, &interrupt_once, fixture_set_up,
              test_completion_interrupted, fixture_tear_down);
  g_test_add ("/provision/complete/interrupted/twice", Fixture, &interrupt_twice, fixture_set_up,
              test_completion_interrupted, fixture_tear_down);
#undef ADD

  return g_test_run ();
}
