/* Faults over a provisioning run's flushes: a demonstration run in-process,
 * in a child process per point, with one system call of the flushes failing
 * (EIO, ENOSPC, EPERM, EBUSY) or the process stopping before it, as a power
 * cut would stop it.  For the UEFI variable store (no store file, a
 * directory laid out like efivarfs), listed in the directory's order and
 * back to front, and for a store file.
 *
 * Every point must end with the run completing or reporting an error, and the
 * store must read afterwards, with a fresh backend and block store, as
 * before the run (nothing) or as after it (the four blocks of the
 * provisioned identity), never torn.  The one other outcome is the fault
 * marker a deletion refused as busy or not permitted leaves in UEFI
 * variables, which must read as "while pruning: Data store fault".  A second
 * run on the same medium then provisions a device left with nothing, and
 * finds one left provisioned already provisioned.
 *
 * The UEFI variables are read first by an independent reader following
 * their reading rules alone (tests/libkiv-payg-angaza/independent-reader.h),
 * as the laptop's own software reads them: it must see what this program
 * sees.  The one state it cannot read is the first flush stopped between
 * creating its placeholder marker and writing it, which a restart drops. */
#include <config.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "cmdline.h"
#include "efi-private.h"
#include "efi.h"
#include "independent-reader.h"
#include "nvm-angaza.h"
#include "nvm-auto-resolve.h"
#include "nvm-backend-efi.h"
#include "file-replace-private.h"
#include "nvm-backend-file.h"
#include "paths-private.h"
#include "payg.h"
#include "program-harness.h"
#include "provision-run.h"
#include "storage-setup.h"

#define FAULT_NAME "KIVPAYG_fault-" KIVPAYG_EFI_VENDOR_GUID

/* Exit status of a child whose run reported its failure (the program's
 * status 2). */
static constexpr int RUN_FAILED = 2;
static constexpr int STOPPED = KIVPAYG_EFI_FAULT_STOP_STATUS;

static const int fault_errnos[] = { EIO, ENOSPC, EPERM, EBUSY, 0 };

enum class Store
{
  EFI,
  FILE,
};

struct Bench
{
  std::string dir;
  std::string efivars;  /* the UEFI variables */
  std::string store_dir;
  std::string store;    /* the store file */
  std::string no_dev;   /* an empty device directory: no eMMC */
  std::string sys_block;
  std::string result;   /* a child's error message */

  Bench ()
  {
    g_autofree char *d = g_dir_make_tmp ("flush-faults-XXXXXX", NULL);
    g_assert_nonnull (d);
    dir = d;
    efivars = dir + "/efivars";
    store_dir = dir + "/store";
    store = store_dir + "/angaza";
    no_dev = dir + "/dev";
    sys_block = dir + "/block";
    result = dir + "/result";
    for (const std::string *p : { &efivars, &store_dir, &no_dev, &sys_block })
      g_assert_cmpint (g_mkdir (p->c_str (), 0700), ==, 0);
  }

  ~Bench () { kpt::remove_tree (dir.c_str ()); }

  /* Back to an empty medium. */
  void
  wipe (void)
  {
    kpt::remove_tree (efivars.c_str ());
    kpt::remove_tree (store_dir.c_str ());
    g_assert_cmpint (g_mkdir (efivars.c_str (), 0700), ==, 0);
    g_assert_cmpint (g_mkdir (store_dir.c_str (), 0700), ==, 0);
    g_remove (result.c_str ());
  }
};

/* The file backend's system calls, counted, with one fault armed. -------- */

static guint file_calls;
static guint file_fault_nth;
static int file_fault_errsv;

static bool
file_fault (void)
{
  file_calls++;
  if (file_fault_nth == 0 || file_calls != file_fault_nth)
    return false;
  if (file_fault_errsv == 0)
    _exit (STOPPED);
  errno = file_fault_errsv;
  return true;
}

