/* KpnNvmBackendEfi on a temporary efivars tree: construction, the reads of
 * every state a flush can leave, flushing, and crash consistency of a flush
 * stopped or failing at each of its system calls, as this program reads the
 * tree afterwards and as an independent reader following the variables'
 * reading rules alone does (independent-reader.h). */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "efi-private.h"
#include "efi.h"
#include "independent-reader.h"
#include "nvm-angaza.h"
#include "nvm-backend-efi.h"
#include "paths-private.h"
#include "test-clock.h"
#include "test-engine.h"
#include "test-image.h"

#define GUID_SUFFIX "-" KIVPAYG_EFI_VENDOR_GUID

using Image = TestImage;
using Snapshot = std::map<std::string, std::string>;

typedef struct
{
  char *dir;
  /* The library lists the tree back to front: no read may depend on the
   * order a file system lists a directory in. */
  gboolean reversed;
} Fixture;

/* The content of a block variable written by transaction @transaction in
 * these tests: every transaction gives its blocks a payload of its own. */
static payg_nv_block_t
block_of (guint id, guint transaction)
{
  return test_block_new ((guint8) id, (guint8) (0x40 + transaction));
}

static char *
var_path (Fixture *fx, const char *short_name)
{
  g_autofree char *file = g_strconcat (KIVPAYG_EFI_NAME_PREFIX, short_name, GUID_SUFFIX, NULL);
  return g_build_filename (fx->dir, file, NULL);
}

/* Writes a variable file in the efivarfs format, behind the library's back. */
static void
put_var (Fixture *fx, const char *short_name, const void *data, gsize len)
{
  g_autofree char *path = var_path (fx, short_name);
  std::string contents ("\x07\x00\x00\x00", 4);
  contents.append (static_cast<const char *> (data), len);
  g_autoptr(GError) error = NULL;
  g_file_set_contents (path, contents.data (), (gssize) contents.size (), &error);
  g_assert_no_error (error);
}

static gboolean
has_var (Fixture *fx, const char *short_name)
{
  g_autofree char *path = var_path (fx, short_name);
  return g_file_test (path, G_FILE_TEST_EXISTS);
}

static std::string
get_var (Fixture *fx, const char *short_name)
{
  g_autofree char *path = var_path (fx, short_name);
  g_autofree char *contents = NULL;
  gsize len = 0;
  g_assert_true (g_file_get_contents (path, &contents, &len, NULL));
  g_assert_cmpuint (len, >=, 4);
  return std::string (contents + 4, len - 4);
}

static void
put_le64 (guint8 *p, guint64 v)
{
  for (int i = 0; i < 8; i++)
    p[i] = (guint8) (v >> (8 * i));
}

/* Builds variables from a description, tokens separated by blanks:
 *   mT:S   marker "timestamp_T" holding the time stamp S
 *   bI/T   block I of transaction T (content block_of (I, T))
 *   xI/T   the same name holding a record that fails validation
 *   f      the fault marker
 *   s:NAME:LEN  variable NAME holding LEN bytes
 *   e:NAME  variable NAME created but never written: efivarfs shows such a
 *           variable as a file of zero length */
static void
put_vars (Fixture *fx, const char *description)
{
  g_auto(GStrv) tokens = g_strsplit (description, " ", -1);

  for (char **t = tokens; *t != NULL; t++)
    {
      guint a, b;
      guint64 ts;
      char name[64];
      if (sscanf (*t, "m%u:%" G_GUINT64_FORMAT, &a, &ts) == 2)
        {
          std::array<guint8, 8> value;
          put_le64 (value.data (), ts);
          g_snprintf (name, sizeof name, "timestamp_%u", a);
          put_var (fx, name, value.data (), value.size ());
        }
      else if (sscanf (*t, "b%u/%u", &a, &b) == 2)
        {
          payg_nv_block_t block = block_of (a, b);
          g_snprintf (name, sizeof name, "ablock_%u_%u", a, b);
          put_var (fx, name, block.bytes, sizeof block.bytes);
        }
      else if (sscanf (*t, "x%u/%u", &a, &b) == 2)
        {
          payg_nv_block_t block = test_block_new_invalid ((guint8) a, (guint8) (0x40 + b));
          g_snprintf (name, sizeof name, "ablock_%u_%u", a, b);
          put_var (fx, name, block.bytes, sizeof block.bytes);
        }
      else if (strcmp (*t, "f") == 0)
        {
          put_var (fx, "fault", "Failed write: x", 15);
        }
      else if (sscanf (*t, "e:%63s", name) == 1)
        {
          g_autofree char *path = var_path (fx, name);
          g_assert_true (g_file_set_contents (path, "", 0, NULL));
        }
      else if (sscanf (*t, "s:%63[^:]:%u", name, &a) == 2)
        {
          std::string value (a, '\xaa');
          put_var (fx, name, value.data (), value.size ());
        }
      else
        g_error ("bad token %s", *t);
    }
}

/* The short names of the variables in the tree, sorted, joined by blanks. */
static std::string
list_vars (Fixture *fx)
{
  g_autoptr(GDir) dir = g_dir_open (fx->dir, 0, NULL);
  std::vector<std::string> names;
  const char *entry;

  g_assert_nonnull (dir);
  while ((entry = g_dir_read_name (dir)) != NULL)
    {
      std::string name (entry);
      g_assert_true (g_str_has_prefix (entry, KIVPAYG_EFI_NAME_PREFIX));
      g_assert_true (g_str_has_suffix (entry, GUID_SUFFIX));
      names.push_back (name.substr (KIVPAYG_EFI_NAME_PREFIX_LEN,
                                    name.size () - KIVPAYG_EFI_NAME_PREFIX_LEN - strlen (GUID_SUFFIX)));
    }
  std::sort (names.begin (), names.end ());
  std::string joined;
  for (const auto &n : names)
    joined += (joined.empty () ? "" : " ") + n;
  return joined;
}

/* The same order as list_vars, for expected lists written by hand. */
static std::string
sorted (const char *names)
{
  g_auto(GStrv) tokens = g_strsplit (names, " ", -1);
  std::vector<std::string> v (tokens, tokens + g_strv_length (tokens));
  std::sort (v.begin (), v.end ());
  std::string joined;
  for (const auto &n : v)
    joined += (joined.empty () ? "" : " ") + n;
  return joined;
}

/* The tree holds exactly the variables named in @names. */
#define assert_vars(fx, names)                                                \
  G_STMT_START {                                                              \
    std::string got_ = list_vars (fx), want_ = sorted (names);                \
    g_assert_cmpstr (got_.c_str (), ==, want_.c_str ());                      \
  } G_STMT_END

static void assert_reads (const char *blocks, gint64 ts);
static void write_blocks (KpnNvmBackend *backend, std::initializer_list<payg_nv_block_t> blocks);
static void flush_ok (KpnNvmBackend *backend, gint64 ts);

static Snapshot
snapshot (Fixture *fx)
{
  g_autoptr(GDir) dir = g_dir_open (fx->dir, 0, NULL);
  Snapshot snap;
  const char *entry;

  while ((entry = g_dir_read_name (dir)) != NULL)
    {
      g_autofree char *path = g_build_filename (fx->dir, entry, NULL);
      g_autofree char *contents = NULL;
      gsize len = 0;
      g_assert_true (g_file_get_contents (path, &contents, &len, NULL));
      snap[entry] = std::string (contents, len);
    }
  return snap;
}

static void
clear_dir (Fixture *fx)
{
  g_autoptr(GDir) dir = g_dir_open (fx->dir, 0, NULL);
  const char *entry;

  while ((entry = g_dir_read_name (dir)) != NULL)
    {
      g_autofree char *path = g_build_filename (fx->dir, entry, NULL);
      g_assert_cmpint (g_unlink (path), ==, 0);
    }
}

