/* The EFI variable library on a temporary efivars tree and on the in-memory
 * store. */
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "efi-private.h"
#include "efi.h"
#include "paths-private.h"

// A full variable name is KIVPAYG_, the short name, a dash and the vendor GUID. STORAGE_FULL is
// the full name of efi_storage, and OTHER_GUID is a second GUID for the listing test.
#define GUID KIVPAYG_EFI_VENDOR_GUID
#define STORAGE_FULL "KIVPAYG_efi_storage-" GUID
#define OTHER_GUID "12345678-9abc-def0-1234-56789abcdef0"

// Per-test temporary directory. The setup redirects the efivars path to it, so the library reads
// and writes ordinary files there.
typedef struct
{
  char *dir;
} Fixture;

static char *
var_path (Fixture *fx, const char *fullname)
{
  return g_build_filename (fx->dir, fullname, NULL);
}

// Writes raw bytes, the 4-byte attribute word included, as a variable file in the fixture tree
// without going through the library.
static void
put_file (Fixture *fx, const char *fullname, const void *bytes, gsize len)
{
  g_autofree char *path = var_path (fx, fullname);
  g_autoptr(GError) error = NULL;

  g_file_set_contents (path, (const char *) bytes, (gssize) len, &error);
  g_assert_no_error (error);
}

// Reads a variable file back whole, attributes included. The returned GBytes takes ownership of
// the contents.
static GBytes *
get_file (Fixture *fx, const char *fullname)
{
  g_autofree char *path = var_path (fx, fullname);
  g_autoptr(GError) error = NULL;
  char *contents = NULL;
  gsize len = 0;

  g_file_get_contents (path, &contents, &len, &error);
  g_assert_no_error (error);
  return g_bytes_new_take (contents, len);
}

static gboolean
file_exists (Fixture *fx, const char *fullname)
{
  g_autofree char *path = var_path (fx, fullname);
  return g_file_test (path, G_FILE_TEST_EXISTS);
}

/* Sets or clears FS_IMMUTABLE_FL; returns 0 or the errno of the failure. */
static int
set_immutable (const char *path, gboolean on)
{
  int fd = open (path, O_RDONLY | O_CLOEXEC);
  int flags = 0;
  int errsv = 0;

  // If the open fails no descriptor exists, so errno is returned without a close.
  if (fd < 0)
    return errno;
  if (ioctl (fd, FS_IOC_GETFLAGS, &flags) < 0)
    errsv = errno;
  else
    {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (ioctl (fd, FS_IOC_SETFLAGS, &flags) < 0)
        errsv = errno;
    }
  // After a successful open the descriptor is closed on every path. errsv was saved first, so
  // close cannot replace the errno being reported.
  close (fd);
  return errsv;
}

// Asserts instead of reporting errors, because it is only called on a file whose flag
// set_immutable has already changed.
static gboolean
is_immutable (const char *path)
{
  int fd = open (path, O_RDONLY | O_CLOEXEC);
  int flags = 0;

  g_assert_cmpint (fd, >=, 0);
  g_assert_cmpint (ioctl (fd, FS_IOC_GETFLAGS, &flags), ==, 0);
  close (fd);
  return (flags & FS_IMMUTABLE_FL) != 0;
}

// Resets the library's private state first, so no store from an earlier test is active, then
// points the efivars path at a new temporary directory.
static void
fixture_set_up (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;

  kivpayg_efi_private_reset ();
  fx->dir = g_dir_make_tmp ("efivars-XXXXXX", &error);
  g_assert_no_error (error);
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, fx->dir);
}

static void
fixture_tear_down (Fixture *fx, gconstpointer)
{
  // Resets first so that no store is left active on a directory about to be removed.
  kivpayg_efi_private_reset ();

  g_autoptr(GDir) dir = g_dir_open (fx->dir, 0, NULL);
  const char *entry;
  // dir is NULL if the directory cannot be opened; the loop is then skipped and only the rmdir is
  // tried.
  while (dir != NULL && (entry = g_dir_read_name (dir)) != NULL)
    {
      g_autofree char *path = g_build_filename (fx->dir, entry, NULL);
      // The immutable flag is cleared before unlinking because an immutable file cannot be
      // removed. The result is ignored for files that never had the flag.
      set_immutable (path, FALSE);
      g_unlink (path);
    }
  g_rmdir (fx->dir);
  g_free (fx->dir);
}

/* Initialises on the fixture's tree (FALSE) or the in-memory store. */
static void
init_store (gboolean fake)
{
  g_autoptr(GError) error = NULL;

  // A store that fails to initialise fails the calling test at once.
  g_assert_true (kivpayg_efi_init (fake ? KIVPAYG_EFI_INIT_FAKE : 0, &error));
  g_assert_no_error (error);
}

// Checks the library's errno error form: the G_IO_ERROR domain, the code g_io_error_from_errno
// gives, and the message 'text: strerror'. For example, ENOENT with 'Failed to open efivars'
// expects G_IO_ERROR_NOT_FOUND and that text followed by ': ' and the ENOENT description.
static void
assert_errno_form (const GError *error, int errsv, const char *text)
{
  g_autofree char *want = g_strdup_printf ("%s: %s", text, g_strerror (errsv));

  g_assert_nonnull (error);
  g_assert_true (error->domain == G_IO_ERROR);
  g_assert_cmpint (error->code, ==, g_io_error_from_errno (errsv));
  g_assert_cmpstr (error->message, ==, want);
}

// Four-byte value that most tests write and read back.
static const guint8 value4[] = { 0x02, 0x00, 0x00, 0x00 };

/* ---- naming and initialisation ---- */

static void
test_full_name (void)
{
  // The full name is the prefix, the short name, a dash and the vendor GUID.
  g_autofree char *name = kivpayg_efi_full_name ("efi_storage");
  g_assert_cmpstr (name, ==, "KIVPAYG_efi_storage-3f6a1c2e-7b94-4d05-9e81-c2d4f5a60b17");
}

static void
test_init_fake_touches_nothing (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;

  // The efivars path now names a directory that does not exist, so before init both support and
  // fake state read FALSE.
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, "/nonexistent/efivars");
  g_assert_false (kivpayg_efi_var_supported ());
  g_assert_false (kivpayg_efi_is_fake ());
  init_store (TRUE);
  // Initialising the in-memory store makes no system call at all.
  g_assert_cmpuint (kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_ALL), ==, 0);
  g_assert_true (kivpayg_efi_var_supported ());
  g_assert_true (kivpayg_efi_is_fake ());

  /* A second call keeps the first store, whatever its flags. */
  g_assert_true (kivpayg_efi_init (0, &error));
  g_assert_no_error (error);
  // This write goes to the in-memory store kept from the first call, so no file appears in the
  // fixture tree, even after the clear.
  g_assert_true (kivpayg_efi_var_write ("efi_storage", value4, 4, &error));
  g_assert_no_error (error);
  g_assert_true (kivpayg_efi_clear ());
  g_assert_false (file_exists (fx, STORAGE_FULL));
}

static void
test_init_failures (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;

  /* No efivars directory: nothing is active and a later call tries again. */
  g_autofree char *missing = g_build_filename (fx->dir, "missing", NULL);
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, missing);
  // A failed init leaves no store active, so support reads FALSE and a later init tries again.
  g_assert_false (kivpayg_efi_init (0, &error));
  assert_errno_form (error, ENOENT, "Failed to open efivars");
  g_assert_false (kivpayg_efi_var_supported ());
  g_clear_error (&error);

  /* The second descriptor fails: the first one is closed again. */
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, fx->dir);
  // Fails the second openat with EMFILE. Init opens the efivars directory twice, and the first
  // descriptor must be closed when the second open fails.
  kivpayg_efi_private_inject_fault (KIVPAYG_EFI_SYSCALL_OPENAT, 2, EMFILE);
  guint closes = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_CLOSE);
  g_assert_false (kivpayg_efi_init (0, &error));
  assert_errno_form (error, EMFILE, "Failed to open efivars twice");
  // Exactly one extra close, for the first descriptor.
  g_assert_cmpuint (kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_CLOSE), ==, closes + 1);
  g_assert_false (kivpayg_efi_var_supported ());
  g_clear_error (&error);

  // With the real path back in place, the next init succeeds on the fixture tree.
  init_store (FALSE);
  g_assert_true (kivpayg_efi_var_supported ());
  g_assert_false (kivpayg_efi_is_fake ());
}

/* ---- efivarfs file format ---- */

typedef struct
{
  const KivpaygEfiSyscalls *real;
  GPtrArray *writes;    /* GBytes of every write() */
} WriteLog;