static int
f_open (const char *path, int flags, mode_t mode)
{
  return file_fault () ? -1 : open (path, flags, mode);
}

static ssize_t
f_write (int fd, const void *buf, size_t count)
{
  return file_fault () ? -1 : write (fd, buf, count);
}

static int
f_fsync (int fd)
{
  return file_fault () ? -1 : fsync (fd);
}

static int
f_close (int fd)
{
  if (file_fault ())
    {
      /* The descriptor is gone all the same, as the kernel does it. */
      int errsv = errno;
      close (fd);
      errno = errsv;
      return -1;
    }
  return close (fd);
}

static int
f_rename (const char *from, const char *to)
{
  return file_fault () ? -1 : rename (from, to);
}

static int
f_unlink (const char *path)
{
  return file_fault () ? -1 : unlink (path);
}

static int
f_fchown (int fd, uid_t owner, gid_t group)
{
  return file_fault () ? -1 : fchown (fd, owner, group);
}

static int
f_fchmod (int fd, mode_t mode)
{
  return file_fault () ? -1 : fchmod (fd, mode);
}

static const KpgFileReplaceSyscalls counting_file_syscalls = {
  f_open, f_write, f_fsync, f_close, f_rename, f_unlink, f_fchown, f_fchmod,
};

/* The UEFI variable library's calls, counted, noting the first that touches
 * a transaction marker: the start of the run's first flush. ------------ */

static guint efi_calls;
static guint efi_first_flush_call;

static void
efi_count (const char *path)
{
  efi_calls++;
  if (efi_first_flush_call == 0 && path != nullptr && strstr (path, "KIVPAYG_timestamp_") != nullptr)
    efi_first_flush_call = efi_calls;
}

static const KivpaygEfiSyscalls *
real_efi (void)
{
  return kivpayg_efi_private_get_real_syscalls ();
}

static const KivpaygEfiSyscalls tracing_efi_syscalls = {
  [] (int dirfd, const char *path, int flags, mode_t mode) { efi_count (path); return real_efi ()->openat (dirfd, path, flags, mode); },
  [] (int fd, void *buf, size_t count) { efi_count (nullptr); return real_efi ()->read (fd, buf, count); },
  [] (int fd, const void *buf, size_t count) { efi_count (nullptr); return real_efi ()->write (fd, buf, count); },
  [] (int fd, struct stat *st) { efi_count (nullptr); return real_efi ()->fstat (fd, st); },
  [] (int fd, unsigned long request, void *arg) { efi_count (nullptr); return real_efi ()->ioctl (fd, request, arg); },
  [] (int dirfd, const char *path, int flags) { efi_count (path); return real_efi ()->unlinkat (dirfd, path, flags); },
  [] (int dirfd, const char *path, int mode, int flags) { efi_count (path); return real_efi ()->faccessat (dirfd, path, mode, flags); },
  [] (int fd) { efi_count (nullptr); return real_efi ()->close (fd); },
};

/* Whether this program lists the UEFI variables back to front, in the
 * child's run and in the parent's reads: neither may depend on the order
 * (ext4 lists a directory by hash, tmpfs newest first). */
static gboolean efi_list_reversed;

static void
efi_reset (void)
{
  kivpayg_efi_private_reset ();
  kivpayg_efi_private_set_list_reversed (efi_list_reversed);
}

/* Runs in the child. ---------------------------------------------------- */

static void
quiet_writer_install (void)
{
  /* The run's messages would bury the test's output; warnings stay. */
  g_log_set_writer_func ([] (GLogLevelFlags level, const GLogField *fields, gsize n, gpointer data) {
    if ((level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) != 0)
      return G_LOG_WRITER_HANDLED;
    return g_log_writer_default (level, fields, n, data);
  }, NULL, NULL);
  /* The test framework's own handler prints debug lines as comments. */
  g_log_set_default_handler ([] (const char *domain, GLogLevelFlags level, const char *message, gpointer data) {
    if ((level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) == 0)
      g_log_default_handler (domain, level, message, data);
  }, NULL);
}