static void
restore (Fixture *fx, const Snapshot &snap)
{
  clear_dir (fx);
  for (const auto &[name, contents] : snap)
    {
      g_autofree char *path = g_build_filename (fx->dir, name.c_str (), NULL);
      g_assert_true (g_file_set_contents (path, contents.data (), (gssize) contents.size (), NULL));
    }
}

/* Starts the library afresh on the fixture's tree, as a new process would. */
static void
efi_restart (Fixture *fx)
{
  g_autoptr(GError) error = NULL;

  kivpayg_efi_private_reset ();
  kivpayg_efi_private_set_list_reversed (fx->reversed);
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, fx->dir);
  g_assert_true (kivpayg_efi_init (0, &error));
  g_assert_no_error (error);
}

static void
fixture_set_up (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;

  fx->dir = g_dir_make_tmp ("efivars-XXXXXX", &error);
  g_assert_no_error (error);
  efi_restart (fx);
}

static void
fixture_set_up_reversed (Fixture *fx, gconstpointer data)
{
  fx->reversed = TRUE;
  fixture_set_up (fx, data);
}

static void
fixture_tear_down (Fixture *fx, gconstpointer)
{
  kivpayg_efi_private_reset ();
  kpg_path_reset_for_testing ();
  clear_dir (fx);
  g_rmdir (fx->dir);
  g_free (fx->dir);
}

static const guint8 storage_value[4] = { 2, 0, 0, 0 };

static void
put_storage (Fixture *fx)
{
  put_var (fx, "efi_storage", storage_value, sizeof storage_value);
}

static KpnNvmBackend *
new_backend (void)
{
  g_autoptr(GError) error = NULL;
  KpnNvmBackend *backend = kpn_nvm_backend_efi_new (NULL, &error);
  g_assert_no_error (error);
  g_assert_nonnull (backend);
  return backend;
}

/* Reads the image through the backend interface; FALSE with @error set when
 * the read fails. */
static gboolean
read_image (KpnNvmBackend *backend, Image *image, GError **error)
{
  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (backend, NULL, error);
  if (stream == NULL)
    return FALSE;

  gsize got = 0;
  g_assert_true (g_input_stream_read_all (stream, image->data (), image->size (), &got, NULL, NULL));
  g_assert_cmpuint (got, ==, image->size ());
  guint8 extra;
  g_assert_cmpint (g_input_stream_read (stream, &extra, 1, NULL, NULL), ==, 0);
  return TRUE;
}

/* The image a read must return: version 2, the blocks "bI/T" of @blocks and
 * the time stamp @ts; other slots zero. */
static Image
expected_image (const char *blocks, gint64 ts)
{
  std::vector<payg_nv_block_t> found;
  guint32 mask = 0;
  g_auto(GStrv) tokens = g_strsplit (blocks, " ", -1);

  for (char **t = tokens; *t != NULL && **t != '\0'; t++)
    {
      guint id, transaction;
      g_assert_cmpint (sscanf (*t, "b%u/%u", &id, &transaction), ==, 2);
      found.push_back (block_of (id, transaction));
      mask |= 1u << id;
    }
  return test_image_new (2, mask, ts, found);
}

/* A tree of the data store marker and the variables @vars describes, read
 * by a library started afresh. */
static void
start_from (Fixture *fx, const char *vars)
{
  g_test_message ("vars: %s", vars);
  clear_dir (fx);
  put_storage (fx);
  put_vars (fx, vars);
  efi_restart (fx);
}

/* Construction ------------------------------------------------------------ */

static void
test_construct (Fixture *fx, gconstpointer)
{
  struct Case
  {
    int storage_size;   /* -1: no variable */
    int code;           /* -1: success */
    const char *message;
  };
  static const Case cases[] = {
    { -1, G_IO_ERROR_NOT_FOUND, "Failed to open KIVPAYG_efi_storage" GUID_SUFFIX ": No such file or directory" },
    { 5, G_IO_ERROR_FAILED, "Variable data was 5 bytes; expected 4 bytes" },
    { 3, G_IO_ERROR_FAILED, "Variable data was 3 bytes; expected 4 bytes" },
    { 4, -1, NULL },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;

      clear_dir (fx);
      if (c.storage_size >= 0)
        {
          const guint8 value[8] = { 2, 0, 0, 0, 0, 0, 0, 0 };
          put_var (fx, "efi_storage", value, (gsize) c.storage_size);
        }
      g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_efi_new (NULL, &error);
      if (c.code < 0)
        {
          g_assert_no_error (error);
          g_assert_true (KPN_IS_NVM_BACKEND_EFI (backend));
          g_assert_true (kpn_nvm_backend_can_write_blocks (backend));
          continue;
        }
      g_assert_null (backend);
      g_assert_error (error, G_IO_ERROR, c.code);
      g_assert_cmpstr (error->message, ==, c.message);
    }

  /* Without EFI variables there is no backend. */
  g_autoptr(GError) error = NULL;
  kivpayg_efi_private_reset ();
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_efi_new (NULL, &error);
  g_assert_null (backend);
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
}

/* Reading ------------------------------------------------------------------ */

