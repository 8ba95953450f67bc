/* The run's check that the firmware's variable store has room for it,
 * before anything is written and before the engine starts. */
#include <cerrno>
#include <cstring>
#include <linux/magic.h>
#include <sys/statfs.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "efi-private.h"
#include "efi.h"
#include "paths-private.h"
#include "storage-setup.h"

static guint64 answer_blocks;
static guint64 answer_avail;
static unsigned long answer_type = EFIVARFS_MAGIC;

static int
fake_fstatfs (int, struct statfs *buf)
{
  memset (buf, 0, sizeof *buf);
  buf->f_type = (__fsword_t) answer_type;
  buf->f_bsize = 1;
  buf->f_blocks = answer_blocks;
  buf->f_bfree = answer_avail + (answer_blocks != 0 ? 5120 : 0);
  buf->f_bavail = answer_avail;
  return 0;
}

typedef struct
{
  char *dir;
} Fixture;

static void
set_up (Fixture *fx, gconstpointer)
{
  kivpayg_efi_private_reset ();
  fx->dir = g_dir_make_tmp ("efivars-XXXXXX", NULL);
  g_assert_nonnull (fx->dir);
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, fx->dir);
  g_assert_true (kivpayg_efi_init (0, NULL));
  kivpayg_efi_private_set_fstatfs (fake_fstatfs);
  answer_type = EFIVARFS_MAGIC;
}

static void
tear_down (Fixture *fx, gconstpointer)
{
  kivpayg_efi_private_reset ();
  kpg_path_reset_for_testing ();
  g_autoptr(GDir) dir = g_dir_open (fx->dir, 0, NULL);
  const char *entry;
  while (dir != NULL && (entry = g_dir_read_name (dir)) != NULL)
    {
      g_autofree char *path = g_build_filename (fx->dir, entry, NULL);
      g_unlink (path);
    }
  g_rmdir (fx->dir);
  g_free (fx->dir);
}

static guint
count_entries (const char *path)
{
  g_autoptr(GDir) dir = g_dir_open (path, 0, NULL);
  guint n = 0;
  while (dir != NULL && g_dir_read_name (dir) != NULL)
    n++;
  return n;
}

/* What a run needs covers a worst-case run's writes: two flushes of all 32
 * block slots with their markers, the marker, key and fault variables, and
 * the enrollment's keys outside legacy runs.  A present marker needs no
 * room. */
static void
test_room_needed (Fixture *, gconstpointer)
{
  guint64 plain = kpa_storage_setup_room_needed (FALSE);
  guint64 legacy = kpa_storage_setup_room_needed (TRUE);

  /* 68 block and marker variables of at least 64 header bytes, a 40-byte
   * name and 8 bytes of value. */
  g_assert_cmpuint (legacy, >=, 68 * (64 + 40 + 8));
  g_assert_cmpuint (plain, >=, legacy + 8192);
  /* Far below what OVMF offers an empty store (242184 bytes). */
  g_assert_cmpuint (plain, <, 32 * 1024);

  const guint32 marker = GUINT32_TO_LE (2);
  g_assert_true (kivpayg_efi_var_write ("efi_storage", &marker, 4, NULL));
  g_assert_cmpuint (kpa_storage_setup_room_needed (FALSE), <, plain);
}

/* A table of what efivarfs reports: only real figures below the need
 * refuse. */
static void
test_check_room (Fixture *, gconstpointer)
{
  const guint64 need = kpa_storage_setup_room_needed (FALSE);
  static const struct
  {
    const char *what;
    unsigned long type;
    guint64 blocks;
    gint64 avail_minus_need;  /* available = need + this, when blocks != 0 */
    gboolean refused;
  } cases[] = {
    { "room to spare", EFIVARFS_MAGIC, 262044, 100000, FALSE },
    { "exactly the need", EFIVARFS_MAGIC, 262044, 0, FALSE },
    { "one byte short", EFIVARFS_MAGIC, 262044, -1, TRUE },
    { "nothing left", EFIVARFS_MAGIC, 262044, -(gint64) need, TRUE },
    { "firmware without QueryVariableInfo (zeros)", EFIVARFS_MAGIC, 0, -(gint64) need, FALSE },
    { "not efivarfs", TMPFS_MAGIC, 262044, -(gint64) need, FALSE },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;

      g_test_message ("%s", c.what);
      answer_type = c.type;
      answer_blocks = c.blocks;
      answer_avail = (guint64) ((gint64) need + c.avail_minus_need);
      gboolean ok = kpa_storage_setup_check_room (FALSE, &error);
      g_assert_cmpint (ok, ==, !c.refused);
      if (c.refused)
        {
          g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
          g_assert_true (g_str_has_prefix (error->message, "The firmware variable store is full: "));
          g_assert_nonnull (strstr (error->message, "the firmware's variables to their defaults"));
          g_assert_nonnull (strstr (error->message, "reboot"));
        }
      else
        g_assert_no_error (error);
    }
}

/* The refusal comes before the marker: a refused run leaves the store as it
 * found it. */
static void
test_refusal_writes_nothing (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;
  KpnNvmAngaza *nvm = NULL;
  KpnNvmBackend *backend = NULL;

  answer_blocks = 262044;
  answer_avail = 4000;
  g_assert_false (kpa_storage_setup_auto (NULL, FALSE, &nvm, &backend, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
  g_assert_null (backend);
  g_assert_cmpuint (count_entries (fx->dir), ==, 0);
  g_clear_object (&nvm);

  /* With room, the same set-up writes the marker and binds the store. */
  g_clear_error (&error);
  answer_avail = 200000;
  g_assert_true (kpa_storage_setup_auto (NULL, FALSE, &nvm, &backend, &error));
  g_assert_no_error (error);
  g_assert_true (kivpayg_efi_var_exists ("efi_storage"));
  g_clear_object (&backend);
  g_clear_object (&nvm);
}

/* The in-memory store reports no figures and is never refused. */
static void
test_fake_store_not_refused (void)
{
  g_autoptr(GError) error = NULL;

  kivpayg_efi_private_reset ();
  g_assert_true (kivpayg_efi_init (KIVPAYG_EFI_INIT_FAKE, NULL));
  answer_type = EFIVARFS_MAGIC;
  answer_blocks = 262044;
  answer_avail = 0;
  kivpayg_efi_private_set_fstatfs (fake_fstatfs);
  g_assert_true (kpa_storage_setup_check_room (FALSE, &error));
  g_assert_no_error (error);
  kivpayg_efi_private_reset ();
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add ("/efi/room/needed", Fixture, NULL, set_up, test_room_needed, tear_down);
  g_test_add ("/efi/room/check", Fixture, NULL, set_up, test_check_room, tear_down);
  g_test_add ("/efi/room/refusal-writes-nothing", Fixture, NULL, set_up, test_refusal_writes_nothing, tear_down);
  g_test_add_func ("/efi/room/fake-store", test_fake_store_not_refused);

  return g_test_run ();
}