/* One demonstration run; the exit status says how it ended. */
[[noreturn]] static void
child_run (const Bench &b, Store store, bool measure, guint nth, int errsv)
{
  g_autoptr(GError) error = NULL;

  efi_reset ();
  kpg_path_set_for_testing (KPG_PATH_KIND_DEV, b.no_dev.c_str ());
  kpg_path_set_for_testing (KPG_PATH_KIND_SYS_BLOCK, b.sys_block.c_str ());

  KpaRunInputs inputs = {};
  inputs.payg_id = KPA_DEMONSTRATION_PAYG_ID;
  inputs.secret = kpa_demonstration_secret.data ();
  inputs.identity_given = TRUE;
  inputs.legacy = FALSE;
  inputs.skip_sanity_check = TRUE;

  if (store == Store::EFI)
    {
      /* Where automatic resolution looks for a store file when the UEFI
       * variables are passed over: a directory that does not exist. */
      g_setenv ("KPN_NVM_BACKEND_FILE_PATH", (b.dir + "/missing/angaza").c_str (), TRUE);
      kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, b.efivars.c_str ());
      g_assert_true (kivpayg_efi_init (0, &error));
      if (measure)
        kivpayg_efi_private_set_syscalls (&tracing_efi_syscalls);
      else
        kivpayg_efi_private_inject_fault (KIVPAYG_EFI_SYSCALL_ALL, nth, errsv);
    }
  else
    {
      g_assert_true (kivpayg_efi_init (KIVPAYG_EFI_INIT_FAKE, &error));
      inputs.nvm_path = b.store.c_str ();
      file_fault_nth = measure ? 0 : nth;
      file_fault_errsv = errsv;
      kpg_file_replace_set_syscalls (&counting_file_syscalls);
    }

  gboolean ok = run (&inputs, &error);
  if (measure)
    {
      g_assert_true (ok);
      /* Calls of the whole run, and the first of its flushes (1-based). */
      guint total = store == Store::EFI ? efi_calls : file_calls;
      guint first = store == Store::EFI ? efi_first_flush_call : 1;
      g_autofree char *text = g_strdup_printf ("%u %u", first, total);
      g_assert_true (g_file_set_contents (b.result.c_str (), text, -1, NULL));
    }
  else if (!ok)
    {
      g_assert_nonnull (error);
      g_assert_true (g_file_set_contents (b.result.c_str (), error->message, -1, NULL));
    }
  exit (ok ? 0 : RUN_FAILED);
}

static int
fork_run (const Bench &b, Store store, bool measure, guint nth, int errsv)
{
  fflush (stdout);
  fflush (stderr);
  pid_t pid = fork ();
  g_assert_cmpint (pid, >=, 0);
  if (pid == 0)
    child_run (b, store, measure, nth, errsv);

  int status = 0;
  g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
  if (!WIFEXITED (status))
    g_error ("the run died with signal %d (call %u, %s)", WTERMSIG (status), nth, g_strerror (errsv));
  return WEXITSTATUS (status);
}

/* Checks in the parent. -------------------------------------------------- */

enum class Outcome
{
  NOTHING,
  PROVISIONED,
  FAULT_MARKER,
};

static const char *
outcome_name (Outcome o)
{
  return o == Outcome::NOTHING ? "nothing" : o == Outcome::PROVISIONED ? "provisioned" : "fault marker";
}