static void
test_read_cases (Fixture *fx, gconstpointer)
{
  struct Case
  {
    const char *vars;
    /* Success: the blocks and time stamp of the image. */
    const char *blocks;
    gint64 ts;
    /* Failure: the error. */
    GQuark domain;
    int code;
    const char *message;
    const char *warning;
    /* What the tree holds afterwards. */
    const char *remaining;
  };
  const GQuark io = G_IO_ERROR, kpn = KPN_NVM_BACKEND_ERROR;
  const Case cases[] = {
    /* A committed store. */
    { "m4:7000 b0/3 b1/4", "b0/3 b1/4", 7000, 0, 0, NULL, NULL,
      "efi_storage timestamp_4 ablock_0_3 ablock_1_4" },
    /* Two markers: transaction 5 never committed and goes with its blocks. */
    { "m4:7000 m5:8000 b0/5 b0/3 b1/4", "b0/3 b1/4", 7000, 0, 0, NULL, NULL,
      "efi_storage timestamp_4 ablock_0_3 ablock_1_4" },
    /* The same with its marker and a block created but never written. */
    { "m4:7000 e:timestamp_5 e:ablock_0_5 b0/3 b1/4", "b0/3 b1/4", 7000, 0, 0, NULL, NULL,
      "efi_storage timestamp_4 ablock_0_3 ablock_1_4" },
    /* Transaction 5 committed; the variables it replaced are deleted. */
    { "m5:8000 b0/5 b0/3 b1/4 b1/5", "b0/5 b1/5", 8000, 0, 0, NULL, NULL,
      "efi_storage timestamp_5 ablock_0_5 ablock_1_5" },
    /* A first flush that did not commit over its placeholder, and one that
     * stopped right after creating it: no store. */
    { "m1:0 m2:5000 b0/2 e:ablock_1_2", NULL, 0, kpn, KPN_NVM_BACKEND_ERROR_NOT_PRESENT,
      "No EFI variable storage present", NULL, "efi_storage timestamp_1" },
    { "m1:0 e:timestamp_2", NULL, 0, kpn, KPN_NVM_BACKEND_ERROR_NOT_PRESENT,
      "No EFI variable storage present", NULL, "efi_storage timestamp_1" },
    { "m1:0", NULL, 0, kpn, KPN_NVM_BACKEND_ERROR_NOT_PRESENT,
      "No EFI variable storage present", NULL, "efi_storage timestamp_1" },
    { "e:timestamp_1", NULL, 0, kpn, KPN_NVM_BACKEND_ERROR_NOT_PRESENT,
      "No EFI variable storage present", NULL, "efi_storage" },
    /* The first flush of earlier versions, over a placeholder 0. */
    { "m0:0 m1:5000 b0/1 e:ablock_1_1", NULL, 0, kpn, KPN_NVM_BACKEND_ERROR_NOT_PRESENT,
      "No EFI variable storage present", NULL, "efi_storage" },
    { "e:timestamp_0", NULL, 0, kpn, KPN_NVM_BACKEND_ERROR_NOT_PRESENT,
      "No EFI variable storage present", NULL, "efi_storage" },
    /* A lone marker that cannot be read is no placeholder: nothing goes. */
    { "s:timestamp_3:5 b0/3", NULL, 0, io, G_IO_ERROR_FAILED, "Variable data was 5 bytes; expected 8 bytes", NULL,
      "efi_storage timestamp_3 ablock_0_3" },
    /* Blocks without any marker belong to no transaction. */
    { "b0/1 b1/1", NULL, 0, kpn, KPN_NVM_BACKEND_ERROR_NOT_PRESENT, "No EFI variable storage present", NULL,
      "efi_storage" },
    { "", NULL, 0, kpn, KPN_NVM_BACKEND_ERROR_NOT_PRESENT, "No EFI variable storage present", NULL,
      "efi_storage" },
    /* A marker holding zero. */
    { "m1:0 b0/1", NULL, 0, kpn, KPN_NVM_BACKEND_ERROR_NOT_PRESENT, "No EFI variable storage present", NULL,
      "efi_storage timestamp_1 ablock_0_1" },
    /* Two variables of one block under one marker.  One of the committed
     * transaction and an older one: the commit had not deleted the older
     * yet. */
    { "m4:7000 b2/3 b2/4 b1/2 b1/4", "b1/4 b2/4", 7000, 0, 0, NULL, NULL,
      "efi_storage timestamp_4 ablock_1_4 ablock_2_4" },
    /* ... but not when the committed one is damaged: the older may be the
     * only sound copy, and stays. */
    { "m4:7000 b2/3 x2/4", NULL, 0, io, G_IO_ERROR_INVALID_DATA, "Invalid block ablock_2_4", NULL,
      "efi_storage timestamp_4 ablock_2_3 ablock_2_4" },
    { "m4:7000 b2/3 s:ablock_2_4:5", NULL, 0, io, G_IO_ERROR_FAILED, "Variable data was 5 bytes; expected 8 bytes",
      NULL, "efi_storage timestamp_4 ablock_2_3 ablock_2_4" },
    /* None of the committed transaction: no flush leaves that. */
    { "m5:7000 b2/3 b2/4", NULL, 0, io, G_IO_ERROR_INVALID_DATA, "Duplicate block 2 in data store",
      "Duplicate block 2 in data store", "efi_storage timestamp_5 ablock_2_3 ablock_2_4" },
    { "m3:7000 x7/3", NULL, 0, io, G_IO_ERROR_INVALID_DATA, "Invalid block ablock_7_3", NULL,
      "efi_storage timestamp_3 ablock_7_3" },
    { "m3:7000 b0/3 f", NULL, 0, io, G_IO_ERROR_INVALID_DATA, "while pruning: Data store fault",
      "Data store fault", "efi_storage timestamp_3 ablock_0_3 fault" },
    /* Nothing is pruned while the fault marker is there. */
    { "m3:7000 m4:8000 b0/3 b0/4 f", NULL, 0, io, G_IO_ERROR_INVALID_DATA, "while pruning: Data store fault",
      "Data store fault", "efi_storage timestamp_3 timestamp_4 ablock_0_3 ablock_0_4 fault" },
    /* An id beyond the 32 slots is left alone. */
    { "m3:7000 b0/3 s:ablock_40_3:8", "b0/3", 7000, 0, 0, NULL,
      "Ignoring KIVPAYG_ablock_40_3" GUID_SUFFIX ": block id 40 out of range",
      "efi_storage timestamp_3 ablock_0_3 ablock_40_3" },
    { "m3:7000 s:ablock_1_3:5", NULL, 0, io, G_IO_ERROR_FAILED, "Variable data was 5 bytes; expected 8 bytes", NULL,
      "efi_storage timestamp_3 ablock_1_3" },
    { "m3:7000 s:timestamp_x:8", NULL, 0, io, G_IO_ERROR_INVALID_DATA,
      "while pruning: Cannot parse timestamp 'KIVPAYG_timestamp_x" GUID_SUFFIX "'", NULL,
      "efi_storage timestamp_3 timestamp_x" },
    { "m3:7000 s:ablock_1:8", NULL, 0, io, G_IO_ERROR_INVALID_DATA,
      "Cannot parse block 'KIVPAYG_ablock_1" GUID_SUFFIX "'", NULL,
      "efi_storage timestamp_3 ablock_1" },
    /* A block name that cannot be read leaves an unfinished transaction as
     * it is. */
    { "m3:7000 m4:8000 b0/3 b0/4 s:ablock_1:8", NULL, 0, io, G_IO_ERROR_INVALID_DATA,
      "while pruning: Cannot parse block 'KIVPAYG_ablock_1" GUID_SUFFIX "'", NULL,
      "efi_storage timestamp_3 timestamp_4 ablock_0_3 ablock_0_4 ablock_1" },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      Image image;

      start_from (fx, c.vars);

      g_autoptr(KpnNvmBackend) backend = new_backend ();
      if (c.warning != NULL)
        g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING, c.warning);
      gboolean ok = read_image (backend, &image, &error);
      g_test_assert_expected_messages ();

      if (c.blocks != NULL)
        {
          g_assert_no_error (error);
          g_assert_true (ok);
          Image want = expected_image (c.blocks, c.ts);
          g_assert_cmpmem (image.data (), image.size (), want.data (), want.size ());
        }
      else
        {
          g_assert_false (ok);
          g_assert_error (error, c.domain, c.code);
          g_assert_cmpstr (error->message, ==, c.message);
        }
      assert_vars (fx, c.remaining);
    }
}

/* The listing order is the in-memory store's slot order: a fault marker
 * stops the read wherever it is listed. */
static void
test_read_fault_anywhere (void)
{
  static const char *const names[] = { "timestamp_3", "timestamp_4", "ablock_0_3", "ablock_0_4" };

  for (guint position = 0; position <= G_N_ELEMENTS (names); position++)
    {
      g_autoptr(GError) error = NULL;
      std::array<guint8, 8> value = { 1 };

      kivpayg_efi_private_reset ();
      g_assert_true (kivpayg_efi_init (KIVPAYG_EFI_INIT_FAKE, NULL));
      g_assert_true (kivpayg_efi_var_write ("efi_storage", storage_value, 4, NULL));
      for (guint i = 0; i <= G_N_ELEMENTS (names); i++)
        {
          if (i == position)
            g_assert_true (kivpayg_efi_var_write ("fault", "Failed write: x", 15, NULL));
          if (i < G_N_ELEMENTS (names))
            {
              payg_nv_block_t block = block_of (0, i);
              const void *data = g_str_has_prefix (names[i], "ablock") ? (const void *) block.bytes : value.data ();
              g_assert_true (kivpayg_efi_var_write (names[i], data, 8, NULL));
            }
        }

      g_autoptr(KpnNvmBackend) backend = new_backend ();
      Image image;
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Data store fault");
      g_assert_false (read_image (backend, &image, &error));
      g_test_assert_expected_messages ();
      g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA);
      g_assert_cmpstr (error->message, ==, "while pruning: Data store fault");
      /* Nothing was pruned. */
      g_assert_true (kivpayg_efi_var_exists ("timestamp_4"));
      g_assert_true (kivpayg_efi_var_exists ("ablock_0_3"));
    }
  kivpayg_efi_private_reset ();
}

/* Block variables numbered above the committed marker were written by
 * transactions that never committed, whether their marker is still there or
 * already gone: they are never read, they are deleted, and the next
 * transaction is numbered above every number seen, so that it could not
 * claim one that stayed.  The independent reader reads the same store. */
