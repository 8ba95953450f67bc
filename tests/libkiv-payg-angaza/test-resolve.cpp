/* Automatic backend resolution and the run's automatic storage set-up, on
 * fake stores: a temporary efivars directory, regular files standing in for
 * eMMC boot partitions, a store file in a temporary directory and a fake
 * /sys/block tree. */
#include <array>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "efi-private.h"
#include "efi.h"
#include "nvm-angaza.h"
#include "nvm-auto-resolve.h"
#include "nvm-backend-efi.h"
#include "nvm-backend-emmc.h"
#include "nvm-backend-file.h"
#include "paths-private.h"
#include "storage-setup.h"

static constexpr gsize PARTITION_SIZE = 32 * 1024;
static constexpr gsize AREA_START = PARTITION_SIZE - 12288;

typedef enum
{
  EFI_NONE,    /* no EFI variable access at all */
  EFI_EMPTY,   /* efivars with the data store marker only */
  EFI_STORED,  /* marker and a committed transaction */
  EFI_BROKEN,  /* efivars whose reads fail with EIO */
  EFI_DAMAGED, /* marker, a committed transaction and a damaged block variable */
  EFI_FAULT,   /* marker, a committed transaction and the data store fault marker */
} EfiKind;

typedef enum
{
  EMMC_NONE,    /* no boot partition */
  EMMC_ZERO,    /* a zeroed data area */
  EMMC_STORED,  /* signature and a store image */
  EMMC_FOREIGN, /* someone else's data */
} EmmcKind;

typedef enum
{
  FILE_MISSING,       /* writable directory, no store yet */
  FILE_STORED,        /* a store image */
  FILE_DIR_IS_A_FILE, /* the store's directory is a regular file */
} FileKind;

struct Fixture
{
  char *dir;
  char *efivars;
  char *dev;
  char *store_dir;
  char *store;
  char *sys_block;
  KpnNvmAngaza *nvm;
};

static char *
path_in (const char *dir, const char *name)
{
  return g_build_filename (dir, name, NULL);
}

static void
write_bytes (const char *path, const guint8 *data, gsize len)
{
  g_autoptr(GError) error = NULL;
  g_file_set_contents (path, reinterpret_cast<const char *> (data), (gssize) len, &error);
  g_assert_no_error (error);
}

/* A valid 272-byte store image with a time stamp. */
static std::array<guint8, KPN_NVM_ANGAZA_FILE_SIZE>
store_image (void)
{
  std::array<guint8, KPN_NVM_ANGAZA_FILE_SIZE> image = {};
  image[3] = 2;                          /* version */
  image[8 + 4] = 0x11;                   /* time stamp */
  return image;
}

static void
write_efivar (Fixture *f, const char *short_name, const guint8 *value, gsize len)
{
  g_autofree char *full = kivpayg_efi_full_name (short_name);
  g_autofree char *path = path_in (f->efivars, full);
  g_autofree guint8 *buf = static_cast<guint8 *> (g_malloc0 (4 + len));
  buf[0] = 7;
  memcpy (buf + 4, value, len);
  write_bytes (path, buf, 4 + len);
}

static ssize_t
failing_read (int, void *, size_t)
{
  errno = EIO;
  return -1;
}