/* How a later boot sees the store: a fresh backend and block store. */
static Outcome
read_store (const Bench &b, Store store, const char *point)
{
  g_autoptr(GError) error = NULL;
  g_autoptr(KpnNvmBackend) backend = NULL;

  if (store == Store::EFI)
    {
      efi_reset ();
      kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, b.efivars.c_str ());
      g_assert_true (kivpayg_efi_init (0, &error));
      backend = kpn_nvm_backend_efi_new (NULL, &error);
      if (backend == NULL)
        {
          /* The marker is written before the flushes. */
          g_error ("%s: the store cannot be opened: %s", point, error->message);
        }
    }
  else
    {
      g_autoptr(GFile) file = g_file_new_for_path (b.store.c_str ());
      backend = kpn_nvm_backend_file_new (file, NULL, &error);
      g_assert_no_error (error);
    }

  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (NULL);
  gboolean loaded = kpn_nvm_load_backend (KPN_NVM (nvm), backend, NULL, &error);
  if (store == Store::EFI)
    kivpayg_efi_private_reset ();

  if (!loaded)
    {
      if (g_error_matches (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT))
        return Outcome::NOTHING;
      if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA)
          && g_str_equal (error->message, "while pruning: Data store fault"))
        return Outcome::FAULT_MARKER;
      g_error ("%s: the store is unreadable: %s", point, error->message);
    }

  guint held = 0;
  std::array<payg_nv_block_t, KPN_NVM_ANGAZA_N_SLOTS> blocks;
  for (guint8 id = 0; id < KPN_NVM_ANGAZA_N_SLOTS; id++)
    if (kpn_nvm_angaza_read (nvm, id, &blocks[id]) == 0)
      held |= 1u << id;
  if (held == 0)
    return Outcome::NOTHING;
  if (held != 0xf)
    g_error ("%s: the store holds a torn block set 0x%08x", point, held);

  const guint8 *secret = kpa_demonstration_secret.data ();
  const guint8 *b0 = blocks[0].bytes;
  for (guint id = 0; id < 4; id++)
    g_assert_true (payg_nv_block_is_valid (&blocks[id]));
  g_assert_cmpuint ((guint32) b0[3] << 24 | (guint32) b0[4] << 16 | (guint32) b0[5] << 8 | b0[6], ==, KPA_DEMONSTRATION_PAYG_ID);
  g_assert_cmpmem (blocks[1].bytes + 1, 6, secret, 6);
  g_assert_cmpmem (blocks[2].bytes + 1, 6, secret + 6, 6);
  g_assert_cmpmem (blocks[3].bytes + 1, 4, secret + 12, 4);
  return Outcome::PROVISIONED;
}

/* How the independent reader sees the UEFI variables (on a copy: this
 * program's read comes next).  *@uncommitted is set for the one state it
 * cannot read. */
static Outcome
read_independently (const Bench &b, const char *point, bool *uncommitted)
{
  *uncommitted = false;
  /* No marker that a writer following the same rules would never delete. */
  if (g_file_test ((b.efivars + "/KIVPAYG_timestamp_0-" KIVPAYG_EFI_VENDOR_GUID).c_str (), G_FILE_TEST_EXISTS))
    g_error ("%s: a marker 0 is left", point);

  kpt::IndependentRead read = kpt::independent_read_copy (b.efivars, false);
  if (read.kind == kpt::IndependentRead::FAILED && read.empty_variable)
    {
      /* The placeholder, created and not written: nothing after a restart. */
      std::string placeholder = b.efivars + "/KIVPAYG_timestamp_1-" KIVPAYG_EFI_VENDOR_GUID;
      GStatBuf st;
      if (g_stat (placeholder.c_str (), &st) != 0 || st.st_size != 0)
        g_error ("%s: the independent reader fails: %s", point, read.message.c_str ());
      *uncommitted = true;
      read = kpt::independent_read_copy (b.efivars, true);
    }

  switch (read.kind)
    {
    case kpt::IndependentRead::NOT_PRESENT:
      return Outcome::NOTHING;
    case kpt::IndependentRead::FAILED:
      if (read.message == "while pruning: Data store fault")
        return Outcome::FAULT_MARKER;
      g_error ("%s: the independent reader fails: %s", point, read.message.c_str ());
    case kpt::IndependentRead::STORE:
      break;
    }

  const guint8 *image = read.image.data ();
  guint32 mask = (guint32) image[4] << 24 | (guint32) image[5] << 16 | (guint32) image[6] << 8 | image[7];
  if (mask != 0xf)
    g_error ("%s: the independent reader sees a torn block set 0x%08x", point, mask);
  const guint8 *b0 = image + 16;
  const guint8 *secret = kpa_demonstration_secret.data ();
  g_assert_cmpuint ((guint32) b0[3] << 24 | (guint32) b0[4] << 16 | (guint32) b0[5] << 8 | b0[6], ==,
                    KPA_DEMONSTRATION_PAYG_ID);
  g_assert_cmpmem (image + 16 + 8 + 1, 6, secret, 6);
  g_assert_cmpmem (image + 16 + 16 + 1, 6, secret + 6, 6);
  g_assert_cmpmem (image + 16 + 24 + 1, 4, secret + 12, 4);
  return Outcome::PROVISIONED;
}