static void
test_read_uncommitted (Fixture *fx, gconstpointer)
{
  struct Case
  {
    const char *vars;
    const char *blocks; /* NULL: no store */
    gint64 ts;
    const char *remaining;
    guint next;        /* the transaction of a flush of block 0 */
    const char *after; /* the blocks that flush leaves */
  };
  static const Case cases[] = {
    /* The old store and block 5 of an interrupted transaction. */
    { "m4:7000 b0/3 b1/4 b5/5", "b0/3 b1/4", 7000, "efi_storage timestamp_4 ablock_0_3 ablock_1_4", 6, "b0/6 b1/4" },
    /* Beside a variable of the same block. */
    { "m3:7000 b2/3 b2/4", "b2/3", 7000, "efi_storage timestamp_3 ablock_2_3", 5, "b0/5 b2/3" },
    /* A damaged record there is no failure: it is not read. */
    { "m3:7000 b0/3 x1/9", "b0/3", 7000, "efi_storage timestamp_3 ablock_0_3", 10, "b0/10" },
    /* With an unfinished transaction that still has its marker. */
    { "m4:7000 m5:8000 b0/3 b1/4 b0/5 b2/7", "b0/3 b1/4", 7000, "efi_storage timestamp_4 ablock_0_3 ablock_1_4", 8,
      "b0/8 b1/4" },
    /* Over the placeholder of a first flush. */
    { "m1:0 b0/2", NULL, 0, "efi_storage timestamp_1", 3, "b0/3" },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      Image image;

      start_from (fx, c.vars);

      kpt::IndependentRead independent = kpt::independent_read_copy (fx->dir, false);
      g_autoptr(KpnNvmBackend) backend = new_backend ();
      gboolean ok = read_image (backend, &image, &error);
      if (c.blocks != NULL)
        {
          g_assert_no_error (error);
          g_assert_true (ok);
          Image want = expected_image (c.blocks, c.ts);
          g_assert_cmpmem (image.data (), image.size (), want.data (), want.size ());
          g_assert_cmpint (independent.kind, ==, kpt::IndependentRead::STORE);
          g_assert_cmpmem (independent.image.data (), independent.image.size (), want.data (), want.size ());
        }
      else
        {
          g_assert_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
          g_assert_cmpint (independent.kind, ==, kpt::IndependentRead::NOT_PRESENT);
        }
      assert_vars (fx, c.remaining);

      write_blocks (backend, { block_of (0, c.next) });
      flush_ok (backend, 9000);
      g_autofree char *marker = g_strdup_printf ("timestamp_%u", c.next);
      g_assert_true (has_var (fx, marker));
      assert_reads (c.after, 9000);
    }
}

/* A leftover of an unfinished transaction that cannot be deleted fails the
 * read: a later transaction would commit it. */
static void
test_read_prune_failure (Fixture *fx, gconstpointer)
{
  struct Case
  {
    const char *vars;
    const char *doomed;
  };
  static const Case cases[] = {
    { "m4:7000 m5:8000 b0/5 b0/3 b1/4", "ablock_0_5" },
    { "m4:7000 b5/5 b0/3 b1/4", "ablock_5_5" },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      Image image;

      start_from (fx, c.vars);
      std::string before = list_vars (fx);
      g_autoptr(KpnNvmBackend) backend = new_backend ();

      kivpayg_efi_private_inject_fault (KIVPAYG_EFI_SYSCALL_UNLINKAT, 1, EIO);
      g_assert_false (read_image (backend, &image, &error));
      g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
      g_autofree char *want =
          g_strdup_printf ("while pruning: Failed to delete " KIVPAYG_EFI_NAME_PREFIX "%s" GUID_SUFFIX ": %s", c.doomed,
                           g_strerror (EIO));
      g_assert_cmpstr (error->message, ==, want);
      std::string after = list_vars (fx);
      g_assert_cmpstr (after.c_str (), ==, before.c_str ());

      /* The next read finishes the job. */
      assert_reads ("b0/3 b1/4", 7000);
      assert_vars (fx, "efi_storage timestamp_4 ablock_0_3 ablock_1_4");
    }
}

/* Taking and flushing blocks ------------------------------------------------ */

static void
write_blocks (KpnNvmBackend *backend, std::initializer_list<payg_nv_block_t> blocks)
{
  std::vector<payg_nv_block_t> v (blocks);
  kpn_nvm_backend_write_blocks (backend, v.data (), (guint8) v.size ());
}

static void
flush_ok (KpnNvmBackend *backend, gint64 ts)
{
  g_autoptr(GError) error = NULL;
  g_assert_true (kpn_nvm_backend_flush_blocks (backend, ts, NULL, &error));
  g_assert_no_error (error);
}

static void
assert_reads (const char *blocks, gint64 ts)
{
  g_autoptr(KpnNvmBackend) backend = new_backend ();
  g_autoptr(GError) error = NULL;
  Image image;

  g_assert_true (read_image (backend, &image, &error));
  g_assert_no_error (error);
  Image want = expected_image (blocks, ts);
  g_assert_cmpmem (image.data (), image.size (), want.data (), want.size ());
}

static void
test_flush_transactions (Fixture *fx, gconstpointer)
{
  /* Big-endian at offset 8 of the image; a negative value keeps its sign. */
  static const gint64 ts1 = 0x0102030405060708, ts2 = -2, ts3 = 1700000000000000;

  put_storage (fx);
  {
    /* The first transaction, 2, commits over the placeholder 1. */
    g_autoptr(KpnNvmBackend) backend = new_backend ();
    write_blocks (backend, { block_of (0, 2), block_of (1, 2), block_of (3, 2) });
    flush_ok (backend, ts1);
    assert_vars (fx, "efi_storage timestamp_2 ablock_0_2 ablock_1_2 ablock_3_2");
    std::string timestamp = get_var (fx, "timestamp_2");
    g_assert_cmpmem (timestamp.data (), 8, "\x08\x07\x06\x05\x04\x03\x02\x01", 8);
  }
  assert_reads ("b0/2 b1/2 b3/2", ts1);

  {
    g_autoptr(KpnNvmBackend) backend = new_backend ();
    Image image;
    g_assert_true (read_image (backend, &image, NULL));
    /* The latest of two records with one id wins. */
    write_blocks (backend, { block_of (1, 9), block_of (1, 3), block_of (2, 3) });
    flush_ok (backend, ts2);
    assert_vars (fx, "efi_storage timestamp_3 ablock_0_2 ablock_1_3 ablock_2_3 ablock_3_2");

    /* Nothing changed: a new marker all the same. */
    flush_ok (backend, ts3);
    assert_vars (fx, "efi_storage timestamp_4 ablock_0_2 ablock_1_3 ablock_2_3 ablock_3_2");
  }
  assert_reads ("b0/2 b1/3 b2/3 b3/2", ts3);

  /* A store whose first flush stopped after the placeholder: the next
   * flush commits over it. */
  clear_dir (fx);
  put_storage (fx);
  put_vars (fx, "m1:0");
  {
    g_autoptr(KpnNvmBackend) backend = new_backend ();
    g_autoptr(GError) error = NULL;
    Image image;
    g_assert_false (read_image (backend, &image, &error));
    g_assert_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
    write_blocks (backend, { block_of (0, 2) });
    flush_ok (backend, ts1);
    assert_vars (fx, "efi_storage timestamp_2 ablock_0_2");
  }
  assert_reads ("b0/2", ts1);

  /* A transaction that a read threw away leaves its number taken: the next
   * one is numbered above it. */
  clear_dir (fx);
  put_storage (fx);
  put_vars (fx, "m3:7000 m4:8000 b0/3 b1/4");
  {
    g_autoptr(KpnNvmBackend) backend = new_backend ();
    Image image;
    g_assert_true (read_image (backend, &image, NULL));
    write_blocks (backend, { block_of (1, 5) });
    flush_ok (backend, ts1);
    assert_vars (fx, "efi_storage timestamp_5 ablock_0_3 ablock_1_5");
  }
  assert_reads ("b0/3 b1/5", ts1);
}

