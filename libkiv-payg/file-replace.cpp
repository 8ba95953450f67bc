/* The one atomic and durable file replacement of the libraries
 * (file-replace.h).
 *
 * GLib's g_file_set_contents_full() cannot serve: it replaces a symbolic link
 * at the path by a file, cannot keep an existing file's owner, does not sync
 * the directory after its rename, names its temporary file so that a later
 * run could not tell it from someone else's file, and makes its system calls
 * past the seam (file-replace-private.h) that the fault and crash sweeps
 * stop and fail. */
#include "file-replace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "error.h"
#include "file-replace-private.h"
#include "guard.h"

/* How many symbolic links are followed from a path. */
static constexpr int MAX_LINKS = 40;

/* The temporary file's name: "." and the file's name, then this tag and
 * RANDOM_LENGTH letters or digits. */
static constexpr char TEMPORARY_TAG[] = ".kpg-";
static constexpr gsize RANDOM_LENGTH = 6;
static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

static int
real_open (const char *path, int flags, mode_t mode)
{
  return open (path, flags, mode);
}

static constexpr KpgFileReplaceSyscalls real_syscalls = {
  real_open, write, fsync, close, rename, unlink, fchown, fchmod,
};

static const KpgFileReplaceSyscalls *sys = &real_syscalls;

void
kpg_file_replace_set_syscalls (const KpgFileReplaceSyscalls *syscalls)
{
  sys = syscalls != nullptr ? syscalls : &real_syscalls;
}

/* @path with the directories before its last name resolved as the kernel
 * resolves them (links followed, then ".." taken from where a link led),
 * and the whole of it when that name is "." or "..".  A link's relative
 * target is joined to the link's directory, which may be reached through
 * another link: taking ".." lexically there would name the wrong place.
 * What cannot be resolved stays as it is, for the caller's own look to
 * report. */
static std::string
physical_path (const char *path)
{
  g_autofree char *name = g_path_get_basename (path);
  if (g_str_equal (name, ".") || g_str_equal (name, ".."))
    {
      g_autofree char *real = realpath (path, nullptr);
      return real != nullptr ? real : path;
    }
  g_autofree char *dir = g_path_get_dirname (path);
  g_autofree char *real_dir = realpath (dir, nullptr);
  if (real_dir == nullptr)
    return path;
  g_autofree char *joined = g_build_filename (real_dir, name, nullptr);
  return joined;
}

/* Where a replacement of @path writes: @path itself, or the end of the
 * symbolic links there.  *@st is what is there, when *@existing. */
static gboolean
resolve_target (const char *path, std::string *target, gboolean *existing, struct stat *st, GError **error)
{
  std::string current = path;

  for (int links = 0; links <= MAX_LINKS; links++)
    {
      if (lstat (current.c_str (), st) != 0)
        {
          if (errno != ENOENT)
            return kpg_error_set_errno_l10n (error, "Failed to query %s", current.c_str ());
          *target = std::move (current);
          *existing = FALSE;
          return TRUE;
        }
      if (!S_ISLNK (st->st_mode))
        {
          if (!S_ISREG (st->st_mode))
            {
              kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE, "%s is not a regular file",
                                  current.c_str ());
              return FALSE;
            }
          *target = std::move (current);
          *existing = TRUE;
          return TRUE;
        }

      g_autofree char *contents = g_file_read_link (current.c_str (), error);
      if (contents == nullptr)
        return FALSE;
      if (g_path_is_absolute (contents))
        current = physical_path (contents);
      else
        {
          g_autofree char *dir = g_path_get_dirname (current.c_str ());
          g_autofree char *next = g_build_filename (dir, contents, nullptr);
          current = physical_path (next);
        }
    }
  return kpg_error_set_errno_value_l10n (error, ELOOP, "Failed to follow the symbolic link %s", path);
}

/* "." and @base, cut so that the tag and the random letters still fit in a
 * name. */
static std::string
temporary_stem (const char *base)
{
  static constexpr gsize SUFFIX_LENGTH = sizeof TEMPORARY_TAG - 1 + RANDOM_LENGTH;
  std::string stem = std::string (".") + base;
  if (stem.size () > NAME_MAX - SUFFIX_LENGTH)
    stem.resize (NAME_MAX - SUFFIX_LENGTH);
  return stem + TEMPORARY_TAG;
}

static gboolean
is_temporary_name (const char *name, const std::string &stem)
{
  if (!g_str_has_prefix (name, stem.c_str ()))
    return FALSE;
  const char *rest = name + stem.size ();
  if (strlen (rest) != RANDOM_LENGTH)
    return FALSE;
  for (const char *p = rest; *p != '\0'; p++)
    if (!g_ascii_isalnum (*p))
      return FALSE;
  return TRUE;
}

/* Removes the temporary files of @stem in @dir that a replacement stopped
 * between its temporary file and its rename left.  Whatever cannot be
 * removed stays, and the replacement goes on. */
static void
remove_leftovers (const char *dir, const std::string &stem)
{
  g_autoptr(GDir) d = g_dir_open (dir, 0, nullptr);
  if (d == nullptr)
    return;
  for (const char *name = g_dir_read_name (d); name != nullptr; name = g_dir_read_name (d))
    {
      if (!is_temporary_name (name, stem))
        continue;
      g_autofree char *path = g_build_filename (dir, name, nullptr);
      GStatBuf st;
      if (g_lstat (path, &st) != 0 || !S_ISREG (st.st_mode))
        continue;
      KPG_DEBUG ("removing %s, left by an earlier replacement", path);
      if (sys->unlink (path) != 0)
        KPG_DEBUG ("could not remove %s: %s", path, g_strerror (errno));
    }
}