// Static, so that logging_write, which is stored as a plain function pointer, can reach the log.
static WriteLog write_log;

static ssize_t
logging_write (int fd, const void *buf, size_t count)
{
  g_ptr_array_add (write_log.writes, g_bytes_new (buf, count));
  return write_log.real->write (fd, buf, count);
}

static void
test_write_format (Fixture *fx, gconstpointer)
{
  static const guint8 expected[] = { 0x07, 0x00, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef, 0x01 };
  g_autoptr(GError) error = NULL;
  g_autoptr(GPtrArray) writes = g_ptr_array_new_with_free_func ((GDestroyNotify) g_bytes_unref);
  // Copies the real table and replaces only write, so the library's other system calls run
  // unchanged.
  KivpaygEfiSyscalls table = *kivpayg_efi_private_get_real_syscalls ();

  write_log.real = kivpayg_efi_private_get_real_syscalls ();
  write_log.writes = writes;
  table.write = logging_write;
  kivpayg_efi_private_set_syscalls (&table);
  init_store (FALSE);

  // Writes 5 value bytes. expected holds the 4-byte attribute word followed by those bytes, so
  // both the single write and the resulting file are 9 bytes.
  g_assert_true (kivpayg_efi_var_write ("fmt", expected + 4, 5, &error));
  g_assert_no_error (error);

  /* Attributes and value in one single write. */
  g_assert_cmpuint (writes->len, ==, 1);
  gsize len = 0;
  const void *data = g_bytes_get_data ((GBytes *) writes->pdata[0], &len);
  g_assert_cmpmem (data, len, expected, sizeof expected);

  g_autoptr(GBytes) file = get_file (fx, "KIVPAYG_fmt-" GUID);
  data = g_bytes_get_data (file, &len);
  g_assert_cmpmem (data, len, expected, sizeof expected);

  g_autofree char *path = var_path (fx, "KIVPAYG_fmt-" GUID);
  GStatBuf st;
  g_assert_cmpint (g_stat (path, &st), ==, 0);
  // Variable files are created with mode 0600.
  g_assert_cmpint (st.st_mode & 0777, ==, 0600);
}

static void
test_read_fixture (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;
  // Copies a stored file from the test data into the tree, so the reader is checked against bytes
  // that the library did not write itself.
  g_autofree char *src = g_test_build_filename (G_TEST_DIST, "data", "efi", STORAGE_FULL, NULL);
  g_autofree char *contents = NULL;
  gsize len = 0;
  // Starts at -2 so the test can see that the read assigned the size.
  int size = -2;

  g_file_get_contents (src, &contents, &len, &error);
  g_assert_no_error (error);
  put_file (fx, STORAGE_FULL, contents, len);
  init_store (FALSE);

  g_autofree guint8 *data = (guint8 *) kivpayg_efi_var_read ("efi_storage", 4, &size, &error);
  g_assert_no_error (error);
  g_assert_cmpint (size, ==, 4);
  g_assert_cmpmem (data, size, value4, sizeof value4);
}

static void
test_round_trip_and_size (gconstpointer data)
{
  // Runs the same checks against efivarfs (FALSE) or the in-memory store (TRUE).
  gboolean fake = GPOINTER_TO_INT (data);
  g_autoptr(GError) error = NULL;
  int size = -2;

  init_store (fake);
  g_assert_true (kivpayg_efi_var_write ("efi_storage", value4, 4, &error));
  g_assert_no_error (error);
  g_assert_true (kivpayg_efi_var_exists ("efi_storage"));
  // Existence needs the exact name; a prefix of it does not match.
  g_assert_false (kivpayg_efi_var_exists ("efi_storag"));

  g_autofree guint8 *back = (guint8 *) kivpayg_efi_var_read ("efi_storage", 4, &size, &error);
  g_assert_no_error (error);
  g_assert_cmpmem (back, size, value4, sizeof value4);

  // The fullname form takes the name with prefix and GUID, and an expected size of -1 accepts any
  // length.
  g_autofree guint8 *any = (guint8 *) kivpayg_efi_var_read_fullname (STORAGE_FULL, -1, &size, &error);
  g_assert_no_error (error);
  g_assert_cmpmem (any, size, value4, sizeof value4);

  // A size mismatch fails with G_IO_ERROR_FAILED but still reports the actual size, 4, through the
  // output.
  g_assert_null (kivpayg_efi_var_read ("efi_storage", 5, &size, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==, "Variable data was 4 bytes; expected 5 bytes");
  g_assert_cmpint (size, ==, 4);

  /* Replacing before the pivot.  (Same length: efivarfs replaces the whole
   * variable on each write, which a plain directory does not imitate.) */
  static const guint8 other[] = { 0x09, 0x08, 0x07, 0x06 };
  g_clear_error (&error);
  g_assert_true (kivpayg_efi_var_write ("efi_storage", other, 4, &error));
  g_assert_no_error (error);
  g_autofree guint8 *replaced = (guint8 *) kivpayg_efi_var_read ("efi_storage", -1, &size, &error);
  g_assert_no_error (error);
  g_assert_cmpmem (replaced, size, other, sizeof other);

  // Resets here because the in-memory variant runs without a fixture teardown to do it.
  kivpayg_efi_private_reset ();
}

static void
test_round_trip_efivarfs (Fixture *, gconstpointer)
{
  test_round_trip_and_size (GINT_TO_POINTER (FALSE));
}

static void
test_round_trip_fake (void)
{
  test_round_trip_and_size (GINT_TO_POINTER (TRUE));
}

/* Read failures of one efivarfs file, from files and injected faults. */
static void
test_read_failures (Fixture *fx, gconstpointer)
{
  static const guint8 attrs_only[] = { 7, 0, 0, 0 };
  static const guint8 short_attrs[] = { 7, 0 };
  static const guint8 good[] = { 7, 0, 0, 0, 1, 2, 3, 4 };
  // One read failure: the file contents to place (NULL removes the file), an optional injected
  // fault, and the expected code, message and size output.
  struct Case
  {
    const guint8 *file;   /* NULL: no file */
    gsize file_len;
    guint fault_mask;
    guint fault_nth;
    int fault_errno;
    int code;             /* G_IO_ERROR code */
    const char *message;  /* %s: the full name; errno text appended when fault_errno */
    // Expected size output: 0 for the attributes-only file, -1 for every other case.
    int size;
  };
  // A file of exactly 4 attribute bytes reads as empty with size 0, while shorter files fail
  // before any size is known. The fault rows follow the read path in order: openat, the attribute
  // read, fstat, then the second read for the contents.
  static const Case cases[] = {
    { NULL, 0, 0, 0, 0, G_IO_ERROR_NOT_FOUND, "Failed to open %s", -1 },
    /* Created and never written: holds no value. */
    { attrs_only, sizeof attrs_only, 0, 0, 0, KIVPAYG_EFI_ERROR_EMPTY, "%s has length 4", 0 },
    { short_attrs, sizeof short_attrs, 0, 0, 0, KIVPAYG_EFI_ERROR_EMPTY,
      "Read only 2 bytes of 4-byte attributes for %s", -1 },
    { short_attrs, 0, 0, 0, 0, KIVPAYG_EFI_ERROR_EMPTY, "Read only 0 bytes of 4-byte attributes for %s", -1 },
    { good, sizeof good, KIVPAYG_EFI_SYSCALL_OPENAT, 1, EACCES, G_IO_ERROR_PERMISSION_DENIED,
      "Failed to open %s", -1 },
    { good, sizeof good, KIVPAYG_EFI_SYSCALL_READ, 1, EIO, G_IO_ERROR_FAILED,
      "Failed to read attributes from %s", -1 },
    { good, sizeof good, KIVPAYG_EFI_SYSCALL_FSTAT, 1, EIO, G_IO_ERROR_FAILED,
      "fstat() failed for %s", -1 },
    { good, sizeof good, KIVPAYG_EFI_SYSCALL_READ, 2, EIO, G_IO_ERROR_FAILED,
      "Failed to read contents of %s", -1 },
  };

  init_store (FALSE);
  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      int size = -2;

      if (c.file != NULL)
        put_file (fx, STORAGE_FULL, c.file, c.file_len);
      else
        {
          g_autofree char *path = var_path (fx, STORAGE_FULL);
          g_unlink (path);
        }
      // Rows without a fault pass a zero mask, count and errno.
      kivpayg_efi_private_inject_fault (c.fault_mask, c.fault_nth, c.fault_errno);
      guint opens = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_OPENAT);
      guint closes = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_CLOSE);

      g_assert_null (kivpayg_efi_var_read ("efi_storage", -1, &size, &error));
      g_autofree char *text = g_strdup_printf (c.message, STORAGE_FULL);
      // Faults and a missing file give the errno form, a missing file with ENOENT. The other rows
      // give a plain message with the case's code.
      if (c.fault_errno != 0 || c.file == NULL)
        assert_errno_form (error, c.fault_errno != 0 ? c.fault_errno : ENOENT, text);
      else
        {
          g_assert_error (error, G_IO_ERROR, c.code);
          g_assert_cmpstr (error->message, ==, text);
        }
      g_assert_cmpint (error->code, ==, c.code);
      g_assert_cmpint (size, ==, c.size);

      /* Every descriptor opened was closed. */
      guint opened = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_OPENAT) - opens;
      guint closed = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_CLOSE) - closes;
      // A missing file or a failed openat means no descriptor was opened, so nothing is closed.
      // Otherwise every open is matched by a close.
      g_assert_cmpuint (closed, ==, (c.file == NULL || c.fault_mask == KIVPAYG_EFI_SYSCALL_OPENAT) ? 0 : opened);
    }
}