static void
test_write_blocks_bad_id (Fixture *fx, gconstpointer)
{
  put_storage (fx);
  g_autoptr(KpnNvmBackend) backend = new_backend ();

  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_backend_efi_write_blocks: assertion 'block_id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX' failed");
  write_blocks (backend, { block_of (0, 2), test_block_new (32, 0x41), block_of (1, 2) });
  g_test_assert_expected_messages ();

  flush_ok (backend, 1000);
  assert_vars (fx, "efi_storage timestamp_2 ablock_0_2");
}

/* The firmware refusing a deletion as busy or not permitted leaves the fault
 * marker, and the store is not read again. */
static void
test_flush_refused_deletion (Fixture *fx, gconstpointer)
{
  struct Case
  {
    guint nth_unlink;
    int errsv;
    const char *fault;
    const char *message;
  };
  static const Case cases[] = {
    /* The commit: the previous marker. */
    { 1, EPERM, "Failed write: timestamp_1",
      "Failed to end transaction: Failed to delete KIVPAYG_timestamp_1" GUID_SUFFIX },
    { 1, EBUSY, "Failed write: timestamp_1",
      "Failed to end transaction: Failed to delete KIVPAYG_timestamp_1" GUID_SUFFIX },
    /* The block variable the committed transaction replaced. */
    { 2, EPERM, "Failed write: ablock_0_1",
      "Failed to delete old block ablock_0_1: Failed to delete KIVPAYG_ablock_0_1" GUID_SUFFIX },
    { 2, EBUSY, "Failed write: ablock_0_1",
      "Failed to delete old block ablock_0_1: Failed to delete KIVPAYG_ablock_0_1" GUID_SUFFIX },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      Image image;

      clear_dir (fx);
      put_storage (fx);
      put_vars (fx, "m1:5000 b0/1");
      efi_restart (fx);
      g_autoptr(KpnNvmBackend) backend = new_backend ();
      g_assert_true (read_image (backend, &image, NULL));
      write_blocks (backend, { block_of (0, 2) });

      kivpayg_efi_private_inject_fault (KIVPAYG_EFI_SYSCALL_UNLINKAT, c.nth_unlink, c.errsv);
      g_assert_false (kpn_nvm_backend_flush_blocks (backend, 6000, NULL, &error));
      g_assert_error (error, G_IO_ERROR, (c.errsv == EPERM ? G_IO_ERROR_PERMISSION_DENIED : G_IO_ERROR_BUSY));
      g_autofree char *want = g_strdup_printf ("%s: %s", c.message, g_strerror (c.errsv));
      g_assert_cmpstr (error->message, ==, want);
      g_assert_true (get_var (fx, "fault") == c.fault);

      g_autoptr(KpnNvmBackend) reader = new_backend ();
      g_clear_error (&error);
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Data store fault");
      g_assert_false (read_image (reader, &image, &error));
      g_test_assert_expected_messages ();
      g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA);
      g_assert_cmpstr (error->message, ==, "while pruning: Data store fault");
    }
}

/* The first flush fails on its placeholder: what the failed write may have
 * created goes again, and nothing is said about a variable that was never
 * there. */
static void
test_flush_placeholder_fails (Fixture *fx, gconstpointer)
{
  struct Case
  {
    guint mask;
    guint nth;
  };
  static const Case cases[] = {
    /* The open that creates it (the first one clears the immutable flag of
     * a variable that is not there yet). */
    { KIVPAYG_EFI_SYSCALL_OPENAT, 2 },
    /* The write: efivarfs is left with the created, empty variable. */
    { KIVPAYG_EFI_SYSCALL_WRITE, 1 },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;

      clear_dir (fx);
      put_storage (fx);
      efi_restart (fx);
      g_autoptr(KpnNvmBackend) backend = new_backend ();
      write_blocks (backend, { block_of (0, 2) });

      kivpayg_efi_private_inject_fault (c.mask, c.nth, ENOSPC);
      g_assert_false (kpn_nvm_backend_flush_blocks (backend, 6000, NULL, &error));
      g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
      assert_vars (fx, "efi_storage");

      flush_ok (backend, 6000);
      assert_reads ("b0/2", 6000);
    }
}

/* Flushing again after a failure never deletes what the failed flush wrote:
 * before the commit the same transaction is written again; after it, the
 * clean-up is finished and a new transaction follows. */
static void
test_flush_retry (Fixture *fx, gconstpointer)
{
  struct Case
  {
    guint nth_unlink;   /* the deletion that fails */
    const char *after;
  };
  static const Case cases[] = {
    /* The commit. */
    { 1, "efi_storage timestamp_2 ablock_0_2 ablock_1_1 ablock_2_2" },
    /* The clean-up of blocks 0 and 2. */
    { 2, "efi_storage timestamp_3 ablock_0_2 ablock_1_1 ablock_2_2" },
    { 3, "efi_storage timestamp_3 ablock_0_2 ablock_1_1 ablock_2_2" },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      Image image;

      clear_dir (fx);
      put_storage (fx);
      put_vars (fx, "m1:5000 b0/1 b1/1 b2/1");
      efi_restart (fx);
      g_autoptr(KpnNvmBackend) backend = new_backend ();
      g_assert_true (read_image (backend, &image, NULL));
      write_blocks (backend, { block_of (0, 2), block_of (2, 2) });

      kivpayg_efi_private_inject_fault (KIVPAYG_EFI_SYSCALL_UNLINKAT, c.nth_unlink, EIO);
      g_assert_false (kpn_nvm_backend_flush_blocks (backend, 6000, NULL, &error));
      g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
      g_assert_false (has_var (fx, "fault"));

      flush_ok (backend, 6000);
      assert_vars (fx, c.after);
      assert_reads ("b0/2 b1/1 b2/2", 6000);
    }
}

/* After the platform's variables were cleared behind the backend's back, the
 * next flush rewrites every block it holds as a new store. */
static void
test_mark_all_dirty (Fixture *fx, gconstpointer)
{
  Image image;

  put_storage (fx);
  put_vars (fx, "m3:5000 b0/3 b1/2");
  efi_restart (fx);
  g_autoptr(KpnNvmBackend) backend = new_backend ();
  g_assert_true (read_image (backend, &image, NULL));

  /* What the provisioning run does once the engine has started. */
  g_auto(GStrv) names = kivpayg_efi_list_names ();
  for (char **name = names; name != NULL && *name != NULL; name++)
    {
      if (!g_str_has_prefix (*name, "KIVPAYG_efi_storage"))
        g_assert_true (kivpayg_efi_var_delete_fullname (*name, NULL));
    }
  assert_vars (fx, "efi_storage");

  /* A new store over the placeholder, numbered above the transactions it
   * knew: a variable of theirs that the clearing could not delete is never
   * taken for its own. */
  kpn_nvm_backend_efi_mark_all_dirty (KPN_NVM_BACKEND_EFI (backend));
  write_blocks (backend, { block_of (5, 4) });
  flush_ok (backend, 9000);
  assert_vars (fx, "efi_storage timestamp_4 ablock_0_4 ablock_1_4 ablock_5_4");
  /* The blocks keep the content they were read with. */
  g_assert_true (get_var (fx, "ablock_0_4") == std::string ((const char *) block_of (0, 3).bytes, 8));
  g_assert_true (get_var (fx, "ablock_1_4") == std::string ((const char *) block_of (1, 2).bytes, 8));

  /* And the store goes on from there. */
  flush_ok (backend, 9500);
  assert_vars (fx, "efi_storage timestamp_5 ablock_0_4 ablock_1_4 ablock_5_4");

  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_backend_efi_mark_all_dirty: assertion 'KPN_IS_NVM_BACKEND_EFI (self)' failed");
  kpn_nvm_backend_efi_mark_all_dirty (NULL);
  g_test_assert_expected_messages ();
}