static void
check_point (const Bench &b, Store store, guint nth, int errsv, int status, guint *tally)
{
  g_autofree char *point = g_strdup_printf ("call %u, %s", nth, errsv != 0 ? g_strerror (errsv) : "stop");
  g_autofree char *message = NULL;

  switch (status)
    {
    case 0:
      break;
    case RUN_FAILED:
      g_assert_true (g_file_get_contents (b.result.c_str (), &message, NULL, NULL));
      g_assert_cmpstr (message, !=, "");
      break;
    case STOPPED:
      g_assert_cmpint (errsv, ==, 0);
      break;
    default:
      g_error ("%s: the run ended with status %d", point, status);
    }

  bool uncommitted = false;
  Outcome independent = store == Store::EFI ? read_independently (b, point, &uncommitted) : Outcome::NOTHING;

  Outcome first = read_store (b, store, point);
  if (store == Store::EFI && independent != first)
    g_error ("%s: this program reads %s, the independent reader %s", point, outcome_name (first),
             outcome_name (independent));
  if (uncommitted)
    {
      /* Only a stop leaves the placeholder unwritten: a failed write takes
       * it away again. */
      g_assert_cmpint (status, ==, STOPPED);
      tally[3]++;
    }
  /* A later read sees the same: what a read tidies up stays tidied. */
  Outcome again = read_store (b, store, point);
  g_assert_true (first == again);

  if (status == 0 && first != Outcome::PROVISIONED)
    g_error ("%s: the run succeeded but the store holds %s", point, outcome_name (first));
  if (first == Outcome::FAULT_MARKER)
    {
      if (errsv != EBUSY && errsv != EPERM)
        g_error ("%s: fault marker after a fault that is no refusal", point);
      g_autofree char *text = NULL;
      gsize len = 0;
      g_assert_true (g_file_get_contents ((b.efivars + "/" FAULT_NAME).c_str (), &text, &len, NULL));
      g_assert_cmpuint (len, >, 4);
      g_assert_true (g_str_has_prefix (text + 4, "Failed write: "));
    }

  if (store == Store::FILE && status != STOPPED)
    {
      /* A failed replacement leaves no temporary file behind. */
      g_autoptr(GDir) dir = g_dir_open (b.store_dir.c_str (), 0, NULL);
      const char *name;
      while ((name = g_dir_read_name (dir)) != NULL)
        if (!g_str_equal (name, "angaza"))
          g_error ("%s: left behind %s", point, name);
    }

  tally[(int) first]++;
  g_test_message ("%s: %s%s%s", point, outcome_name (first), message != NULL ? ", run failed: " : "",
                  message != NULL ? message : "");

  /* The line runs the program again on the same device: after a stop, and
   * after a refusal (which may leave the fault marker); the other errors
   * leave the same states and are skipped to keep the sweep short. */
  if (errsv != 0 && errsv != EBUSY)
    return;
  g_remove (b.result.c_str ());
  int again_status = fork_run (b, store, false, 0, 0);
  switch (first)
    {
    case Outcome::NOTHING:
      if (again_status != 0 || read_store (b, store, point) != Outcome::PROVISIONED)
        g_error ("%s: a second run did not provision (status %d)", point, again_status);
      if (store == Store::FILE)
        {
          /* Its flushes removed what the stopped one left. */
          g_autoptr(GDir) dir = g_dir_open (b.store_dir.c_str (), 0, NULL);
          for (const char *name = g_dir_read_name (dir); name != NULL; name = g_dir_read_name (dir))
            if (!g_str_equal (name, "angaza"))
              g_error ("%s: the second run left %s behind", point, name);
        }
      break;
    case Outcome::PROVISIONED:
      {
        g_autofree char *again_message = NULL;
        g_assert_cmpint (again_status, ==, RUN_FAILED);
        g_assert_true (g_file_get_contents (b.result.c_str (), &again_message, NULL, NULL));
        g_assert_cmpstr (again_message, ==, "Device is already provisioned");
      }
      break;
    case Outcome::FAULT_MARKER:
      /* The store stays out of use until the fault marker is removed: the
       * UEFI variables are passed over, nothing else can hold the store,
       * and the run fails. */
      g_assert_cmpint (again_status, ==, RUN_FAILED);
      g_assert_true (g_file_test ((b.efivars + "/" FAULT_NAME).c_str (), G_FILE_TEST_EXISTS));
      break;
    }
}