/* Short transfers, from a system-call table that cuts them. */
static guint short_call;      /* which call of the kind to cut, counting from 1 */
// Reads seen through short_read, reset by the test before each run.
static guint short_seen;

// Takes two bytes off the chosen read, provided it returned more than one, to give a short
// transfer.
static ssize_t
short_read (int fd, void *buf, size_t count)
{
  ssize_t n = kivpayg_efi_private_get_real_syscalls ()->read (fd, buf, count);
  if (++short_seen == short_call && n > 1)
    n -= 2;
  return n;
}

// Every write passes five bytes fewer to the real write. For an 8-byte file (4 attribute bytes and
// 4 value bytes) that is 3 bytes.
static ssize_t
short_write (int fd, const void *buf, size_t count)
{
  return kivpayg_efi_private_get_real_syscalls ()->write (fd, buf, count - 5);
}

static void
test_short_transfers (Fixture *fx, gconstpointer)
{
  static const guint8 good[] = { 7, 0, 0, 0, 1, 2, 3, 4 };
  KivpaygEfiSyscalls table = *kivpayg_efi_private_get_real_syscalls ();
  g_autoptr(GError) error = NULL;
  int size = -2;

  table.read = short_read;
  table.write = short_write;
  kivpayg_efi_private_set_syscalls (&table);
  init_store (FALSE);
  put_file (fx, STORAGE_FULL, good, sizeof good);

  // Cuts the second read, the contents read: 4 value bytes become 2.
  short_call = 2;
  short_seen = 0;
  g_assert_null (kivpayg_efi_var_read ("efi_storage", -1, &size, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==, "Read 2 bytes, not 4, of " STORAGE_FULL);
  g_assert_cmpint (size, ==, -1);
  g_clear_error (&error);

  // The write reports how many bytes reached the file against the 8 it meant to write.
  g_assert_false (kivpayg_efi_var_write ("efi_storage", value4, 4, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==, "Wrote only 3 bytes of 8 to " STORAGE_FULL);
}

/* Failures of writes and deletions surface in the errno form with the code
 * their errno maps to. */
static void
test_write_delete_faults (Fixture *fx, gconstpointer)
{
  struct Case
  {
    gboolean do_delete;
    guint mask;
    guint nth;
    int errsv;
    int code;
    const char *message;
  };
  // Each case first writes the variable normally, then injects one fault into the next write or
  // delete.
  static const Case cases[] = {
    { FALSE, KIVPAYG_EFI_SYSCALL_WRITE, 1, ENOSPC, G_IO_ERROR_NO_SPACE, "Failed to write to " STORAGE_FULL },
    { FALSE, KIVPAYG_EFI_SYSCALL_WRITE, 1, EIO, G_IO_ERROR_FAILED, "Failed to write to " STORAGE_FULL },
    /* openat #1 is the immutable-flag clearing, whose failure is dropped. */
    { FALSE, KIVPAYG_EFI_SYSCALL_OPENAT, 1, EPERM, 0, NULL },
    { FALSE, KIVPAYG_EFI_SYSCALL_OPENAT, 2, EPERM, G_IO_ERROR_PERMISSION_DENIED, "Failed to open " STORAGE_FULL },
    { TRUE, KIVPAYG_EFI_SYSCALL_UNLINKAT, 1, EBUSY, G_IO_ERROR_BUSY, "Failed to delete " STORAGE_FULL },
    { TRUE, KIVPAYG_EFI_SYSCALL_UNLINKAT, 1, EPERM, G_IO_ERROR_PERMISSION_DENIED, "Failed to delete " STORAGE_FULL },
  };

  init_store (FALSE);
  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      gboolean ok;

      g_assert_true (kivpayg_efi_var_write ("efi_storage", value4, 4, &error));
      g_assert_no_error (error);
      kivpayg_efi_private_inject_fault (c.mask, c.nth, c.errsv);
      if (c.do_delete)
        ok = kivpayg_efi_var_delete ("efi_storage", &error);
      else
        ok = kivpayg_efi_var_write ("efi_storage", value4, 4, &error);

      // A NULL message marks a fault that the library ignores, so the write still succeeds.
      if (c.message == NULL)
        {
          g_assert_no_error (error);
          g_assert_true (ok);
          continue;
        }
      g_assert_false (ok);
      assert_errno_form (error, c.errsv, c.message);
      g_assert_cmpint (error->code, ==, c.code);
      // A failed write or delete leaves the existing file in place.
      g_assert_true (file_exists (fx, STORAGE_FULL));
    }
}

/* A process stopped by an injected fault ends at once with the documented
 * status, leaving the tree as it was right before the stopped call. */
static void
test_fault_stop (Fixture *fx, gconstpointer)
{
  int pipefd[2];
  int status = 0;

  init_store (FALSE);
  g_assert_true (kivpayg_efi_var_write ("a", value4, 4, NULL));
  // The child's stderr goes into this pipe so the parent can read the stop message.
  g_assert_cmpint (pipe (pipefd), ==, 0);

  pid_t pid = fork ();
  g_assert_cmpint (pid, >=, 0);
  if (pid == 0)
    {
      dup2 (pipefd[1], STDERR_FILENO);
      // Writes and unlinkats are counted together. The write of b is call 1 and goes through; the
      // unlinkat of a is call 2, where the process stops with the fault-stop status.
      kivpayg_efi_private_inject_fault (KIVPAYG_EFI_SYSCALL_WRITE | KIVPAYG_EFI_SYSCALL_UNLINKAT, 2, 0);
      kivpayg_efi_var_write ("b", value4, 4, NULL);   /* write #1: made */
      kivpayg_efi_var_delete ("a", NULL);             /* unlinkat #2: stopped */
      // Reached only if no stop happened; exit status 0 would then fail the status check below.
      _exit (0);
    }
  // Closing the parent's copy of the write end lets read see end-of-file once the child exits.
  close (pipefd[1]);
  char buf[128] = { 0 };
  gsize got = 0;
  ssize_t n;
  // Reads until end-of-file or a full buffer, keeping one byte for the terminating zero.
  while (got < sizeof buf - 1 && (n = read (pipefd[0], buf + got, sizeof buf - 1 - got)) > 0)
    got += (gsize) n;
  close (pipefd[0]);
  g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);

  g_assert_true (WIFEXITED (status));
  g_assert_cmpint (WEXITSTATUS (status), ==, KIVPAYG_EFI_FAULT_STOP_STATUS);
  g_assert_cmpstr (buf, ==, "kivpayg-efi: stopped before unlinkat #2\n");
  // Both files exist, because b was written before the stop and a was never deleted.
  g_assert_true (file_exists (fx, "KIVPAYG_a-" GUID));
  g_assert_true (file_exists (fx, "KIVPAYG_b-" GUID));
}