/* Crash consistency ---------------------------------------------------------- */

/* A flush under test: the store it starts from (NULL blocks: none), the
 * blocks it writes as transaction @n and the store it makes. */
struct FlushScenario
{
  const char *old_vars;
  const char *old_blocks;
  gint64 old_ts;
  guint n;
  std::initializer_list<guint> ids;
  const char *new_blocks;
  gint64 new_ts;
  guint writes;     /* variable writes of the flush */
  guint unlinks;    /* variable deletions of the flush */
};

static const FlushScenario scenarios[] = {
  /* Transaction 3 over 2 (blocks 0 and 1) and 1 (blocks 2 and 3): blocks 1
   * and 2 replaced, block 5 new. */
  { "m2:2000 b0/2 b1/2 b2/1 b3/1", "b0/2 b1/2 b2/1 b3/1", 2000,
    3, { 1, 2, 5 }, "b0/2 b1/3 b2/3 b3/1 b5/3", 3000, 4, 3 },
  /* The first flush onto an empty store: the placeholder 1, then
   * transaction 2. */
  { "", NULL, 0, 2, { 0, 1, 2, 3 }, "b0/2 b1/2 b2/2 b3/2", 3000, 6, 1 },
};

static void
stage_blocks (KpnNvmBackend *backend, const FlushScenario &sc)
{
  std::vector<payg_nv_block_t> blocks;
  for (guint id : sc.ids)
    blocks.push_back (block_of (id, sc.n));
  kpn_nvm_backend_write_blocks (backend, blocks.data (), (guint8) blocks.size ());
}

enum ChildResult
{
  CHILD_FLUSHED = 0,
  CHILD_FLUSH_FAILED = 20,
  CHILD_RETRY_FAILED = 21,
  CHILD_LOAD_FAILED = 22,
};

/* Runs the flush under test in a child process with a fault armed before
 * its @nth system call (@errsv 0: the process stops there), and with @retry
 * a second flush by the same backend.  Returns the wait status. */
static int
run_child (Fixture *fx, const FlushScenario &sc, guint nth, int errsv, gboolean retry)
{
  pid_t pid = fork ();
  g_assert_cmpint (pid, >=, 0);
  if (pid == 0)
    {
      /* A failing call may log warnings, and GTest logs to standard output:
       * the exit status tells the result. */
      int null_fd = open ("/dev/null", O_WRONLY);
      dup2 (null_fd, STDERR_FILENO);
      dup2 (null_fd, STDOUT_FILENO);
      g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_FATAL_MASK));

      efi_restart (fx);
      g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_efi_new (NULL, NULL);
      g_autoptr(GError) error = NULL;
      Image image;
      if (backend == NULL ||
          (!read_image (backend, &image, &error) &&
           !g_error_matches (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT)))
        _exit (CHILD_LOAD_FAILED);
      stage_blocks (backend, sc);
      kivpayg_efi_private_inject_fault (KIVPAYG_EFI_SYSCALL_ALL, nth, errsv);
      gboolean ok = kpn_nvm_backend_flush_blocks (backend, sc.new_ts, NULL, NULL);
      kivpayg_efi_private_inject_fault (0, 0, 0);
      if (retry)
        _exit (kpn_nvm_backend_flush_blocks (backend, sc.new_ts, NULL, NULL) ? CHILD_FLUSHED : CHILD_RETRY_FAILED);
      _exit (ok ? CHILD_FLUSHED : CHILD_FLUSH_FAILED);
    }

  int status = 0;
  g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
  return status;
}

/* After a read the tree holds one marker and at most one variable per block,
 * none newer than the marker. */
static void
assert_one_transaction (Fixture *fx)
{
  std::string names = list_vars (fx);
  g_auto(GStrv) tokens = g_strsplit (names.c_str (), " ", -1);
  guint markers = 0, marker = 0;
  guint32 ids = 0;
  std::vector<guint> transactions;

  for (char **t = tokens; *t != NULL; t++)
    {
      guint id, transaction;
      if (sscanf (*t, "timestamp_%u", &transaction) == 1)
        {
          markers++;
          marker = transaction;
        }
      else if (sscanf (*t, "ablock_%u_%u", &id, &transaction) == 2)
        {
          g_assert_cmpuint (ids & (1u << id), ==, 0);
          ids |= 1u << id;
          transactions.push_back (transaction);
        }
      else
        g_assert_cmpstr (*t, ==, "efi_storage");
    }
  g_assert_cmpuint (markers, ==, 1);
  for (guint transaction : transactions)
    g_assert_cmpuint (transaction, <=, marker);
}

/* Reads the tree as the next process would and checks that it holds the
 * whole old or the whole new store; TRUE: the new one. */
static gboolean
read_old_or_new (Fixture *fx, const FlushScenario &sc)
{
  efi_restart (fx);
  g_autoptr(KpnNvmBackend) backend = new_backend ();
  g_autoptr(GError) error = NULL;
  Image image;

  gboolean ok = read_image (backend, &image, &error);
  if (!ok && sc.old_blocks == NULL)
    {
      /* Nothing, or the placeholder a next flush commits over. */
      g_assert_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
      std::string left = list_vars (fx);
      if (left != "efi_storage")
        {
          g_assert_cmpstr (left.c_str (), ==, "efi_storage timestamp_1");
          g_assert_true (get_var (fx, "timestamp_1") == std::string (8, '\0'));
        }
      return FALSE;
    }
  g_assert_no_error (error);
  g_assert_true (ok);
  assert_one_transaction (fx);

  const Image new_image = expected_image (sc.new_blocks, sc.new_ts);
  if (image == new_image)
    return TRUE;
  g_assert_nonnull (sc.old_blocks);
  const Image old_image = expected_image (sc.old_blocks, sc.old_ts);
  g_assert_cmpmem (image.data (), image.size (), old_image.data (), old_image.size ());
  return FALSE;
}

/* How an independent reader following the variables' reading rules sees a
 * state (read on a copy: this program's read comes next). */
enum class Seen
{
  NOTHING,
  OLD,
  NEW,
  /* The first flush stopped between creating its placeholder and writing
   * it: the empty variable stops the reader until a restart drops it. */
  UNCOMMITTED_PLACEHOLDER,
  /* After the commit, before the variables it replaced are deleted: two
   * variables of a block under the one marker. */
  DUPLICATE_AFTER_COMMIT,
};

struct Windows
{
  guint uncommitted = 0;
  guint duplicate = 0;
};