static void
sweep (Store store)
{
  Bench b;

  g_assert_cmpint (fork_run (b, store, true, 0, 0), ==, 0);
  g_autofree char *text = NULL;
  g_assert_true (g_file_get_contents (b.result.c_str (), &text, NULL, NULL));
  guint first = 0, total = 0;
  g_assert_cmpint (sscanf (text, "%u %u", &first, &total), ==, 2);
  g_assert_cmpuint (first, >, 0);
  g_assert_cmpuint (first, <=, total);
  g_assert_true (read_store (b, store, "no fault") == Outcome::PROVISIONED);
  g_test_message ("%u calls in the run, the flushes from call %u", total, first);

  /* nothing, provisioned, fault marker; unwritten placeholder */
  guint tally[4] = {};
  for (guint nth = first; nth <= total; nth++)
    for (int errsv : fault_errnos)
      {
        b.wipe ();
        int status = fork_run (b, store, false, nth, errsv);
        check_point (b, store, nth, errsv, status, tally);
      }

  if (store == Store::EFI)
    {
      g_test_message ("the independent reader cannot read %u of these states (unwritten placeholder)", tally[3]);
      g_assert_cmpuint (tally[3], <=, 1);
    }

  /* Both sides of the commit were reached. */
  g_assert_cmpuint (tally[(int) Outcome::NOTHING], >, 0);
  g_assert_cmpuint (tally[(int) Outcome::PROVISIONED], >, 0);
  if (store == Store::EFI)
    g_assert_cmpuint (tally[(int) Outcome::FAULT_MARKER], >, 0);
}

static void
test_efi (gconstpointer reversed)
{
  efi_list_reversed = GPOINTER_TO_INT (reversed);
  sweep (Store::EFI);
  efi_list_reversed = FALSE;
}

static void
test_file (void)
{
  sweep (Store::FILE);
}

int
main (int argc, char **argv)
{
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_test_init (&argc, &argv, NULL);
  /* The run warns about the faults it meets, as the program would. */
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  quiet_writer_install ();

  g_test_add_data_func ("/system/flush-faults/efi", GINT_TO_POINTER (FALSE), test_efi);
  g_test_add_data_func ("/system/flush-faults/efi-reversed", GINT_TO_POINTER (TRUE), test_efi);
  g_test_add_func ("/system/flush-faults/file", test_file);

  return g_test_run ();
}