static void
fixture_setup (Fixture *f, EfiKind efi, EmmcKind emmc, FileKind file)
{
  memset (f, 0, sizeof *f);
  f->dir = g_dir_make_tmp ("kpn-resolve-XXXXXX", NULL);
  g_assert_nonnull (f->dir);
  f->efivars = path_in (f->dir, "efivars");
  f->dev = path_in (f->dir, "dev");
  f->store_dir = path_in (f->dir, "lib");
  f->sys_block = path_in (f->dir, "sys-block");
  g_assert_cmpint (g_mkdir (f->efivars, 0700), ==, 0);
  g_assert_cmpint (g_mkdir (f->dev, 0700), ==, 0);

  kivpayg_efi_private_reset ();
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  g_unsetenv ("KIVPAYG_key");
  if (efi != EFI_NONE)
    {
      const guint8 marker[4] = { 2, 0, 0, 0 };
      write_efivar (f, "efi_storage", marker, sizeof marker);
      if (efi == EFI_STORED || efi == EFI_DAMAGED || efi == EFI_FAULT)
        {
          const guint8 stamp[8] = { 0x40, 0x42, 0x0f, 0, 0, 0, 0, 0 };
          write_efivar (f, "timestamp_1", stamp, sizeof stamp);
        }
      if (efi == EFI_DAMAGED)
        {
          const guint8 short_block[5] = {};
          write_efivar (f, "ablock_0_1", short_block, sizeof short_block);
        }
      if (efi == EFI_FAULT)
        write_efivar (f, "fault", (const guint8 *) "Failed write: ablock_0_1", 24);
      kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, f->efivars);
      g_assert_true (kivpayg_efi_init (0, NULL));
      if (efi == EFI_BROKEN)
        {
          KivpaygEfiSyscalls calls = *kivpayg_efi_private_get_real_syscalls ();
          calls.read = failing_read;
          kivpayg_efi_private_set_syscalls (&calls);
        }
    }

  if (emmc != EMMC_NONE)
    {
      g_autofree guint8 *content = static_cast<guint8 *> (g_malloc0 (PARTITION_SIZE));
      if (emmc == EMMC_STORED)
        {
          g_autoptr(KpnNvmAngaza) probe = kpn_nvm_angaza_new (NULL);
          g_autoptr(GBytes) sig = kpn_nvm_get_magic_signature (KPN_NVM (probe));
          memcpy (content + AREA_START, g_bytes_get_data (sig, NULL), g_bytes_get_size (sig));
          auto image = store_image ();
          memcpy (content + AREA_START + g_bytes_get_size (sig), image.data (), image.size ());
        }
      else if (emmc == EMMC_FOREIGN)
        content[AREA_START + 37] = 0xaa;
      g_autofree char *part = path_in (f->dev, "mmcblk0boot0");
      write_bytes (part, content, PARTITION_SIZE);
    }
  kpg_path_set_for_testing (KPG_PATH_KIND_DEV, f->dev);

  if (file == FILE_DIR_IS_A_FILE)
    {
      const guint8 junk[1] = { 'x' };
      write_bytes (f->store_dir, junk, 1);
    }
  else
    g_assert_cmpint (g_mkdir (f->store_dir, 0700), ==, 0);
  f->store = path_in (f->store_dir, "angaza");
  if (file == FILE_STORED)
    {
      auto image = store_image ();
      write_bytes (f->store, image.data (), image.size ());
    }
  g_setenv ("KPN_NVM_BACKEND_FILE_PATH", f->store, TRUE);

  f->nvm = kpn_nvm_angaza_new (NULL);
}

static void
fixture_teardown (Fixture *f)
{
  g_clear_object (&f->nvm);
  kivpayg_efi_private_reset ();
  kpg_path_reset_for_testing ();
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_autofree char *cmd = g_strdup_printf ("rm -rf '%s'", f->dir);
  g_assert_cmpint (system (cmd), ==, 0);
  g_free (f->dir);
  g_free (f->efivars);
  g_free (f->dev);
  g_free (f->store_dir);
  g_free (f->store);
  g_free (f->sys_block);
}

struct ResolveCase
{
  const char *name;
  EfiKind efi;
  EmmcKind emmc;
  FileKind file;
  GType (*chosen) (void); /* NULL: resolution fails */
  gboolean present;
  const char *debug[3];   /* debug lines expected in this order, glob patterns */
  GQuark (*error_domain) (void);
  int error_code;
};

static GQuark
io_error (void)
{
  return G_IO_ERROR;
}