static Seen
read_independently (Fixture *fx, const FlushScenario &sc, Windows *windows)
{
  /* No marker that a writer following the same rules never deletes. */
  g_assert_false (has_var (fx, "timestamp_0"));

  kpt::IndependentRead read = kpt::independent_read_copy (fx->dir, false);
  if (read.kind == kpt::IndependentRead::FAILED && read.empty_variable)
    {
      assert_vars (fx, "efi_storage timestamp_1");
      g_autofree char *path = var_path (fx, "timestamp_1");
      GStatBuf st;
      g_assert_cmpint (g_stat (path, &st), ==, 0);
      g_assert_cmpint (st.st_size, ==, 0);
      kpt::IndependentRead restarted = kpt::independent_read_copy (fx->dir, true);
      g_assert_cmpint (restarted.kind, ==, kpt::IndependentRead::NOT_PRESENT);
      windows->uncommitted++;
      return Seen::UNCOMMITTED_PLACEHOLDER;
    }
  if (read.kind == kpt::IndependentRead::FAILED && read.duplicate)
    {
      /* The new marker alone, and every block with two variables has one of
       * the new transaction. */
      std::string names = list_vars (fx);
      g_auto(GStrv) tokens = g_strsplit (names.c_str (), " ", -1);
      std::map<guint, std::vector<guint>> by_id;
      guint markers = 0;
      for (char **t = tokens; *t != NULL; t++)
        {
          guint id, transaction;
          if (sscanf (*t, "timestamp_%u", &transaction) == 1)
            {
              g_assert_cmpuint (transaction, ==, sc.n);
              markers++;
            }
          else if (sscanf (*t, "ablock_%u_%u", &id, &transaction) == 2)
            by_id[id].push_back (transaction);
        }
      g_assert_cmpuint (markers, ==, 1);
      for (const auto &[id, transactions] : by_id)
        if (transactions.size () > 1)
          {
            g_assert_cmpuint (transactions.size (), ==, 2);
            g_assert_true (transactions[0] == sc.n || transactions[1] == sc.n);
          }
      windows->duplicate++;
      return Seen::DUPLICATE_AFTER_COMMIT;
    }
  if (read.kind == kpt::IndependentRead::FAILED)
    g_error ("the independent reader fails: %s", read.message.c_str ());
  if (read.kind == kpt::IndependentRead::NOT_PRESENT)
    {
      g_assert_null (sc.old_blocks);
      return Seen::NOTHING;
    }

  const Image new_image = expected_image (sc.new_blocks, sc.new_ts);
  if (read.image == new_image)
    return Seen::NEW;
  g_assert_nonnull (sc.old_blocks);
  const Image old_image = expected_image (sc.old_blocks, sc.old_ts);
  g_assert_cmpmem (read.image.data (), read.image.size (), old_image.data (), old_image.size ());
  return Seen::OLD;
}

/* This program and the independent reader agree wherever the latter reads
 * the state at all. */
static void
assert_same_reading (Seen seen, gboolean ours_new)
{
  if (seen == Seen::NEW)
    g_assert_true (ours_new);
  else if (seen == Seen::OLD || seen == Seen::NOTHING || seen == Seen::UNCOMMITTED_PLACEHOLDER)
    g_assert_false (ours_new);
  else
    g_assert_true (ours_new);
}

/* Blocks the flush under test replaces: variables of older transactions. */
static guint
replaced_blocks (const FlushScenario &sc)
{
  guint n = 0;
  if (sc.old_blocks == NULL)
    return 0;
  for (guint id : sc.ids)
    {
      g_autofree char *token = g_strdup_printf ("b%u/", id);
      if (strstr (sc.old_blocks, token) != NULL)
        n++;
    }
  return n;
}

/* Counts the system calls of the flush under test, run in this process. */
static guint
count_flush_calls (Fixture *fx, const FlushScenario &sc)
{
  const Snapshot before = snapshot (fx);
  g_autoptr(GError) error = NULL;
  Image image;

  efi_restart (fx);
  g_autoptr(KpnNvmBackend) backend = new_backend ();
  if (!read_image (backend, &image, &error))
    g_assert_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
  g_clear_error (&error);
  stage_blocks (backend, sc);

  guint start = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_ALL);
  guint start_writes = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_WRITE);
  guint start_unlinks = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_UNLINKAT);
  g_assert_true (kpn_nvm_backend_flush_blocks (backend, sc.new_ts, NULL, &error));
  g_assert_no_error (error);
  guint calls = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_ALL) - start;
  g_assert_cmpuint (kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_WRITE) - start_writes, ==, sc.writes);
  g_assert_cmpuint (kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_UNLINKAT) - start_unlinks, ==, sc.unlinks);

  g_assert_true (read_old_or_new (fx, sc));
  restore (fx, before);
  return calls;
}

static void
set_up_scenario (Fixture *fx, const FlushScenario &sc)
{
  put_storage (fx);
  put_vars (fx, sc.old_vars);
  if (sc.old_blocks != NULL)
    g_assert_false (read_old_or_new (fx, sc));
}

/* The process stops right before each system call of the flush in turn. */
static void
test_crash_stop_sweep (Fixture *fx, gconstpointer)
{
  for (const auto &sc : scenarios)
    {
      clear_dir (fx);
      set_up_scenario (fx, sc);
      const Snapshot start = snapshot (fx);
      guint calls = count_flush_calls (fx, sc);
      guint n_old = 0, n_new = 0;
      Windows windows;

      for (guint k = 1; k <= calls + 1; k++)
        {
          restore (fx, start);
          int status = run_child (fx, sc, k, 0, FALSE);
          g_assert_true (WIFEXITED (status));
          g_assert_cmpint (WEXITSTATUS (status), ==, k <= calls ? KIVPAYG_EFI_FAULT_STOP_STATUS : CHILD_FLUSHED);

          Seen seen = read_independently (fx, sc, &windows);
          gboolean ours_new = read_old_or_new (fx, sc);
          assert_same_reading (seen, ours_new);
          if (ours_new)
            n_new++;
          else
            {
              /* Once the new store is there it stays. */
              g_assert_cmpuint (n_new, ==, 0);
              n_old++;
            }
        }
      g_test_message ("%u system calls: %u stops leave the old store, %u the new; an independent reader "
                      "meets an uncommitted placeholder after %u, two variables of a block after %u",
                      calls, n_old, n_new, windows.uncommitted, windows.duplicate);
      g_assert_cmpuint (n_old, >, 0);
      g_assert_cmpuint (n_new, >, 0);
      /* The placeholder is created once, in one write; each replaced
       * variable goes in one deletion of five system calls, right after the
       * commit. */
      g_assert_cmpuint (windows.uncommitted, <=, sc.old_blocks == NULL ? 1 : 0);
      g_assert_cmpuint (windows.duplicate, <=, 5 * replaced_blocks (sc));
    }
}

/* Each system call of the flush fails in turn.  The process ending there
 * leaves the old or the new store; flushing again in the same process
 * leaves the new one. */
static void
test_crash_failure_sweep (Fixture *fx, gconstpointer errsv_data)
{
  const int errsv = GPOINTER_TO_INT (errsv_data);

  for (const auto &sc : scenarios)
    {
      clear_dir (fx);
      set_up_scenario (fx, sc);
      const Snapshot start = snapshot (fx);
      guint calls = count_flush_calls (fx, sc);
      guint n_failed = 0;
      Windows windows;

      for (guint k = 1; k <= calls; k++)
        {
          restore (fx, start);
          int status = run_child (fx, sc, k, errsv, FALSE);
          g_assert_true (WIFEXITED (status));
          g_assert_true (WEXITSTATUS (status) == CHILD_FLUSHED || WEXITSTATUS (status) == CHILD_FLUSH_FAILED);
          if (WEXITSTATUS (status) == CHILD_FLUSH_FAILED)
            n_failed++;
          Seen seen = read_independently (fx, sc, &windows);
          /* A failed write of the placeholder takes it away again. */
          g_assert_true (seen != Seen::UNCOMMITTED_PLACEHOLDER);
          assert_same_reading (seen, read_old_or_new (fx, sc));
          g_assert_false (has_var (fx, "fault"));

          restore (fx, start);
          status = run_child (fx, sc, k, errsv, TRUE);
          g_assert_true (WIFEXITED (status));
          g_assert_cmpint (WEXITSTATUS (status), ==, CHILD_FLUSHED);
          g_assert_true (read_old_or_new (fx, sc));
        }
      /* At least every open and write of a variable and every deletion. */
      g_assert_cmpuint (n_failed, >=, 2 * sc.writes + sc.unlinks);
      /* Only a deletion after the commit that fails leaves two variables of
       * a block, of the one block whose deletion failed. */
      g_test_message ("%u system calls; the independent reader meets two variables of a block after %u",
                      calls, windows.duplicate);
      g_assert_cmpuint (windows.duplicate, <=, 5 * replaced_blocks (sc));
    }
}

