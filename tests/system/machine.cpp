/*
 * Builds a fake machine for the program under test. The constructor lays out a temporary tree of
 * UEFI variables, block-device switches, DMI files, a boot directory and an enrollment script;
 * launch() turns it into an ordered list of Op steps that the child runs between fork and exec to
 * mount those parts over /dev, /sys, /usr/bin, /boot, /var/lib and, when asked, /run and two
 * identity files. Every path the steps use points into strings the Machine computed earlier, since
 * the child may not allocate, so the Machine must outlive the spawn and keep those strings
 * unchanged. Tests change the tree directly and read it back through the accessors.
 */
#include <config.h>

#include "machine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "efi.h"

namespace kpt
{

namespace
{

/* One step of the child's set-up; the strings live in the Machine. */
struct Op
{
  // Each kind maps to one call in run_plan; a and b are borrowed pointers, never owned.
  enum Kind
  {
    UNSHARE,
    MAKE_PRIVATE,
    TMPFS,     /* a */
    MKDIR,     /* a */
    TOUCH,     /* a */
    BIND,      /* a onto b */
    MOVE,      /* mount at a moved to b */
    OVERLAY,   /* on a with options b */
    WRITE,     /* file a with text b, executable */
  } kind;
  const char *a = nullptr;
  const char *b = nullptr;
};

// Allocated per launch and freed by the launcher's destroy notify, so each spawn owns its plan.
struct ChildPlan
{
  std::vector<Op> ops;
};

/* Async-signal-safe: runs between fork and exec. */
[[noreturn]] void
die (const char *what, const char *path)
{
  // errno is captured before anything else can change it.
  int errsv = errno;
  const char *text = strerror (errsv);
  // Pieces are written one by one without formatting, e.g. "machine set-up: bind /sys/block: No
  // such file or directory"; a null path leaves an empty piece.
  const char *parts[] = { "machine set-up: ", what, " ", path != nullptr ? path : "", ": ", text, "\n" };
  for (const char *p : parts)
    if (write (2, p, strlen (p)) < 0)
      break;
  // The child ends before exec, so the program never runs in a half-built namespace.
  _exit (125);
}

void
run_plan (const ChildPlan *plan)
{
  // Steps run strictly in order, each relying on the mounts before it; the first failure ends the
  // child.
  for (const Op &op : plan->ops)
    {
      switch (op.kind)
        {
        case Op::UNSHARE:
          if (unshare (CLONE_NEWNS) != 0)
            die ("unshare", nullptr);
          break;
        case Op::MAKE_PRIVATE:
          // Private recursive propagation keeps every later mount inside this namespace instead of
          // spreading to the host.
          if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            die ("make private", "/");
          break;
        case Op::TMPFS:
          if (mount ("tmpfs", op.a, "tmpfs", 0, "mode=0755") != 0)
            die ("tmpfs", op.a);
          break;
        case Op::MKDIR:
          // An existing directory is accepted, so a step may name one that is already there.
          if (mkdir (op.a, 0755) != 0 && errno != EEXIST)
            die ("mkdir", op.a);
          break;
        case Op::TOUCH:
          {
            // The empty file is a mount point: a bind of a single file needs a file, not a
            // directory, to land on.
            int fd = open (op.a, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
              die ("create", op.a);
            close (fd);
          }
          break;
        case Op::BIND:
          // MS_REC carries any mounts below the source along with it.
          if (mount (op.a, op.b, nullptr, MS_BIND | MS_REC, nullptr) != 0)
            die ("bind", op.b);
          break;
        case Op::MOVE:
          // MS_MOVE carries the whole prepared tree, its binds included, onto the target in one
          // step.
          if (mount (op.a, op.b, nullptr, MS_MOVE, nullptr) != 0)
            die ("move", op.b);
          break;
        case Op::OVERLAY:
          if (mount ("overlay", op.a, "overlay", 0, op.b) != 0)
            die ("overlay", op.a);
          break;
        case Op::WRITE:
          {
            // O_TRUNC replaces an older copy; mode 0755 lets the script run through the overlay.
            int fd = open (op.a, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
            if (fd < 0)
              die ("create", op.a);
            gsize len = strlen (op.b);
            if (write (fd, op.b, len) != (ssize_t) len)
              die ("write", op.a);
            close (fd);
          }
          break;
        }
    }
}

void
child_setup (gpointer data)
{
  run_plan (static_cast<const ChildPlan *> (data));
}

std::string
path (const std::string &dir, const char *name)
{
  // The result is copied into the std::string before the autofree releases the C string.
  g_autofree char *p = g_build_filename (dir.c_str (), name, NULL);
  return p;
}

void
make_dir (const std::string &dir)
{
  g_assert_cmpint (g_mkdir_with_parents (dir.c_str (), 0755), ==, 0);
}

void
write_file (const std::string &file, const std::string &content)
{
  g_autoptr(GError) error = NULL;
  g_assert_true (g_file_set_contents (file.c_str (), content.data (), (gssize) content.size (), &error));
  g_assert_no_error (error);
}

// The order matters: launch indexes child_strings by pairs built from this array.
constexpr const char *DEV_NODES[] = { "null", "zero", "full", "random", "urandom", "tty", "ptmx" };

} // namespace

Machine::Machine ()
{
  g_autoptr(GError) error = NULL;
  g_autofree char *dir = g_dir_make_tmp ("kpa-machine-XXXXXX", &error);
  g_assert_no_error (error);
  root = dir;

  // Host-side paths under root; launch binds each into the child's view.
  efivars = path (root, "efivars");
  block = path (root, "block");
  dmi = path (root, "dmi");
  boot = path (root, "boot");
  varlib = path (root, "varlib");
  emmc_image = path (root, "mmcblk0boot0");
  keygen_args = path (root, "keygen-args");
  keygen_mode = path (root, "keygen-mode");
  devns = path (root, "dev");
  binlayer = path (root, "binlayer");
  bin_upper = path (binlayer, "upper");
  bin_work = path (binlayer, "work");
  script_path = path (bin_upper, "kiv-payg-keygen.sh");
  // The marker's path as the program sees it inside the namespace, used only as a bind target.
  marker_file = "/sys/firmware/efi/efivars/KIVPAYG_efi_storage-" KIVPAYG_EFI_VENDOR_GUID;
  emmc_mount_point = path (devns, "mmcblk0boot0");

  // These must exist on the host; block's subdirectories are made below, parents included.
  for (const std::string *d : { &efivars, &dmi, &boot, &varlib, &devns, &binlayer })
    make_dir (*d);
  make_dir (path (varlib, "kiv-payg"));

  /* Secure Boot off, Setup Mode on, no platform key. */
  static const guint8 off[] = { 0 };
  static const guint8 on[] = { 1 };
  write_variable ("SecureBoot-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID, off, sizeof off);
  write_variable ("SetupMode-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID, on, sizeof on);

  /* Two eMMC devices' switches and one of a disk, nested as sysfs has them. */
  for (const char *dev : { "mmcblk0boot0", "mmcblk0boot1", "sda/sda1" })
    {
      std::string d = path (block, dev);
      make_dir (d);
      // Each switch starts at "1".
      write_file (path (d, "force_ro"), "1\n");
    }

  write_file (path (dmi, "sys_vendor"), "Hewlett-Packard\n");
  write_file (path (dmi, "product_name"), "HP 250 15.6 inch G10 Notebook PC\n");
  write_file (path (dmi, "bios_version"), "F.10\n");
  write_file (path (boot, "BIOS.cap"), "capsule");

  /* The stand-in enrollment script. */
  script_text =
      "#!/bin/sh\n"
      "# Stand-in for the key enrollment script of the test machine.\n"
      "printf '%s\\n' \"$@\" > '"
      + keygen_args
      + "'\n"
        "case \"$(cat '"
      + keygen_mode
      + "' 2>/dev/null)\" in\n"
        "  fails) echo 'keygen: no signing tool found' >&2; exit 3 ;;\n"
        "  no-key) exit 0 ;;\n"
        "esac\n"
        "printf '\\007\\000\\000\\000PK-data' > /sys/firmware/efi/efivars/PK-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID "\n"
        "if [ \"$(cat '"
      + keygen_mode
      + "' 2>/dev/null)\" = enrolls-then-fails ]; then\n"
        "  echo 'cp: cannot create /etc/secureboot/keys/PK.key: Read-only file system' >&2; exit 1\n"
        "fi\n";
  // Upper and work directories sit on one tmpfs, as overlay requires; lowerdir is the real
  // /usr/bin, so every host tool stays visible beside the script.
  overlay_options = "lowerdir=/usr/bin,upperdir=" + bin_upper + ",workdir=" + bin_work;

  // Pairs: index 2i is the host node /dev/<node>, 2i+1 its mount point under devns; the last entry
  // is the pts mount point. E.g. "zero", at i 1, fills indices 2 and 3.
  for (const char *node : DEV_NODES)
    {
      child_strings.push_back (std::string ("/dev/") + node);
      child_strings.push_back (path (devns, node));
    }
  child_strings.push_back (path (devns, "pts"));
}

Machine::~Machine ()
{
  // The mounts existed only in the children's namespaces, so the host tree holds plain files and
  // directories.
  remove_tree (root.c_str ());
}

void
Machine::set_keygen (Keygen mode)
{
  // The text lands in keygen_mode, which the script reads with cat on each run: "fails" exits 3,
  // "no-key" exits 0, any other text or a missing file writes a PK variable into efivars, and
  // "enrolls-then-fails" then exits 1. "enrolls" matches no case, so ENROLLS takes the writing
  // path.
  const char *text = mode == Keygen::FAILS                ? "fails"
                     : mode == Keygen::NO_KEY             ? "no-key"
                     : mode == Keygen::ENROLLS_THEN_FAILS ? "enrolls-then-fails"
                                                          : "enrolls";
  write_file (keygen_mode, text);
}

void
Machine::launch (GSubprocessLauncher *launcher)
{
  auto *plan = new ChildPlan;
  auto add = [plan] (Op::Kind kind, const char *a = nullptr, const char *b = nullptr) {
    plan->ops.push_back (Op { kind, a, b });
  };

  if (emmc)
    {
      // The image is made once and kept, so what the program wrote survives to a later launch of
      // the same Machine.
      std::string zeros (EMMC_IMAGE_SIZE, '\0');
      if (!g_file_test (emmc_image.c_str (), G_FILE_TEST_EXISTS))
        write_file (emmc_image, zeros);
    }
  // The /dev/zero bind over the marker needs an existing file in efivars to land on.
  if (unreadable_marker)
    write_file (path (efivars, "KIVPAYG_efi_storage-" KIVPAYG_EFI_VENDOR_GUID), "");

  add (Op::UNSHARE);
  add (Op::MAKE_PRIVATE);

  /* A /dev of its own: the standard nodes and the pseudo-terminals. */
  add (Op::TMPFS, devns.c_str ());
  // Each node gets an empty file on the tmpfs with the host's node bound onto it.
  for (gsize i = 0; i < G_N_ELEMENTS (DEV_NODES); i++)
    {
      add (Op::TOUCH, child_strings[2 * i + 1].c_str ());
      add (Op::BIND, child_strings[2 * i].c_str (), child_strings[2 * i + 1].c_str ());
    }
  add (Op::MKDIR, child_strings.back ().c_str ());
  // The host's /dev/pts is bound whole, so pseudo-terminals the test opens are reachable from the
  // program.
  add (Op::BIND, "/dev/pts", child_strings.back ().c_str ());
  if (emmc)
    {
      // The image file is bound onto an empty file, so after the move the program sees it as
      // /dev/mmcblk0boot0.
      add (Op::TOUCH, emmc_mount_point.c_str ());
      add (Op::BIND, emmc_image.c_str (), emmc_mount_point.c_str ());
    }
  // The move comes after every bind into devns; binds made afterwards would land on the host
  // directory, not on /dev.
  add (Op::MOVE, devns.c_str (), "/dev");

  /* /sys */
  add (Op::TMPFS, "/sys");
  // The tmpfs over /sys hides the real sysfs; these directories are created on it as bind targets,
  // parents first.
  for (const char *d : { "/sys/firmware", "/sys/firmware/efi", "/sys/firmware/efi/efivars", "/sys/block",
                         "/sys/class", "/sys/class/dmi", "/sys/class/dmi/id" })
    add (Op::MKDIR, d);
  // efivars, block and dmi are bound from the host tree, so the test sees the program's writes
  // directly.
  add (Op::BIND, efivars.c_str (), "/sys/firmware/efi/efivars");
  add (Op::BIND, block.c_str (), "/sys/block");
  add (Op::BIND, dmi.c_str (), "/sys/class/dmi/id");
  // /dev/zero here is already the namespace's own, a bind of the host's node.
  if (unreadable_marker)
    add (Op::BIND, "/dev/zero", marker_file.c_str ());

  /* /usr/bin with the script on top; the layer is a tmpfs, so that any
   * file system may hold the machine's directory. */
  add (Op::TMPFS, binlayer.c_str ());
  // The upper and work directories are made on the fresh layer tmpfs, and the script goes into
  // upper before the overlay exists.
  add (Op::MKDIR, bin_upper.c_str ());
  add (Op::MKDIR, bin_work.c_str ());
  add (Op::WRITE, script_path.c_str (), script_text.c_str ());
  add (Op::OVERLAY, "/usr/bin", overlay_options.c_str ());

  add (Op::BIND, boot.c_str (), "/boot");
  add (Op::BIND, varlib.c_str (), "/var/lib");

  if (!machine_id_file.empty ())
    add (Op::BIND, machine_id_file.c_str (), "/etc/machine-id");
  if (!boot_id_file.empty ())
    add (Op::BIND, boot_id_file.c_str (), "/proc/sys/kernel/random/boot_id");

  if (!journal_dir.empty ())
    {
      add (Op::TMPFS, "/run");
      add (Op::MKDIR, "/run/systemd");
      add (Op::MKDIR, "/run/systemd/journal");
      add (Op::BIND, journal_dir.c_str (), "/run/systemd/journal");
    }

  // The plan's steps point into this Machine's strings, so the Machine must outlive the spawn.
  g_subprocess_launcher_set_child_setup (launcher, child_setup, plan,
                                         [] (gpointer p) { delete static_cast<ChildPlan *> (p); });

  // KPA_TEST_FAKE_RTC names the library to preload and must be set, or the test fails here.
  const char *fake_rtc = g_getenv ("KPA_TEST_FAKE_RTC");
  g_assert_nonnull (fake_rtc);
  g_subprocess_launcher_setenv (launcher, "LD_PRELOAD", fake_rtc, TRUE);
  if (rtc_mode != nullptr)
    g_subprocess_launcher_setenv (launcher, "KPA_FAKE_RTC", rtc_mode, TRUE);
  /* A sanitized program accepts the preload ahead of its runtime. */
  const char *asan = g_getenv ("ASAN_OPTIONS");
  // A ':' is added only after a non-empty value: unset gives "verify_asan_link_order=0",
  // "detect_leaks=0" gives "detect_leaks=0:verify_asan_link_order=0".
  g_autofree char *asan_options = g_strdup_printf ("%s%sverify_asan_link_order=0", asan != nullptr ? asan : "",
                                                   asan != nullptr && *asan != '\0' ? ":" : "");
  g_subprocess_launcher_setenv (launcher, "ASAN_OPTIONS", asan_options, TRUE);
  // program_launcher_new sets FAKE_EFI_KEYSTORE before calling this setup, so a Machine run
  // removes it again.
  g_subprocess_launcher_unsetenv (launcher, "FAKE_EFI_KEYSTORE");
}

LauncherSetup
Machine::setup (void)
{
  // this is captured as a raw pointer; the Machine must outlive every launcher that uses the
  // setup.
  return [this] (GSubprocessLauncher *launcher) { launch (launcher); };
}

void
Machine::write_variable (const char *fullname, const void *value, gsize len)
{
  // The explicit length keeps the three zero bytes, which a C string would cut off; e.g. value {1}
  // gives the five bytes 07 00 00 00 01.
  std::string content ("\x07\0\0\0", 4);
  content.append (static_cast<const char *> (value), len);
  write_file (path (efivars, fullname), content);
}

gboolean
Machine::has_variable (const char *fullname)
{
  return g_file_test (path (efivars, fullname).c_str (), G_FILE_TEST_EXISTS);
}

std::string
Machine::read_variable (const char *fullname)
{
  g_autofree char *content = NULL;
  gsize len = 0;
  // A missing file, or one shorter than the 4-byte attribute word, gives the same empty string as
  // an empty value.
  if (!g_file_get_contents (path (efivars, fullname).c_str (), &content, &len, NULL) || len < 4)
    return {};
  return std::string (content + 4, len - 4);
}

std::vector<std::string>
Machine::variables (void)
{
  std::vector<std::string> names;
  // A missing directory gives an empty list; names sort bytewise.
  g_autoptr(GDir) dir = g_dir_open (efivars.c_str (), 0, NULL);
  const char *name;
  while (dir != NULL && (name = g_dir_read_name (dir)) != NULL)
    names.push_back (name);
  std::sort (names.begin (), names.end ());
  return names;
}

std::vector<std::pair<std::string, std::string>>
Machine::snapshot (void)
{
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string &name : variables ())
    {
      g_autofree char *content = NULL;
      gsize len = 0;
      // Contents keep the attribute word, so two snapshots also differ when only the attributes
      // change.
      g_assert_true (g_file_get_contents (path (efivars, name.c_str ()).c_str (), &content, &len, NULL));
      files.emplace_back (name, std::string (content, len));
    }
  return files;
}

std::vector<std::string>
Machine::keygen_argv (void)
{
  std::vector<std::string> args;
  g_autofree char *content = NULL;
  // No file means the script never ran, and the list is empty.
  if (!g_file_get_contents (keygen_args.c_str (), &content, NULL, NULL))
    return args;
  g_auto(GStrv) lines = g_strsplit (content, "\n", -1);
  // Empty lines are dropped, the one after the final newline included, so an empty argument is
  // lost too.
  for (char **l = lines; *l != NULL; l++)
    if (**l != '\0')
      args.push_back (*l);
  return args;
}

gboolean
can_make_machines (char **reason)
{
  if (geteuid () != 0)
    {
      *reason = g_strdup ("mount namespaces need root");
      return FALSE;
    }

  // The probe directory holds upper and work for a trial overlay, like the one launch builds.
  g_autofree char *dir = g_dir_make_tmp ("kpa-probe-XXXXXX", NULL);
  if (dir == NULL)
    {
      *reason = g_strdup ("no temporary directory");
      return FALSE;
    }
  std::string upper = path (dir, "upper"), work = path (dir, "work");
  std::string options = "lowerdir=/usr/bin,upperdir=" + upper + ",workdir=" + work;

  pid_t pid = fork ();
  if (pid == 0)
    {
      const char *step = "unshare";
      // step names the last operation tried; the comma operator sets it before each call, so a
      // failure reports that step.
      if (unshare (CLONE_NEWNS) == 0 && (step = "private", mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
          && (step = "tmpfs", mount ("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0)
          && (step = "mkdir", mkdir (upper.c_str (), 0755) == 0 && mkdir (work.c_str (), 0755) == 0)
          && (step = "overlay", mount ("overlay", "/usr/bin", "overlay", 0, options.c_str ()) == 0)
          && (step = "tmpfs on /sys", mount ("tmpfs", "/sys", "tmpfs", 0, "mode=0755") == 0))
        _exit (0);
      int errsv = errno;
      if (write (2, step, strlen (step)) < 0)
        _exit (1);
      // The exit status carries errno when it fits, 1 otherwise; the parent turns it back into
      // text with g_strerror, e.g. 1 reads "Operation not permitted".
      _exit (errsv > 0 && errsv < 100 ? errsv : 1);
    }
  int status = 0;
  waitpid (pid, &status, 0);
  // The child's tmpfs went away with its namespace, so the directory is empty and rmdir can remove
  // it.
  g_rmdir (dir);
  if (WIFEXITED (status) && WEXITSTATUS (status) == 0)
    return TRUE;
  *reason = g_strdup_printf ("this machine cannot make a private mount namespace with tmpfs and overlay mounts (%s)",
                             WIFEXITED (status) ? g_strerror (WEXITSTATUS (status)) : "killed");
  return FALSE;
}

gboolean
skip_without_machines (void)
{
  g_autofree char *reason = NULL;
  if (can_make_machines (&reason))
    return FALSE;
  g_test_skip (reason);
  return TRUE;
}

} // namespace kpt