static const ResolveCase resolve_cases[] = {
  { "efi-empty-wins", EFI_EMPTY, EMMC_STORED, FILE_STORED, kpn_nvm_backend_efi_get_type, FALSE,
    { "The KpnNvmBackendEfi Is Not Present: No EFI variable storage present" }, NULL, 0 },
  { "efi-stored", EFI_STORED, EMMC_NONE, FILE_MISSING, kpn_nvm_backend_efi_get_type, TRUE,
    { "The KpnNvmBackendEfi Is Present" }, NULL, 0 },
  { "emmc-stored", EFI_NONE, EMMC_STORED, FILE_STORED, kpn_nvm_backend_emmc_get_type, TRUE,
    { "The KpnNvmBackendEmmc Is Present" }, NULL, 0 },
  /* EFI variables that cannot be read at all: no EFI backend, and the next
   * kind is tried. */
  { "efi-unreadable-file-stored", EFI_BROKEN, EMMC_NONE, FILE_STORED, kpn_nvm_backend_file_get_type, TRUE,
    { "KpnNvmBackendEmmc not supported: No devices matching /dev/mmcblk*boot0 found",
      "The KpnNvmBackendFile Is Present" }, NULL, 0 },
  { "emmc-zero-file-missing", EFI_NONE, EMMC_ZERO, FILE_MISSING, kpn_nvm_backend_emmc_get_type, FALSE,
    { "The KpnNvmBackendEmmc Is Not Present: Signature not found in eMMC boot partition",
      "The KpnNvmBackendFile Is Not Present: No file exists at path *",
      "No NVM Backend is present; best supported is KpnNvmBackendEmmc" }, NULL, 0 },
  /* A stored file wins over an empty eMMC. */
  { "emmc-zero-file-stored", EFI_NONE, EMMC_ZERO, FILE_STORED, kpn_nvm_backend_file_get_type, TRUE,
    { "The KpnNvmBackendEmmc Is Not Present: *", "The KpnNvmBackendFile Is Present" }, NULL, 0 },
  /* ... and over an eMMC holding foreign data. */
  { "emmc-foreign-file-stored", EFI_NONE, EMMC_FOREIGN, FILE_STORED, kpn_nvm_backend_file_get_type, TRUE,
    { "The KpnNvmBackendFile Is Present" }, NULL, 0 },
  /* An eMMC that cannot be read is never replaced by an empty file store. */
  { "emmc-foreign-file-missing", EFI_NONE, EMMC_FOREIGN, FILE_MISSING, NULL, FALSE,
    { "The KpnNvmBackendFile Is Not Present: *",
      "KpnNvmBackendEmmc failed ungracefully: Found non-zero data at byte 37 of data area; refusing to risk overwriting it" },
    io_error, G_IO_ERROR_INVALID_DATA },
  { "nothing-file-missing", EFI_NONE, EMMC_NONE, FILE_MISSING, kpn_nvm_backend_file_get_type, FALSE,
    { "KpnNvmBackendEmmc not supported: *", "The KpnNvmBackendFile Is Not Present: *",
      "No NVM Backend is present; best supported is KpnNvmBackendFile" }, NULL, 0 },
  { "nothing-no-directory", EFI_NONE, EMMC_NONE, FILE_DIR_IS_A_FILE, NULL, FALSE,
    { "KpnNvmBackendEmmc not supported: *" }, io_error, G_IO_ERROR_NOT_DIRECTORY },
};

/* The names and contents of the files in @dir, one line each. */
static char *
snapshot_dir (const char *dir)
{
  g_autoptr(GDir) d = g_dir_open (dir, 0, NULL);
  g_autoptr(GPtrArray) lines = g_ptr_array_new_with_free_func (g_free);
  g_assert_nonnull (d);
  for (const char *name = g_dir_read_name (d); name != NULL; name = g_dir_read_name (d))
    {
      g_autofree char *path = path_in (dir, name);
      g_autofree char *contents = NULL;
      gsize len = 0;
      g_assert_true (g_file_get_contents (path, &contents, &len, NULL));
      g_autofree char *hex = g_base64_encode ((const guchar *) contents, len);
      g_ptr_array_add (lines, g_strdup_printf ("%s %s", name, hex));
    }
  g_ptr_array_sort (lines, [] (gconstpointer a, gconstpointer b) {
    return strcmp (*static_cast<char *const *> (a), *static_cast<char *const *> (b));
  });
  g_ptr_array_add (lines, NULL);
  return g_strjoinv ("\n", reinterpret_cast<char **> (lines->pdata));
}