/* Opens a new temporary file @stem plus random letters in @dir, mode 0600.
 * Sets *@tmp_path, also on failure, to the name last tried. */
static int
open_temporary (const char *dir, const std::string &stem, std::string *tmp_path)
{
  for (int attempt = 0; attempt < 100; attempt++)
    {
      std::string name = std::string (dir) + "/" + stem;
      for (gsize i = 0; i < RANDOM_LENGTH; i++)
        name += letters[g_random_int_range (0, sizeof letters - 1)];

      int fd = sys->open (name.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      *tmp_path = std::move (name);
      if (fd >= 0 || errno != EEXIST)
        return fd;
    }
  errno = EEXIST;
  return -1;
}

/* Writes all @length bytes at @data to @fd, retrying short writes. */
static gboolean
write_all (int fd, const guint8 *data, gsize length)
{
  while (length > 0)
    {
      ssize_t n = sys->write (fd, data, length);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return FALSE;
      if (n == 0)
        {
          errno = EIO;
          return FALSE;
        }
      data += n;
      length -= static_cast<gsize> (n);
    }
  return TRUE;
}

/* Gives the temporary file @fd the owner and mode it must have: those of
 * the file it replaces (@old, when there is one) or the process's and
 * @mode. */
static gboolean
set_owner_and_mode (int fd, const std::string &tmp_path, KpgFileReplaceMode policy, mode_t mode, const struct stat *old,
                    GError **error)
{
  struct stat now;
  if (fstat (fd, &now) < 0)
    return kpg_error_set_errno_l10n (error, "Failed to query %s", tmp_path.c_str ());

  if (policy == KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE && old != nullptr)
    {
      if ((now.st_uid != old->st_uid || now.st_gid != old->st_gid) && sys->fchown (fd, old->st_uid, old->st_gid) < 0)
        return kpg_error_set_errno_l10n (error, "Failed to set the owner of %s", tmp_path.c_str ());
      mode = old->st_mode;
    }
  if ((now.st_mode & 07777) != (mode & 07777) && sys->fchmod (fd, mode & 07777) < 0)
    return kpg_error_set_errno_l10n (error, "Failed to set the mode of %s", tmp_path.c_str ());
  return TRUE;
}

/* Makes the rename of an entry of @dir durable. */
static gboolean
sync_directory (const char *dir, GError **error)
{
  int fd = sys->open (dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0)
    return kpg_error_set_errno_l10n (error, "Failed to open directory %s", dir);

  if (sys->fsync (fd) < 0)
    {
      kpg_error_set_errno_l10n (error, "Failed to sync directory %s", dir);
      int errsv = errno;
      sys->close (fd);
      errno = errsv;
      return FALSE;
    }
  if (sys->close (fd) < 0)
    return kpg_error_set_errno_l10n (error, "Failed to close directory %s", dir);
  return TRUE;
}

/* Closes and removes the temporary file after a failure, keeping errno. */
static gboolean
discard_temporary (int fd, const std::string &tmp_path)
{
  int errsv = errno;
  if (fd >= 0)
    sys->close (fd);
  sys->unlink (tmp_path.c_str ());
  errno = errsv;
  return FALSE;
}

gboolean
kpg_file_replace (const char *path, gconstpointer data, gsize length, KpgFileReplaceMode policy, mode_t mode,
                  gboolean *in_place, GError **error)
{
  if (in_place != nullptr)
    *in_place = FALSE;
  KPG_RETURN_VAL_IF_FAIL (path != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (data != NULL || length == 0, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  std::string target;
  gboolean existing = FALSE;
  struct stat old;
  if (!resolve_target (path, &target, &existing, &old, error))
    return FALSE;

  g_autofree char *dir = g_path_get_dirname (target.c_str ());
  g_autofree char *base = g_path_get_basename (target.c_str ());
  std::string stem = temporary_stem (base);
  remove_leftovers (dir, stem);

  std::string tmp_path;
  int fd = open_temporary (dir, stem, &tmp_path);
  if (fd < 0)
    return kpg_error_set_errno_l10n (error, "Failed to create %s", tmp_path.c_str ());

  /* Owner and mode come after the content: writing to a file clears its
   * set-ID bits unless the writer may keep them. */
  if (!write_all (fd, static_cast<const guint8 *> (data), length))
    {
      kpg_error_set_errno_l10n (error, "Failed to write %s", tmp_path.c_str ());
      return discard_temporary (fd, tmp_path);
    }
  if (!set_owner_and_mode (fd, tmp_path, policy, mode, existing ? &old : nullptr, error))
    return discard_temporary (fd, tmp_path);
  if (sys->fsync (fd) < 0)
    {
      kpg_error_set_errno_l10n (error, "Failed to sync %s", tmp_path.c_str ());
      return discard_temporary (fd, tmp_path);
    }
  if (sys->close (fd) < 0)
    {
      kpg_error_set_errno_l10n (error, "Failed to close %s", tmp_path.c_str ());
      return discard_temporary (-1, tmp_path);
    }
  if (sys->rename (tmp_path.c_str (), target.c_str ()) < 0)
    {
      kpg_error_set_errno_l10n (error, "Failed to rename %s to %s", tmp_path.c_str (), target.c_str ());
      return discard_temporary (-1, tmp_path);
    }

  if (in_place != nullptr)
    *in_place = TRUE;
  return sync_directory (dir, error);
}