static void
test_immutable_cleared (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;
  g_autofree char *path = var_path (fx, STORAGE_FULL);
  static const guint8 other[] = { 5, 6, 7, 8 };
  int size = -2;

  init_store (FALSE);
  g_assert_true (kivpayg_efi_var_write ("efi_storage", value4, 4, &error));
  g_assert_no_error (error);

  // When the file system refuses the flag, the test is skipped rather than failed.
  int errsv = set_immutable (path, TRUE);
  if (errsv != 0)
    {
      g_autofree char *why = g_strdup_printf ("the temporary directory's file system refuses "
                                              "FS_IMMUTABLE_FL: %s", g_strerror (errsv));
      g_test_skip (why);
      return;
    }

  // overwrite clears the immutable flag before writing, so the write succeeds and the flag is gone
  // afterwards.
  g_assert_true (kivpayg_efi_var_overwrite ("efi_storage", other, 4, &error));
  g_assert_no_error (error);
  g_autofree guint8 *back = (guint8 *) kivpayg_efi_var_read ("efi_storage", 4, &size, &error);
  g_assert_no_error (error);
  g_assert_cmpmem (back, size, other, sizeof other);
  g_assert_false (is_immutable (path));

  g_assert_cmpint (set_immutable (path, TRUE), ==, 0);
  // Deletion likewise clears the flag first, so an immutable variable can still be removed.
  g_assert_true (kivpayg_efi_var_delete ("efi_storage", &error));
  g_assert_no_error (error);
  g_assert_false (file_exists (fx, STORAGE_FULL));

  /* A missing variable: the flag cannot be cleared (a warning), and the
   * deletion fails on its own. */
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
                         "Failed to remove immutable flag on " STORAGE_FULL ": openat("
                         STORAGE_FULL ") failed: *");
  g_assert_false (kivpayg_efi_var_delete ("efi_storage", &error));
  g_test_assert_expected_messages ();
  assert_errno_form (error, ENOENT, "Failed to delete " STORAGE_FULL);
}