static void
test_resolve (gconstpointer data)
{
  const ResolveCase *c = static_cast<const ResolveCase *> (data);
  Fixture f;
  fixture_setup (&f, c->efi, c->emmc, c->file);
  g_autofree char *efivars_before = snapshot_dir (f.efivars);
  g_autofree char *store_dir_before = c->file != FILE_DIR_IS_A_FILE ? snapshot_dir (f.store_dir) : NULL;

  for (const char *line : c->debug)
    if (line != NULL)
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, line);

  g_autoptr(GError) error = NULL;
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_auto_resolve_backend (KPN_NVM (f.nvm), NULL, &error);
  g_test_assert_expected_messages ();

  g_autoptr(KpnNvmBackend) bound = NULL;
  g_object_get (f.nvm, "backend", &bound, NULL);
  if (c->chosen == NULL)
    {
      g_assert_null (backend);
      g_assert_error (error, c->error_domain (), c->error_code);
      g_assert_null (bound);
      /* A failed resolution changes nothing anywhere. */
      g_autofree char *efivars_after = snapshot_dir (f.efivars);
      g_assert_cmpstr (efivars_after, ==, efivars_before);
      if (store_dir_before != NULL)
        {
          g_autofree char *store_dir_after = snapshot_dir (f.store_dir);
          g_assert_cmpstr (store_dir_after, ==, store_dir_before);
        }
    }
  else
    {
      g_assert_no_error (error);
      g_assert_nonnull (backend);
      g_assert_true (G_TYPE_CHECK_INSTANCE_TYPE (backend, c->chosen ()));
      g_assert_true (bound == backend);
      g_assert_cmpint (kpn_nvm_is_present (KPN_NVM (f.nvm)), ==, c->present);
    }
  fixture_teardown (&f);
}

/* A store in EFI variables that cannot be read is held like an eMMC that
 * cannot: resolution fails and tries nothing else, whatever else holds a
 * store, and changes nothing. */
static void
test_resolve_efi_unreadable (void)
{
  struct Case
  {
    EfiKind efi;
    const char *cause;
    int code;
  };
  static const Case cases[] = {
    { EFI_DAMAGED, "Variable data was 5 bytes; expected 8 bytes", G_IO_ERROR_FAILED },
    { EFI_FAULT, "while pruning: Data store fault", G_IO_ERROR_INVALID_DATA },
  };

  for (const Case &c : cases)
    {
      Fixture f;
      fixture_setup (&f, c.efi, EMMC_STORED, FILE_STORED);
      g_autofree char *efivars_before = snapshot_dir (f.efivars);
      g_autofree char *store_dir_before = snapshot_dir (f.store_dir);

      if (c.efi == EFI_FAULT)
        g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Data store fault");
      g_autofree char *line = g_strdup_printf ("KpnNvmBackendEfi failed ungracefully: %s", c.cause);
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, line);
      g_autoptr(GError) error = NULL;
      g_autoptr(KpnNvmBackend) backend = kpn_nvm_auto_resolve_backend (KPN_NVM (f.nvm), NULL, &error);
      g_test_assert_expected_messages ();

      g_assert_null (backend);
      g_assert_error (error, G_IO_ERROR, c.code);
      g_autofree char *message =
          g_strdup_printf ("The UEFI variable store cannot be read and is left as it is: %s", c.cause);
      g_assert_cmpstr (error->message, ==, message);
      g_autoptr(KpnNvmBackend) bound = NULL;
      g_object_get (f.nvm, "backend", &bound, NULL);
      g_assert_null (bound);
      g_autofree char *efivars_after = snapshot_dir (f.efivars);
      g_assert_cmpstr (efivars_after, ==, efivars_before);
      g_autofree char *store_dir_after = snapshot_dir (f.store_dir);
      g_assert_cmpstr (store_dir_after, ==, store_dir_before);
      fixture_teardown (&f);
    }
}