/* Through the block store ---------------------------------------------------- */

static KpnNvmAngaza *
store_on_efi (KpgClock *clock)
{
  g_autoptr(GError) error = NULL;
  KpnNvmAngaza *store = kpn_nvm_angaza_new (clock);
  g_autoptr(KpnNvmBackend) backend = new_backend ();

  g_assert_true (kpn_nvm_resolve_backend (KPN_NVM (store), backend, NULL, &error));
  g_assert_no_error (error);
  return store;
}

static void
assert_store_block (KpnNvmAngaza *store, guint8 id, const payg_nv_block_t &want)
{
  payg_nv_block_t got;
  g_assert_cmpint (kpn_nvm_angaza_read (store, id, &got), ==, 0);
  g_assert_cmpmem (got.bytes, 8, want.bytes, 8);
}

static void
test_block_store_round_trip (Fixture *fx, gconstpointer)
{
  static constexpr gint64 NOW = 1700000000;
  g_autoptr(KpgTestClock) clock = kpg_test_clock_new (NOW, 10);
  g_autoptr(GError) error = NULL;

  put_storage (fx);
  const std::array<payg_nv_block_t, 4> first = {
    block_of (0, 2), block_of (1, 2), block_of (2, 2), block_of (3, 2),
  };
  {
    g_autoptr(KpnNvmAngaza) store = store_on_efi (KPG_CLOCK (clock));
    g_assert_false (kpn_nvm_is_present (KPN_NVM (store)));
    kpn_nvm_angaza_write (store, first.data (), first.size ());
    /* Not stored yet: the idle flush creates no store. */
    while (g_main_context_iteration (NULL, FALSE))
      ;
    assert_vars (fx, "efi_storage");
    g_assert_true (kpn_nvm_flush (KPN_NVM (store), TRUE, &error));
    g_assert_no_error (error);
  }
  assert_vars (fx, "efi_storage timestamp_2 ablock_0_2 ablock_1_2 ablock_2_2 ablock_3_2");

  kpg_test_clock_advance (KPG_TEST_CLOCK (clock), 60);
  {
    g_autoptr(KpnNvmAngaza) store = store_on_efi (KPG_CLOCK (clock));
    g_assert_true (kpn_nvm_is_present (KPN_NVM (store)));
    g_assert_cmpint (kpn_nvm_get_time (KPN_NVM (store)), ==, NOW * G_USEC_PER_SEC);
    for (guint8 id = 0; id < 4; id++)
      assert_store_block (store, id, first[id]);
    payg_nv_block_t out;
    g_assert_cmpint (kpn_nvm_angaza_read (store, 4, &out), ==, 1);

    /* A present store flushes from the idle callback. */
    const payg_nv_block_t changed = block_of (2, 3);
    kpn_nvm_angaza_write (store, &changed, 1);
    while (g_main_context_iteration (NULL, FALSE))
      ;
  }
  assert_vars (fx, "efi_storage timestamp_3 ablock_0_2 ablock_1_2 ablock_2_3 ablock_3_2");
  {
    g_autoptr(KpnNvmAngaza) store = store_on_efi (KPG_CLOCK (clock));
    g_assert_cmpint (kpn_nvm_get_time (KPN_NVM (store)), ==, (NOW + 60) * G_USEC_PER_SEC);
    assert_store_block (store, 1, first[1]);
    assert_store_block (store, 2, block_of (2, 3));
  }
}

/* A bad record from the engine stays out of the variables: the store keeps
 * the block it had, the next flush writes only sound blocks, and the store
 * reads back as the block store held it. */
static void
test_block_store_bad_block (Fixture *fx, gconstpointer)
{
  g_autoptr(KpgTestClock) clock = kpg_test_clock_new (1700000000, 10);
  g_autoptr(GError) error = NULL;

  put_storage (fx);
  put_vars (fx, "m2:5000 b0/2 b1/2");
  {
    g_autoptr(KpnNvmAngaza) store = store_on_efi (KPG_CLOCK (clock));
    const payg_nv_block_t bad = test_block_new_invalid (1, 0x77);
    g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                           "kpn_nvm_angaza_write: assertion 'payg_nv_block_is_valid (block)' failed");
    kpn_nvm_angaza_write (store, &bad, 1);
    g_test_assert_expected_messages ();

    /* A later sound write flushes. */
    const payg_nv_block_t good = block_of (0, 3);
    kpn_nvm_angaza_write (store, &good, 1);
    g_assert_true (kpn_nvm_flush (KPN_NVM (store), TRUE, &error));
    g_assert_no_error (error);
    assert_store_block (store, 1, block_of (1, 2));
  }
  assert_vars (fx, "efi_storage timestamp_3 ablock_0_3 ablock_1_2");

  g_autoptr(KpnNvmAngaza) store = store_on_efi (KPG_CLOCK (clock));
  assert_store_block (store, 0, block_of (0, 3));
  assert_store_block (store, 1, block_of (1, 2));
}

int
main (int argc, char **argv)
{
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_test_init (&argc, &argv, NULL);

#define ADD(path, func) g_test_add (path, Fixture, NULL, fixture_set_up, func, fixture_tear_down)
  ADD ("/efi-backend/construct", test_construct);
  ADD ("/efi-backend/read/cases", test_read_cases);
  g_test_add_func ("/efi-backend/read/fault-anywhere", test_read_fault_anywhere);
  ADD ("/efi-backend/read/uncommitted", test_read_uncommitted);
  ADD ("/efi-backend/read/prune-failure", test_read_prune_failure);
  ADD ("/efi-backend/flush/transactions", test_flush_transactions);
  ADD ("/efi-backend/flush/bad-block-id", test_write_blocks_bad_id);
  ADD ("/efi-backend/flush/refused-deletion", test_flush_refused_deletion);
  ADD ("/efi-backend/flush/retry", test_flush_retry);
  ADD ("/efi-backend/flush/placeholder-fails", test_flush_placeholder_fails);
  ADD ("/efi-backend/mark-all-dirty", test_mark_all_dirty);
  ADD ("/efi-backend/crash/stop-sweep", test_crash_stop_sweep);
  g_test_add ("/efi-backend/crash/enospc-sweep", Fixture, GINT_TO_POINTER (ENOSPC),
              fixture_set_up, test_crash_failure_sweep, fixture_tear_down);
  g_test_add ("/efi-backend/crash/eio-sweep", Fixture, GINT_TO_POINTER (EIO),
              fixture_set_up, test_crash_failure_sweep, fixture_tear_down);
  ADD ("/efi-backend/block-store/round-trip", test_block_store_round_trip);
  ADD ("/efi-backend/block-store/bad-block", test_block_store_bad_block);
#undef ADD

  /* The reads and the sweeps again, the tree listed back to front. */
#define ADD_REVERSED(path, data, func)                                                                                 \
  g_test_add ("/efi-backend/reversed" path, Fixture, data, fixture_set_up_reversed, func, fixture_tear_down)
  ADD_REVERSED ("/read/cases", NULL, test_read_cases);
  ADD_REVERSED ("/read/uncommitted", NULL, test_read_uncommitted);
  ADD_REVERSED ("/read/prune-failure", NULL, test_read_prune_failure);
  ADD_REVERSED ("/crash/stop-sweep", NULL, test_crash_stop_sweep);
  ADD_REVERSED ("/crash/enospc-sweep", GINT_TO_POINTER (ENOSPC), test_crash_failure_sweep);
  ADD_REVERSED ("/crash/eio-sweep", GINT_TO_POINTER (EIO), test_crash_failure_sweep);
  ADD_REVERSED ("/block-store/round-trip", NULL, test_block_store_round_trip);
#undef ADD_REVERSED

  return g_test_run ();
}