// Runs the pivot rules on either store. Once kivpayg_efi_root_pivot has been called, reads and
// overwrites are refused, but new names can be written and existence checks, listing and deletion
// keep working. The store stays in this state until the reset at the end.
static void
check_pivot (gboolean fake)
{
  static const guint8 other[] = { 5, 6, 7, 8 };
  g_autoptr(GError) error = NULL;
  int size = -2;

  init_store (fake);
  g_assert_true (kivpayg_efi_var_write ("efi_storage", value4, 4, &error));
  g_assert_true (kivpayg_efi_var_write ("key", value4, 4, &error));
  g_assert_no_error (error);

  kivpayg_efi_root_pivot ();

  /* Writing an existing variable: efivarfs can only create now. */
  if (fake)
    {
      g_assert_true (kivpayg_efi_var_write ("efi_storage", other, 4, &error));
      g_assert_no_error (error);
    }
  else
    {
      g_assert_false (kivpayg_efi_var_write ("efi_storage", other, 4, &error));
      assert_errno_form (error, EEXIST, "Failed to open " STORAGE_FULL);
      g_clear_error (&error);
    }
  g_assert_true (kivpayg_efi_var_write ("fresh", other, 4, &error));
  g_assert_no_error (error);

  // overwrite is refused outright after the pivot, with a message naming the short name.
  g_assert_false (kivpayg_efi_var_overwrite ("efi_storage", other, 4, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==, "Attempted to overwrite efi_storage after pivot");
  g_clear_error (&error);

  // Reads are refused too and report size -1. The boolean reader also returns FALSE.
  g_assert_null (kivpayg_efi_var_read ("efi_storage", 4, &size, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==, "Cannot read " STORAGE_FULL " after pivot");
  g_assert_cmpint (size, ==, -1);
  g_clear_error (&error);
  g_assert_false (kivpayg_efi_var_read_fullname_boolean (STORAGE_FULL, NULL));

  g_assert_true (kivpayg_efi_var_exists ("efi_storage"));
  kivpayg_efi_list_rewind ();
  g_assert_nonnull (kivpayg_efi_list_next ());
  g_assert_true (kivpayg_efi_var_delete ("key", &error));
  g_assert_no_error (error);
  g_assert_false (kivpayg_efi_var_exists ("key"));

  // A second pivot only logs a warning, and reads stay refused.
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Root pivot signalled twice.");
  kivpayg_efi_root_pivot ();
  g_test_assert_expected_messages ();
  g_assert_null (kivpayg_efi_var_read ("efi_storage", -1, &size, NULL));
  kivpayg_efi_private_reset ();
}

static void
test_pivot_efivarfs (Fixture *, gconstpointer)
{
  check_pivot (FALSE);
}

static void
test_pivot_fake (void)
{
  check_pivot (TRUE);
}

static void
test_list_efivarfs (Fixture *fx, gconstpointer)
{
  // Only names starting with exactly KIVPAYG_ and ending in a GUID are listed, whatever the GUID.
  // The global variables and the names with the wrong case, no underscore, or no GUID are skipped.
  static const char *const present[] = {
    "KIVPAYG_a-" GUID, "KIVPAYG_b-" OTHER_GUID, "KIVPAYG_efi_storage-" GUID,
    "SecureBoot-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID, "KIVPAYGa-" GUID, "kivpayg_c-" GUID,
    "KIVPAYG", "PK-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID,
  };
  g_autoptr(GHashTable) listed = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  const char *name;

  for (const char *p : present)
    put_file (fx, p, value4, sizeof value4);
  init_store (FALSE);

  kivpayg_efi_list_rewind ();
  while ((name = kivpayg_efi_list_next ()) != NULL)
    g_assert_true (g_hash_table_add (listed, g_strdup (name)));
  g_assert_cmpuint (g_hash_table_size (listed), ==, 3);
  g_assert_true (g_hash_table_contains (listed, "KIVPAYG_a-" GUID));
  g_assert_true (g_hash_table_contains (listed, "KIVPAYG_b-" OTHER_GUID));
  g_assert_true (g_hash_table_contains (listed, "KIVPAYG_efi_storage-" GUID));

  /* The end stays the end until a rewind. */
  g_assert_null (kivpayg_efi_list_next ());

  /* The same names at once, in the same order, and the position back at
   * the start. */
  g_auto(GStrv) names = kivpayg_efi_list_names ();
  g_assert_cmpuint (g_strv_length (names), ==, 3);
  kivpayg_efi_list_rewind ();
  for (char **n = names; *n != NULL; n++)
    g_assert_cmpstr (kivpayg_efi_list_next (), ==, *n);
  g_assert_null (kivpayg_efi_list_next ());
  // The result is unused; the call is made only for its effect on the position.
  g_auto(GStrv) again G_GNUC_UNUSED = kivpayg_efi_list_names ();
  g_assert_cmpstr (kivpayg_efi_list_next (), ==, names[0]);

  /* A test may have the directory listed back to front, from the next
   * rewind on; the reset puts the directory's own order back. */
  kivpayg_efi_private_set_list_reversed (TRUE);
  g_auto(GStrv) reversed = kivpayg_efi_list_names ();
  g_assert_cmpuint (g_strv_length (reversed), ==, 3);
  // The reversed listing mirrors the first one: reversed[0] is names[2] and reversed[2] is
  // names[0].
  for (guint i = 0; i < 3; i++)
    g_assert_cmpstr (reversed[i], ==, names[2 - i]);
  kivpayg_efi_private_set_list_reversed (FALSE);

  /* Deleting while listing, as the provisioning run does. */
  kivpayg_efi_list_rewind ();
  while ((name = kivpayg_efi_list_next ()) != NULL)
    {
      g_autoptr(GError) error = NULL;
      // Deletes each name as it is listed, so the loop removes every PAYG variable while
      // iterating.
      g_assert_true (kivpayg_efi_var_delete_fullname (name, &error));
      g_assert_no_error (error);
    }
  kivpayg_efi_list_rewind ();
  g_assert_null (kivpayg_efi_list_next ());
  // Names outside the listing survive the loop.
  g_assert_true (file_exists (fx, "SecureBoot-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID));
  g_assert_true (file_exists (fx, "KIVPAYGa-" GUID));
}

// A non-PAYG name is refused before any system call: the count over all syscalls is unchanged, and
// the file stays.
static void
check_refuse_non_payg (Fixture *fx, gboolean fake)
{
  g_autoptr(GError) error = NULL;
  const char *name = "SecureBoot-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID;

  init_store (fake);
  guint calls = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_ALL);
  g_assert_false (kivpayg_efi_var_delete_fullname (name, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==, "Refusing to delete non-PAYG variable " "SecureBoot-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID);
  g_assert_cmpuint (kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_ALL), ==, calls);
  // fx is NULL for the in-memory run, which has no tree to check.
  if (fx != NULL)
    g_assert_true (file_exists (fx, name));
  kivpayg_efi_private_reset ();
}

static void
test_refuse_non_payg_efivarfs (Fixture *fx, gconstpointer)
{
  put_file (fx, "SecureBoot-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID, value4, sizeof value4);
  check_refuse_non_payg (fx, FALSE);
}

static void
test_refuse_non_payg_fake (void)
{
  check_refuse_non_payg (NULL, TRUE);
}

static void
test_fake_store (void)
{
  g_autoptr(GError) error = NULL;
  int size = -2;

  kivpayg_efi_private_reset ();
  init_store (TRUE);

  // Fills every slot with a one-byte value, named v0, v1 and so on.
  for (int i = 0; i < KIVPAYG_EFI_FAKE_SLOTS; i++)
    {
      g_autofree char *name = g_strdup_printf ("v%d", i);
      guint8 byte = (guint8) i;
      g_assert_true (kivpayg_efi_var_write (name, &byte, 1, &error));
      g_assert_no_error (error);
    }
  // One name more than there are slots fails with G_IO_ERROR_NO_SPACE.
  g_assert_false (kivpayg_efi_var_write ("v200", value4, 4, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
  g_assert_cmpstr (error->message, ==, "Could not find storage for KIVPAYG_v200-" GUID);
  g_clear_error (&error);

  /* Replacing still works when full; a deletion frees a slot. */
  g_assert_true (kivpayg_efi_var_overwrite ("v199", value4, 4, &error));
  g_assert_no_error (error);
  g_assert_true (kivpayg_efi_var_delete ("v7", &error));
  g_assert_no_error (error);
  g_assert_true (kivpayg_efi_var_write ("v200", value4, 4, &error));
  g_assert_no_error (error);

  /* Slot order: v200 took v7's slot. */
  kivpayg_efi_list_rewind ();
  // The listing follows slot order, so the name written into v7's freed slot comes out at index 7.
  for (int i = 0; i < KIVPAYG_EFI_FAKE_SLOTS; i++)
    {
      g_autofree char *want = g_strdup_printf ("KIVPAYG_v%d-" GUID, i == 7 ? 200 : i);
      g_assert_cmpstr (kivpayg_efi_list_next (), ==, want);
    }
  g_assert_null (kivpayg_efi_list_next ());
  g_assert_null (kivpayg_efi_list_next ());

  /* All at once, in slot order, whatever is deleted afterwards. */
  {
    g_auto(GStrv) names = kivpayg_efi_list_names ();
    g_assert_cmpuint (g_strv_length (names), ==, KIVPAYG_EFI_FAKE_SLOTS);
    g_assert_cmpstr (names[7], ==, "KIVPAYG_v200-" GUID);
    // The array from list_names holds its own strings: deleting the variable leaves names[7] as it
    // was. v200 is then written again so the store is full once more.
    g_assert_true (kivpayg_efi_var_delete_fullname (names[7], NULL));
    g_assert_cmpstr (names[7], ==, "KIVPAYG_v200-" GUID);
    g_assert_true (kivpayg_efi_var_write ("v200", value4, 4, NULL));
  }

  /* The listed name survives the deletion of its variable. */
  kivpayg_efi_list_rewind ();
  const char *first = kivpayg_efi_list_next ();
  g_assert_true (kivpayg_efi_var_delete_fullname (first, &error));
  g_assert_no_error (error);
  g_assert_cmpstr (first, ==, "KIVPAYG_v0-" GUID);

  // Deleting a missing variable gives G_IO_ERROR_NOT_FOUND with one message, while reading it
  // gives KIVPAYG_EFI_ERROR_NOT_FOUND, another message and size -1.
  g_assert_false (kivpayg_efi_var_delete ("v0", &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
  g_assert_cmpstr (error->message, ==, "Variable KIVPAYG_v0-" GUID " not found");
  g_clear_error (&error);
  g_assert_null (kivpayg_efi_var_read ("v0", -1, &size, &error));
  g_assert_error (error, G_IO_ERROR, KIVPAYG_EFI_ERROR_NOT_FOUND);
  g_assert_cmpstr (error->message, ==, "KIVPAYG_v0-" GUID " not found");
  g_assert_cmpint (size, ==, -1);
  g_clear_error (&error);

  /* An empty value is a variable created and never written. */
  g_assert_true (kivpayg_efi_var_write ("empty", NULL, 0, &error));
  // An empty variable reads as KIVPAYG_EFI_ERROR_EMPTY with size 0, even when 0 bytes were
  // expected.
  g_assert_null (kivpayg_efi_var_read ("empty", 0, &size, &error));
  g_assert_error (error, G_IO_ERROR, KIVPAYG_EFI_ERROR_EMPTY);
  g_assert_cmpstr (error->message, ==, "KIVPAYG_empty-" GUID " has length 0");
  g_assert_cmpint (size, ==, 0);
  g_clear_error (&error);
  g_assert_false (kivpayg_efi_var_read_fullname_boolean ("KIVPAYG_empty-" GUID, NULL));

  // clear succeeds on the in-memory store and leaves nothing to list or find.
  g_assert_true (kivpayg_efi_clear ());
  kivpayg_efi_list_rewind ();
  g_assert_null (kivpayg_efi_list_next ());
  g_assert_false (kivpayg_efi_var_exists ("v1"));
  kivpayg_efi_private_reset ();
}

/* A missing variable and one created but never written give one code each,
 * whichever store holds them. */
static void
test_shared_codes (Fixture *fx, gconstpointer data)
{
  gboolean fake = GPOINTER_TO_INT (data);
  g_autoptr(GError) error = NULL;
  int size = -2;

  init_store (fake);
  g_assert_null (kivpayg_efi_var_read ("missing", -1, &size, &error));
  g_assert_error (error, G_IO_ERROR, KIVPAYG_EFI_ERROR_NOT_FOUND);
  g_clear_error (&error);
  /* efivarfs warns first that it cannot clear the missing file's flag. */
  if (!fake)
    g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Failed to remove immutable flag on *");
  g_assert_false (kivpayg_efi_var_delete ("missing", &error));
  g_test_assert_expected_messages ();
  g_assert_error (error, G_IO_ERROR, KIVPAYG_EFI_ERROR_NOT_FOUND);
  g_clear_error (&error);

  /* efivarfs shows a variable created and never written as an empty file;
   * the in-memory store keeps a variable written with no data. */
  if (fake)
    g_assert_true (kivpayg_efi_var_write ("created", NULL, 0, NULL));
  else
    put_file (fx, "KIVPAYG_created-" GUID, value4, 0);
  g_assert_true (kivpayg_efi_var_exists ("created"));
  // An empty variable read with an expected size of 8 gives EMPTY rather than a size mismatch.
  g_assert_null (kivpayg_efi_var_read ("created", 8, &size, &error));
  g_assert_error (error, G_IO_ERROR, KIVPAYG_EFI_ERROR_EMPTY);
  kivpayg_efi_private_reset ();
}

static void
test_clear_efivarfs (Fixture *fx, gconstpointer)
{
  put_file (fx, STORAGE_FULL, value4, sizeof value4);
  init_store (FALSE);
  // On efivarfs, clear returns FALSE and removes nothing: the variable is still on disk and still
  // listed.
  g_assert_false (kivpayg_efi_clear ());
  g_assert_true (file_exists (fx, STORAGE_FULL));
  kivpayg_efi_list_rewind ();
  g_assert_cmpstr (kivpayg_efi_list_next (), ==, STORAGE_FULL);
}

/* ---- guards ---- */

static GError *preset_error;

// One guard check: whether an in-memory store is active, a call that breaks one precondition, and
// the critical that it must log.
typedef struct
{
  gboolean initialised;   /* call with an in-memory store active */
  void (*call) (void);
  const char *message;
} GuardCase;

// Lambdas without captures convert to plain function pointers for the call field. Rows with
// initialised FALSE reach the 'efi != NULL' guard, since no store is active.
static const GuardCase guard_cases[] = {
  { FALSE, [] { g_assert_false (kivpayg_efi_init (0, &preset_error)); },
    "kivpayg_efi_init: assertion 'error == NULL || *error == NULL' failed" },
  { FALSE, [] { int s; g_assert_null (kivpayg_efi_var_read ("x", -1, &s, NULL)); },
    "kivpayg_efi_var_read: assertion 'efi != NULL' failed" },
  { TRUE, [] { int s; g_assert_null (kivpayg_efi_var_read (NULL, -1, &s, NULL)); },
    "kivpayg_efi_var_read: assertion 'name != NULL' failed" },
  { TRUE, [] { int s; g_assert_null (kivpayg_efi_var_read ("x", -2, &s, NULL)); },
    "kivpayg_efi_var_read: assertion 'expected_size >= -1' failed" },
  { TRUE, [] { g_assert_null (kivpayg_efi_var_read ("x", -1, NULL, NULL)); },
    "kivpayg_efi_var_read: assertion 'size != NULL' failed" },
  { TRUE, [] { int s; g_assert_null (kivpayg_efi_var_read ("x", -1, &s, &preset_error)); },
    "kivpayg_efi_var_read: assertion 'error == NULL || *error == NULL' failed" },
  { FALSE, [] { int s; g_assert_null (kivpayg_efi_var_read_fullname ("x", -1, &s, NULL)); },
    "kivpayg_efi_var_read_fullname: assertion 'efi != NULL' failed" },
  { TRUE, [] { int s; g_assert_null (kivpayg_efi_var_read_fullname (NULL, -1, &s, NULL)); },
    "kivpayg_efi_var_read_fullname: assertion 'name != NULL' failed" },
  { TRUE, [] { int s; g_assert_null (kivpayg_efi_var_read_fullname ("x", -7, &s, NULL)); },
    "kivpayg_efi_var_read_fullname: assertion 'expected_size >= -1' failed" },
  { TRUE, [] { g_assert_null (kivpayg_efi_var_read_fullname ("x", 4, NULL, NULL)); },
    "kivpayg_efi_var_read_fullname: assertion 'size != NULL' failed" },
  { TRUE, [] { int s; g_assert_null (kivpayg_efi_var_read_fullname ("x", 4, &s, &preset_error)); },
    "kivpayg_efi_var_read_fullname: assertion 'error == NULL || *error == NULL' failed" },
  { FALSE, [] { g_assert_false (kivpayg_efi_var_read_fullname_boolean ("x", NULL)); },
    "kivpayg_efi_var_read_fullname_boolean: assertion 'efi != NULL' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_read_fullname_boolean (NULL, NULL)); },
    "kivpayg_efi_var_read_fullname_boolean: assertion 'name != NULL' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_read_fullname_boolean ("x", &preset_error)); },
    "kivpayg_efi_var_read_fullname_boolean: assertion 'error == NULL || *error == NULL' failed" },
  { FALSE, [] { g_assert_false (kivpayg_efi_var_write ("x", "a", 1, NULL)); },
    "kivpayg_efi_var_write: assertion 'efi != NULL' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_write ("x", "a", 1, &preset_error)); },
    "kivpayg_efi_var_write: assertion 'error == NULL || *error == NULL' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_write (NULL, "a", 1, NULL)); },
    "kivpayg_efi_var_write: assertion 'name != NULL' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_write ("x", "a", -1, NULL)); },
    "kivpayg_efi_var_write: assertion 'size >= 0' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_write ("x", NULL, 1, NULL)); },
    "kivpayg_efi_var_write: assertion 'data != NULL || size == 0' failed" },
  { FALSE, [] { g_assert_false (kivpayg_efi_var_overwrite ("x", "a", 1, NULL)); },
    "kivpayg_efi_var_overwrite: assertion 'efi != NULL' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_overwrite ("x", "a", 1, &preset_error)); },
    "kivpayg_efi_var_overwrite: assertion 'error == NULL || *error == NULL' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_overwrite (NULL, "a", 1, NULL)); },
    "kivpayg_efi_var_overwrite: assertion 'name != NULL' failed" },
  { FALSE, [] { g_assert_false (kivpayg_efi_var_delete ("x", NULL)); },
    "kivpayg_efi_var_delete: assertion 'efi != NULL' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_delete (NULL, NULL)); },
    "kivpayg_efi_var_delete: assertion 'name != NULL' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_delete ("x", &preset_error)); },
    "kivpayg_efi_var_delete: assertion 'error == NULL || *error == NULL' failed" },
  { FALSE, [] { g_assert_false (kivpayg_efi_var_delete_fullname ("KIVPAYG_x", NULL)); },
    "kivpayg_efi_var_delete_fullname: assertion 'efi != NULL' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_delete_fullname (NULL, NULL)); },
    "kivpayg_efi_var_delete_fullname: assertion 'name != NULL' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_delete_fullname ("KIVPAYG_x", &preset_error)); },
    "kivpayg_efi_var_delete_fullname: assertion 'error == NULL || *error == NULL' failed" },
  { FALSE, [] { g_assert_false (kivpayg_efi_var_exists ("x")); },
    "kivpayg_efi_var_exists: assertion 'efi != NULL' failed" },
  { TRUE, [] { g_assert_false (kivpayg_efi_var_exists (NULL)); },
    "kivpayg_efi_var_exists: assertion 'name != NULL' failed" },
  { FALSE, [] { kivpayg_efi_list_rewind (); },
    "kivpayg_efi_list_rewind: assertion 'efi != NULL' failed" },
  { FALSE, [] { g_assert_null (kivpayg_efi_list_next ()); },
    "kivpayg_efi_list_next: assertion 'efi != NULL' failed" },
  { FALSE, [] { g_assert_null (kivpayg_efi_list_names ()); },
    "kivpayg_efi_list_names: assertion 'efi != NULL' failed" },
  { FALSE, [] { g_assert_false (kivpayg_efi_clear ()); },
    "kivpayg_efi_clear: assertion 'efi != NULL' failed" },
  { FALSE, [] { g_assert_false (kivpayg_efi_secureboot_active ()); },
    "kivpayg_efi_secureboot_active: assertion 'efi != NULL' failed" },
  { FALSE, [] { g_assert_false (kivpayg_efi_setupmode_active ()); },
    "kivpayg_efi_setupmode_active: assertion 'efi != NULL' failed" },
  { FALSE, [] { g_assert_cmpint (kivpayg_efi_secureboot_setup_active (), ==, 0); },
    "kivpayg_efi_secureboot_setup_active: assertion 'efi != NULL' failed" },
  { FALSE, [] { g_assert_cmpint (kivpayg_efi_PK_size (), ==, 0); },
    "kivpayg_efi_PK_size: assertion 'efi != NULL' failed" },
};

static void
test_guards (void)
{
  for (const auto &c : guard_cases)
    {
      // Each case starts from a reset, so no earlier case can leave a store active.
      kivpayg_efi_private_reset ();
      if (c.initialised)
        init_store (TRUE);
      // Set again on each iteration, because the previous one cleared it.
      g_set_error_literal (&preset_error, G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");

      g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, c.message);
      c.call ();
      g_test_assert_expected_messages ();

      /* A guard sets no error and changes nothing. */
      g_assert_cmpstr (preset_error->message, ==, "earlier");
      g_clear_error (&preset_error);
      if (c.initialised)
        {
          kivpayg_efi_list_rewind ();
          // The guard wrote nothing, so the in-memory store still lists no names.
          g_assert_null (kivpayg_efi_list_next ());
        }
    }

  /* The two functions without guards. */
  kivpayg_efi_private_reset ();
  // Without a store, var_supported returns FALSE and root_pivot returns without any critical.
  g_assert_false (kivpayg_efi_var_supported ());
  kivpayg_efi_root_pivot ();
  kivpayg_efi_private_reset ();
}

/* ---- Secure Boot queries ---- */

#define SECUREBOOT_FULL "SecureBoot-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID
#define SETUPMODE_FULL "SetupMode-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID
#define SBSETUP_FULL "SecureBootSetup-7b59104a-c00d-4158-87ff-f04d6396a915"
#define PK_FULL "PK-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID

// Markers for value_len: no file, a file whose first openat fails, or the stored data file.
enum { NO_FILE = -1, UNREADABLE = -2, FIXTURE = -3 };

// Wraps the four queries in one int signature so the case table can hold any of them.
static int query_secureboot (void) { return kivpayg_efi_secureboot_active (); }
static int query_setupmode (void) { return kivpayg_efi_setupmode_active (); }
static int query_sbsetup (void) { return kivpayg_efi_secureboot_setup_active (); }
static int query_pk (void) { return kivpayg_efi_PK_size (); }

static void
test_secureboot_efivarfs (Fixture *fx, gconstpointer)
{
  struct Case
  {
    const char *fullname;
    int value_len;        /* bytes of value behind the attributes, or NO_FILE... */
    guint8 first;         /* first value byte */
    int (*query) (void);
    int expected;
  };
  // SecureBoot and SetupMode read TRUE for a first value byte of 1, and FALSE for 0, an empty
  // value or no file. SecureBootSetup gives 0 with no file, 1 for a value of 1, and 2 for a value
  // of 0 or an unreadable file. PK_size gives the value length, 0 when empty, and -1 with no file
  // or an unreadable one.
  static const Case cases[] = {
    { SECUREBOOT_FULL, 1, 0, query_secureboot, FALSE },
    { SECUREBOOT_FULL, 1, 1, query_secureboot, TRUE },
    { SECUREBOOT_FULL, FIXTURE, 0, query_secureboot, TRUE },
    { SECUREBOOT_FULL, 0, 0, query_secureboot, FALSE },
    { SECUREBOOT_FULL, NO_FILE, 0, query_secureboot, FALSE },
    { SETUPMODE_FULL, 1, 1, query_setupmode, TRUE },
    { SETUPMODE_FULL, 1, 0, query_setupmode, FALSE },
    { SETUPMODE_FULL, NO_FILE, 0, query_setupmode, FALSE },
    { SBSETUP_FULL, NO_FILE, 0, query_sbsetup, 0 },
    { SBSETUP_FULL, 1, 1, query_sbsetup, 1 },
    { SBSETUP_FULL, 1, 0, query_sbsetup, 2 },
    { SBSETUP_FULL, UNREADABLE, 1, query_sbsetup, 2 },
    { PK_FULL, NO_FILE, 0, query_pk, -1 },
    { PK_FULL, 0, 0, query_pk, 0 },
    { PK_FULL, 1000, 0x30, query_pk, 1000 },
    { PK_FULL, UNREADABLE, 1, query_pk, -1 },
  };

  init_store (FALSE);
  for (const auto &c : cases)
    {
      g_autofree char *path = var_path (fx, c.fullname);
      g_unlink (path);
      if (c.value_len == FIXTURE)
        {
          g_autofree char *src = g_test_build_filename (G_TEST_DIST, "data", "efi", c.fullname, NULL);
          g_autofree char *contents = NULL;
          gsize len = 0;
          g_assert_true (g_file_get_contents (src, &contents, &len, NULL));
          put_file (fx, c.fullname, contents, len);
        }
      else if (c.value_len != NO_FILE)
        {
          // Allocates at least one value byte so that file[4] stays in bounds when value_len is 0
          // or a negative marker.
          gsize len = 4 + (gsize) MAX (c.value_len, 1);
          g_autofree guint8 *file = (guint8 *) g_malloc0 (len);
          file[0] = 7;
          file[4] = c.first;
          // Writes 4 + value_len bytes, except for UNREADABLE, which writes the whole 5-byte
          // buffer.
          put_file (fx, c.fullname, file, c.value_len == UNREADABLE ? len : 4 + (gsize) c.value_len);
          // For UNREADABLE, the query's first openat fails with EACCES.
          if (c.value_len == UNREADABLE)
            kivpayg_efi_private_inject_fault (KIVPAYG_EFI_SYSCALL_OPENAT, 1, EACCES);
        }
      g_test_message ("%s with %d bytes", c.fullname, c.value_len);
      g_assert_cmpint (c.query (), ==, c.expected);
      g_unlink (path);
    }

  /* After the pivot only the platform key is still read. */
  static const guint8 one[] = { 7, 0, 0, 0, 1, 1 };
  put_file (fx, SECUREBOOT_FULL, one, sizeof one);
  put_file (fx, SETUPMODE_FULL, one, sizeof one);
  put_file (fx, SBSETUP_FULL, one, sizeof one);
  put_file (fx, PK_FULL, one, sizeof one);
  g_assert_true (kivpayg_efi_secureboot_active ());
  g_assert_cmpint (kivpayg_efi_secureboot_setup_active (), ==, 1);
  // After the pivot, SecureBoot and SetupMode read FALSE and SecureBootSetup 2, although their
  // files hold 1, while PK still reports its 2-byte value.
  kivpayg_efi_root_pivot ();
  g_assert_false (kivpayg_efi_secureboot_active ());
  g_assert_false (kivpayg_efi_setupmode_active ());
  g_assert_cmpint (kivpayg_efi_secureboot_setup_active (), ==, 2);
  g_assert_cmpint (kivpayg_efi_PK_size (), ==, 2);
}

static void
test_secureboot_fake (void)
{
  static const guint8 zero = 0;

  kivpayg_efi_private_reset ();
  init_store (TRUE);
  /* Even a stored "SecureBoot" of 0 does not make the in-memory store look
   * ready. */
  g_assert_true (kivpayg_efi_var_write ("x", &zero, 1, NULL));
  // The in-memory store reports Secure Boot on, Setup Mode off, SecureBootSetup 2 and no PK (-1),
  // all without a system call.
  g_assert_true (kivpayg_efi_secureboot_active ());
  g_assert_false (kivpayg_efi_setupmode_active ());
  g_assert_cmpint (kivpayg_efi_secureboot_setup_active (), ==, 2);
  g_assert_cmpint (kivpayg_efi_PK_size (), ==, -1);
  g_assert_cmpuint (kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_ALL), ==, 0);
  kivpayg_efi_private_reset ();
}

/* ---- the real peer: Debian's efivar reads the tree we write ---- */

static void
test_peer_efivar (Fixture *fx, gconstpointer)
{
  static const guint8 value[] = { 0x01, 0x02, 0x03, 0xfe };
  g_autofree char *efivar = g_find_program_in_path ("efivar");
  g_autoptr(GError) error = NULL;

  if (efivar == NULL)
    {
      g_test_skip ("efivar is not installed");
      return;
    }

  init_store (FALSE);
  g_assert_true (kivpayg_efi_var_write ("peer", value, sizeof value, &error));
  g_assert_no_error (error);

  // efivar is pointed at the fixture tree through EFIVARFS_PATH, given with a trailing slash.
  g_autofree char *root = g_strconcat (fx->dir, "/", NULL);
  g_auto(GStrv) envp = g_environ_setenv (g_get_environ (), "EFIVARFS_PATH", root, TRUE);
  struct Run
  {
    const char *args[5];
    const char *wanted[6];
  };
  // The first run lists variables and expects GUID-dash-name. The second prints the variable and
  // expects its GUID, name, attribute names and a hex dump of the four value bytes.
  static const Run runs[] = {
    { { NULL, "-l", NULL }, { GUID "-KIVPAYG_peer\n", NULL } },
    { { NULL, "-p", "-n", GUID "-KIVPAYG_peer", NULL },
      { "GUID: " GUID "\n", "Name: \"KIVPAYG_peer\"\n", "Non-Volatile", "Boot Service Access",
        "Runtime Service Access", "00000000  01 02 03 fe " } },
  };

  for (const auto &run : runs)
    {
      const char *argv[5];
      g_autofree char *out = NULL;
      g_autofree char *err = NULL;
      int status = -1;

      // Copies the fixed arguments and puts the located program path in argv[0].
      memcpy (argv, run.args, sizeof argv);
      argv[0] = efivar;
      g_spawn_sync (NULL, (char **) argv, envp, G_SPAWN_DEFAULT, NULL, NULL, &out, &err, &status, &error);
      g_assert_no_error (error);
      g_test_message ("efivar %s: %s%s", argv[1], out, err);
      g_assert_true (g_spawn_check_wait_status (status, NULL));
      for (const char *want : run.wanted)
        {
          // Unused slots of wanted are NULL and are skipped.
          if (want != NULL)
            g_assert_nonnull (strstr (out, want));
        }
    }
}

/* The other real peer: Debian's mokutil reports the Secure Boot state of the
 * same tree, and it must agree with the library's queries. */
static void
test_peer_mokutil (Fixture *fx, gconstpointer)
{
  g_autofree char *mokutil = g_find_program_in_path ("mokutil");
  if (mokutil == NULL)
    {
      g_test_skip ("mokutil is not installed");
      return;
    }

  const struct
  {
    guint8 secure_boot, setup_mode;
  } states[] = {
    /* The states a firmware reports: Setup Mode (where Secure Boot is never
     * enforced), then User Mode with Secure Boot on and off. */
    { 0, 1 }, { 1, 0 }, { 0, 0 },
  };

  g_autofree char *root = g_strconcat (fx->dir, "/", NULL);
  g_auto(GStrv) envp = g_environ_setenv (g_get_environ (), "EFIVARFS_PATH", root, TRUE);
  init_store (FALSE);

  for (const auto &state : states)
    {
      // Each state writes SecureBoot and SetupMode as a 4-byte attribute word and one value byte.
      const guint8 sb[5] = { 7, 0, 0, 0, state.secure_boot };
      const guint8 sm[5] = { 7, 0, 0, 0, state.setup_mode };
      g_autofree char *sb_path = g_build_filename (fx->dir, "SecureBoot-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID, NULL);
      g_autofree char *sm_path = g_build_filename (fx->dir, "SetupMode-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID, NULL);
      g_assert_true (g_file_set_contents (sb_path, (const char *) sb, sizeof sb, NULL));
      g_assert_true (g_file_set_contents (sm_path, (const char *) sm, sizeof sm, NULL));

      const char *argv[] = { mokutil, "--sb-state", NULL };
      g_autofree char *out = NULL;
      g_autoptr(GError) error = NULL;
      int status = -1;
      g_spawn_sync (NULL, (char **) argv, envp, G_SPAWN_STDERR_TO_DEV_NULL, NULL, NULL, &out, NULL, &status, &error);
      g_assert_no_error (error);
      g_test_message ("SecureBoot %u SetupMode %u: %s", state.secure_boot, state.setup_mode, out);

      // mokutil must say enabled or disabled. Its Secure Boot and Setup Mode answers must match
      // the library's, and its Secure Boot answer must follow the value written.
      gboolean peer_secure_boot = strstr (out, "SecureBoot enabled") != NULL;
      gboolean peer_setup_mode = strstr (out, "Setup Mode") != NULL;
      g_assert_true (peer_secure_boot || strstr (out, "SecureBoot disabled") != NULL);
      g_assert_cmpint (kivpayg_efi_secureboot_active (), ==, peer_secure_boot);
      g_assert_cmpint (kivpayg_efi_setupmode_active (), ==, peer_setup_mode);
      g_assert_cmpint (peer_secure_boot, ==, state.secure_boot != 0);
    }
}

/* What the fstatfs(2) seam answers for the efivars directory. */
static struct statfs space_answer;
// When nonzero, fake_fstatfs fails with this errno instead of returning space_answer.
static int space_errno;

static int
fake_fstatfs (int, struct statfs *buf)
{
  if (space_errno != 0)
    {
      errno = space_errno;
      return -1;
    }
  *buf = space_answer;
  return 0;
}

/* efivarfs reports the firmware's QueryVariableInfo() figures in bytes (as
 * Debian's kernel does on OVMF: 262044 total, 5120 held back); zeros where
 * the firmware does not answer; anything that is not efivarfs has no
 * figures of the firmware's. */
static void
test_query_space (Fixture *, gconstpointer)
{
  // With an efivarfs type and a block size of 1, total is f_blocks and available is f_bavail. The
  // nearly-full row shows that f_bfree of 5000 is not reported, only f_bavail of 0. A tmpfs type
  // yields 0 and 0.
  static const struct
  {
    const char *what;
    unsigned long type;
    long bsize;
    unsigned long blocks, bfree, bavail;
    guint64 total, available;
  } cases[] = {
    { "OVMF", EFIVARFS_MAGIC, 1, 262044, 247304, 242184, 262044, 242184 },
    { "nearly full", EFIVARFS_MAGIC, 1, 262044, 5000, 0, 262044, 0 },
    { "no QueryVariableInfo", EFIVARFS_MAGIC, 1, 0, 0, 0, 0, 0 },
    { "a directory on tmpfs", TMPFS_MAGIC, 4096, 1000, 10, 10, 0, 0 },
  };

  init_store (FALSE);
  kivpayg_efi_private_set_fstatfs (fake_fstatfs);
  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      // The outputs start at 1, so a result of 0 shows they were written.
      guint64 total = 1, available = 1;

      g_test_message ("%s", c.what);
      memset (&space_answer, 0, sizeof space_answer);
      space_answer.f_type = (__fsword_t) c.type;
      space_answer.f_bsize = c.bsize;
      space_answer.f_blocks = c.blocks;
      space_answer.f_bfree = c.bfree;
      space_answer.f_bavail = c.bavail;
      space_errno = 0;
      g_assert_true (kivpayg_efi_query_space (&total, &available, &error));
      g_assert_no_error (error);
      g_assert_cmpuint (total, ==, c.total);
      g_assert_cmpuint (available, ==, c.available);
    }

  g_autoptr(GError) error = NULL;
  guint64 total = 0, available = 0;
  // A failing fstatfs makes the query fail with G_IO_ERROR_FAILED and a fixed message prefix.
  space_errno = EIO;
  g_assert_false (kivpayg_efi_query_space (&total, &available, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_true (g_str_has_prefix (error->message, "Failed to query the firmware variable store: "));
}

/* The in-memory store has no firmware behind it: no figures, no query. */
static void
test_query_space_fake (void)
{
  g_autoptr(GError) error = NULL;
  guint64 total = 1, available = 1;

  kivpayg_efi_private_reset ();
  init_store (TRUE);
  // The failing fstatfs is installed, yet the query succeeds with zeros, so the in-memory store
  // never calls it.
  space_errno = EIO;
  kivpayg_efi_private_set_fstatfs (fake_fstatfs);
  g_assert_true (kivpayg_efi_query_space (&total, &available, &error));
  g_assert_no_error (error);
  g_assert_cmpuint (total, ==, 0);
  g_assert_cmpuint (available, ==, 0);
  kivpayg_efi_private_reset ();
}

/* On firmware, SetVariable() with no data deletes the variable, as the test
 * machine shows on OVMF: writing an efivarfs file with the attribute word
 * alone removes the variable, and for a new name leaves the name listed with
 * no variable behind it.  The library refuses an empty value on efivarfs and
 * leaves the store as it was. */
static void
test_write_empty_efivarfs (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;

  init_store (FALSE);
  // An empty write to a new name is refused with G_IO_ERROR_INVALID_ARGUMENT, and no file is
  // created.
  g_assert_false (kivpayg_efi_var_write ("empty", NULL, 0, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT);
  g_assert_cmpstr (error->message, ==,
                   "Refusing to write an empty value to KIVPAYG_empty-" GUID
                   ": the firmware deletes a variable written empty");
  g_clear_error (&error);
  g_assert_false (file_exists (fx, "KIVPAYG_empty-" GUID));

  put_file (fx, STORAGE_FULL, value4, sizeof value4);
  // An empty overwrite is refused too, and the existing 4-byte file keeps its contents.
  g_assert_false (kivpayg_efi_var_overwrite ("efi_storage", "", 0, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT);
  g_autoptr(GBytes) kept = get_file (fx, STORAGE_FULL);
  g_assert_cmpmem (g_bytes_get_data (kept, NULL), g_bytes_get_size (kept), value4, sizeof value4);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

// ADD registers a test that runs with a new fixture directory, set up before it and torn down
// after it.
#define ADD(path, fn) g_test_add (path, Fixture, NULL, fixture_set_up, fn, fixture_tear_down)
  g_test_add_func ("/efi/name/full-name", test_full_name);
  ADD ("/efi/init/fake-touches-nothing", test_init_fake_touches_nothing);
  ADD ("/efi/init/failures", test_init_failures);
  ADD ("/efi/write/format", test_write_format);
  ADD ("/efi/read/fixture", test_read_fixture);
  ADD ("/efi/read/round-trip", test_round_trip_efivarfs);
  g_test_add_func ("/efi/fake/round-trip", test_round_trip_fake);
  ADD ("/efi/read/failures", test_read_failures);
  // shared-codes runs once per store, with the store choice passed as test data.
  g_test_add ("/efi/read/shared-codes/efivarfs", Fixture, GINT_TO_POINTER (FALSE), fixture_set_up, test_shared_codes,
              fixture_tear_down);
  g_test_add ("/efi/read/shared-codes/fake", Fixture, GINT_TO_POINTER (TRUE), fixture_set_up, test_shared_codes,
              fixture_tear_down);
  ADD ("/efi/read-write/short-transfers", test_short_transfers);
  ADD ("/efi/write-delete/faults", test_write_delete_faults);
  ADD ("/efi/seam/fault-stop", test_fault_stop);
  ADD ("/efi/write-delete/immutable", test_immutable_cleared);
  ADD ("/efi/pivot/efivarfs", test_pivot_efivarfs);
  g_test_add_func ("/efi/pivot/fake", test_pivot_fake);
  ADD ("/efi/list/prefix", test_list_efivarfs);
  ADD ("/efi/delete/refuse-non-payg", test_refuse_non_payg_efivarfs);
  g_test_add_func ("/efi/fake/refuse-non-payg", test_refuse_non_payg_fake);
  g_test_add_func ("/efi/fake/slots", test_fake_store);
  ADD ("/efi/clear/efivarfs", test_clear_efivarfs);
  g_test_add_func ("/efi/guards", test_guards);
  ADD ("/efi/secureboot/efivarfs", test_secureboot_efivarfs);
  g_test_add_func ("/efi/secureboot/fake", test_secureboot_fake);
  ADD ("/efi/peer/efivar", test_peer_efivar);
  ADD ("/efi/peer/mokutil", test_peer_mokutil);
  ADD ("/efi/space/query", test_query_space);
  ADD ("/efi/write/empty-value", test_write_empty_efivarfs);
  g_test_add_func ("/efi/space/fake", test_query_space_fake);
#undef ADD

  return g_test_run ();
}