static void
test_resolve_guards (void)
{
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_auto_resolve_backend: assertion 'KPN_IS_NVM (self)' failed");
  g_assert_null (kpn_nvm_auto_resolve_backend (NULL, NULL, NULL));
  g_test_assert_expected_messages ();
}

/* ---- the run's storage set-up ---- */

static void
test_setup_efi (void)
{
  Fixture f;
  fixture_setup (&f, EFI_NONE, EMMC_STORED, FILE_STORED);
  /* EFI variables without a marker: the set-up writes it first, so the EFI
   * backend is chosen whatever else holds a store. */
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, f.efivars);
  g_assert_true (kivpayg_efi_init (0, NULL));

  KpnNvmAngaza *nvm = NULL;
  KpnNvmBackend *backend = NULL;
  g_autoptr(GError) error = NULL;
  g_assert_true (kpa_storage_setup_auto (NULL, FALSE, &nvm, &backend, &error));
  g_assert_no_error (error);
  g_assert_true (KPN_IS_NVM_BACKEND_EFI (backend));

  int size = 0;
  g_autofree guint8 *marker = static_cast<guint8 *> (kivpayg_efi_var_read ("efi_storage", 4, &size, &error));
  g_assert_no_error (error);
  static constexpr guint8 efi_marker[] = { 2, 0, 0, 0 };
  g_assert_cmpmem (marker, size, efi_marker, 4);

  g_object_unref (backend);
  g_object_unref (nvm);
  fixture_teardown (&f);
}

/* A store in EFI variables that cannot be read stops the set-up, and the
 * set-up leaves every variable as it found it, its data store marker too. */
static void
test_setup_efi_unreadable (void)
{
  Fixture f;
  fixture_setup (&f, EFI_DAMAGED, EMMC_NONE, FILE_MISSING);
  g_autofree char *before = snapshot_dir (f.efivars);

  KpnNvmAngaza *nvm = NULL;
  KpnNvmBackend *backend = NULL;
  g_autoptr(GError) error = NULL;
  g_assert_false (kpa_storage_setup_auto (NULL, TRUE, &nvm, &backend, &error));
  g_assert_null (backend);
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==,
                   "The UEFI variable store cannot be read and is left as it is: "
                   "Variable data was 5 bytes; expected 8 bytes");
  g_autofree char *after = snapshot_dir (f.efivars);
  g_assert_cmpstr (after, ==, before);

  g_clear_object (&nvm);
  fixture_teardown (&f);
}

struct SetupCase
{
  const char *name;
  EmmcKind emmc;
  FileKind file;
  gboolean legacy;
  GType (*chosen) (void); /* NULL: the set-up fails */
  const char *message;    /* the failure's message, a glob pattern */
  gboolean marker_left;
};

static const SetupCase setup_cases[] = {
  { "file-legacy", EMMC_NONE, FILE_MISSING, TRUE, kpn_nvm_backend_file_get_type, NULL, TRUE },
  { "file-refused", EMMC_NONE, FILE_MISSING, FALSE, NULL,
    "Provisioning Phase 4 PAYG with a file backend is not allowed; see docs/storage.md*", TRUE },
  { "emmc", EMMC_ZERO, FILE_MISSING, FALSE, kpn_nvm_backend_emmc_get_type, NULL, TRUE },
  /* A failed resolution leaves no marker behind. */
  { "resolution-fails", EMMC_FOREIGN, FILE_MISSING, TRUE, NULL, "Found non-zero data at byte 37*", FALSE },
};

/* The EFI backend cannot be made (its marker cannot be read back), so the
 * set-up goes on to the eMMC and the file. */
static void
test_setup (gconstpointer data)
{
  const SetupCase *c = static_cast<const SetupCase *> (data);
  Fixture f;
  fixture_setup (&f, EFI_BROKEN, c->emmc, c->file);
  g_autofree char *marker_path = NULL;
  {
    g_autofree char *full = kivpayg_efi_full_name ("efi_storage");
    marker_path = path_in (f.efivars, full);
    g_unlink (marker_path);
  }

  /* A fake /sys/block: two devices, one reached through a link as in sysfs. */
  const char *force_ro[] = { "devices/mmcblk0/mmcblk0boot0/force_ro", "devices/mmcblk0/mmcblk0boot1/force_ro",
                             "devices/sda/force_ro", NULL };
  g_autofree char *devices = path_in (f.dir, "devices");
  for (const char *const *p = force_ro; *p != NULL; p++)
    {
      g_autofree char *path = path_in (f.dir, *p);
      g_autofree char *parent = g_path_get_dirname (path);
      g_assert_cmpint (g_mkdir_with_parents (parent, 0700), ==, 0);
      write_bytes (path, (const guint8 *) "1\n", 2);
    }
  g_assert_cmpint (g_mkdir (f.sys_block, 0700), ==, 0);
  {
    g_autofree char *link = path_in (f.sys_block, "mmcblk0");
    g_autofree char *target = path_in (devices, "mmcblk0");
    g_assert_cmpint (symlink (target, link), ==, 0);
    g_autofree char *link2 = path_in (f.sys_block, "sda");
    g_autofree char *target2 = path_in (devices, "sda");
    g_assert_cmpint (symlink (target2, link2), ==, 0);
  }
  kpg_path_set_for_testing (KPG_PATH_KIND_SYS_BLOCK, f.sys_block);

  KpnNvmAngaza *nvm = NULL;
  KpnNvmBackend *backend = NULL;
  g_autoptr(GError) error = NULL;
  gboolean ok = kpa_storage_setup_auto (NULL, c->legacy, &nvm, &backend, &error);
  g_assert_true (KPN_IS_NVM_ANGAZA (nvm));
  if (c->chosen != NULL)
    {
      g_assert_no_error (error);
      g_assert_true (ok);
      g_assert_true (G_TYPE_CHECK_INSTANCE_TYPE (backend, c->chosen ()));
    }
  else
    {
      g_assert_false (ok);
      g_assert_null (backend);
      g_assert_nonnull (error);
      if (!g_pattern_match_simple (c->message, error->message))
        g_error ("'%s' does not match '%s'", error->message, c->message);
    }
  g_assert_cmpint (g_file_test (marker_path, G_FILE_TEST_EXISTS), ==, c->marker_left);

  /* The write protection is lifted only for the eMMC, on every device. */
  gboolean emmc_chosen = c->chosen == kpn_nvm_backend_emmc_get_type;
  for (const char *const *p = force_ro; *p != NULL; p++)
    {
      g_autofree char *path = path_in (f.dir, *p);
      g_autofree char *content = NULL;
      g_assert_true (g_file_get_contents (path, &content, NULL, NULL));
      /* One byte is written over the switch, as sysfs takes it. */
      g_assert_cmpint (content[0], ==, emmc_chosen ? '0' : '1');
    }

  g_clear_object (&backend);
  g_clear_object (&nvm);
  fixture_teardown (&f);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_setenv ("G_MESSAGES_DEBUG", "", TRUE);

  for (const ResolveCase &c : resolve_cases)
    {
      g_autofree char *path = g_strdup_printf ("/nvm/auto-resolve/%s", c.name);
      g_test_add_data_func (path, &c, test_resolve);
    }
  g_test_add_func ("/nvm/auto-resolve/efi-unreadable", test_resolve_efi_unreadable);
  g_test_add_func ("/nvm/auto-resolve/guards", test_resolve_guards);
  g_test_add_func ("/provision/storage-setup/efi", test_setup_efi);
  g_test_add_func ("/provision/storage-setup/efi-unreadable", test_setup_efi_unreadable);
  for (const SetupCase &c : setup_cases)
    {
      g_autofree char *path = g_strdup_printf ("/provision/storage-setup/%s", c.name);
      g_test_add_data_func (path, &c, test_setup);
    }
  return g_test_run ();
}
