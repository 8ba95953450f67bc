/* kpg_file_replace (): the owner and mode policies, the links, the
 * temporary files a stopped replacement leaves and their removal by the
 * next one, and a failing directory sync told apart from every earlier
 * failure.  The file backend's own steps and sweeps are in
 * test-nvm-backend-file.cpp, the report's in test-run-report.cpp. */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "file-replace-private.h"
#include "file-replace.h"

static constexpr char CONTENT[] = "new content";

typedef struct
{
  char *dir;
  char *path;
} Fixture;

static void
fixture_set_up (Fixture *fx, gconstpointer)
{
  fx->dir = g_dir_make_tmp ("kpg-replace-XXXXXX", NULL);
  g_assert_nonnull (fx->dir);
  fx->path = g_build_filename (fx->dir, "state", NULL);
}

static void
remove_tree (const char *path)
{
  GStatBuf st;
  if (g_lstat (path, &st) == 0 && S_ISDIR (st.st_mode))
    {
      g_autoptr(GDir) dir = g_dir_open (path, 0, NULL);
      for (const char *name = g_dir_read_name (dir); name != NULL; name = g_dir_read_name (dir))
        {
          g_autofree char *child = g_build_filename (path, name, NULL);
          remove_tree (child);
        }
      g_rmdir (path);
    }
  else
    g_remove (path);
}

static void
fixture_tear_down (Fixture *fx, gconstpointer)
{
  kpg_file_replace_set_syscalls (NULL);
  remove_tree (fx->dir);
  g_free (fx->path);
  g_free (fx->dir);
}

/* The names in @dir, sorted, joined with ",". */
static std::string
names_in (const char *dir)
{
  g_autoptr(GDir) d = g_dir_open (dir, 0, NULL);
  g_assert_nonnull (d);
  g_autoptr(GPtrArray) names = g_ptr_array_new_with_free_func (g_free);
  for (const char *name = g_dir_read_name (d); name != NULL; name = g_dir_read_name (d))
    g_ptr_array_add (names, g_strdup (name));
  g_ptr_array_sort (names, [] (gconstpointer a, gconstpointer b) {
    return g_strcmp0 (*(const char *const *) a, *(const char *const *) b);
  });
  g_ptr_array_add (names, NULL);
  g_autofree char *joined = g_strjoinv (",", (char **) names->pdata);
  return joined;
}

static std::string
content_of (const char *path)
{
  g_autofree char *contents = NULL;
  gsize len = 0;
  g_assert_true (g_file_get_contents (path, &contents, &len, NULL));
  return std::string (contents, len);
}

/* A std::string compared while it lives. */
#define assert_text(text, cmp, want)                                                                                   \
  G_STMT_START                                                                                                         \
  {                                                                                                                    \
    std::string text_ = (text);                                                                                        \
    g_assert_cmpstr (text_.c_str (), cmp, (want));                                                                     \
  }                                                                                                                    \
  G_STMT_END

static gboolean
replace (const char *path, KpgFileReplaceMode policy, mode_t mode, gboolean *in_place, GError **error)
{
  return kpg_file_replace (path, CONTENT, strlen (CONTENT), policy, mode, in_place, error);
}

/* Whose owner and mode the new file has, for each policy, over an existing
 * file and none, under a umask that would take bits away. */
static void
test_policies (Fixture *fx, gconstpointer)
{
  struct Case
  {
    const char *what;
    KpgFileReplaceMode policy;
    mode_t mode;
    int old_mode; /* -1: no file yet */
    mode_t want;
  };
  static const Case cases[] = {
    { "kept, existing", KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE, 0600, 0640, 0640 },
    { "kept, set-group-ID", KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE, 0600, 02640, 02640 },
    { "kept, new", KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE, 0600, -1, 0600 },
    { "fixed, existing", KPG_FILE_REPLACE_FIXED_MODE, 0644, 0600, 0644 },
    { "fixed, new", KPG_FILE_REPLACE_FIXED_MODE, 0644, -1, 0644 },
  };
  const bool root = geteuid () == 0;

  mode_t old_umask = umask (077);
  for (const Case &c : cases)
    {
      g_test_message ("%s", c.what);
      g_remove (fx->path);
      if (c.old_mode >= 0)
        {
          g_assert_true (g_file_set_contents (fx->path, "old", -1, NULL));
          g_assert_cmpint (g_chmod (fx->path, c.old_mode), ==, 0);
          if (root)
            g_assert_cmpint (chown (fx->path, 1234, 5678), ==, 0);
        }

      g_autoptr(GError) error = NULL;
      gboolean in_place = FALSE;
      g_assert_true (replace (fx->path, c.policy, c.mode, &in_place, &error));
      g_assert_no_error (error);
      g_assert_true (in_place);
      assert_text (content_of (fx->path), ==, CONTENT);

      GStatBuf st;
      g_assert_cmpint (g_stat (fx->path, &st), ==, 0);
      g_assert_cmpint (st.st_mode & 07777, ==, c.want);
      gboolean kept = c.policy == KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE && c.old_mode >= 0;
      if (root)
        g_assert_cmpint (st.st_uid, ==, kept ? 1234 : 0);
      assert_text (names_in (fx->dir), ==, "state");
    }
  umask (old_umask);
}

/* Links are followed to the file at their end, which may not exist yet;
 * what is at the end must be a regular file; a loop ends the search. */
static void
test_links (Fixture *fx, gconstpointer)
{
  g_autofree char *sub = g_build_filename (fx->dir, "sub", NULL);
  g_assert_cmpint (g_mkdir (sub, 0700), ==, 0);
  g_autofree char *end = g_build_filename (sub, "end", NULL);
  g_autofree char *middle = g_build_filename (fx->dir, "middle", NULL);
  g_autofree char *loop = g_build_filename (fx->dir, "loop", NULL);
  g_assert_cmpint (symlink ("sub/end", middle), ==, 0);
  g_assert_cmpint (symlink ("middle", fx->path), ==, 0);
  g_assert_cmpint (symlink ("loop", loop), ==, 0);

  for (bool exists : { false, true })
    {
      g_autoptr(GError) error = NULL;
      if (exists)
        g_assert_true (g_file_set_contents (end, "old", -1, NULL));
      g_assert_true (replace (fx->path, KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE, 0600, NULL, &error));
      g_assert_no_error (error);
      assert_text (content_of (end), ==, CONTENT);
      g_autofree char *first = g_file_read_link (fx->path, NULL);
      g_assert_cmpstr (first, ==, "middle");
      g_autofree char *second = g_file_read_link (middle, NULL);
      g_assert_cmpstr (second, ==, "sub/end");
      assert_text (names_in (sub), ==, "end");
    }

  /* A relative target read from a link whose directory is reached through
   * another link: ".." is the parent of the real directory.  Replacing
   * alias/link writes real/store, where reading alias/link finds it, and
   * nothing in the top directory. */
  g_autofree char *real_sub = g_build_filename (fx->dir, "real", "sub", NULL);
  g_assert_cmpint (g_mkdir_with_parents (real_sub, 0700), ==, 0);
  g_autofree char *alias = g_build_filename (fx->dir, "alias", NULL);
  g_assert_cmpint (symlink ("real/sub", alias), ==, 0);
  g_autofree char *inner = g_build_filename (real_sub, "link", NULL);
  g_assert_cmpint (symlink ("../store", inner), ==, 0);
  g_autofree char *through_alias = g_build_filename (alias, "link", NULL);
  g_autofree char *real_store = g_build_filename (fx->dir, "real", "store", NULL);
  g_autofree char *real_dir = g_build_filename (fx->dir, "real", NULL);
  for (bool exists : { false, true })
    {
      g_test_message ("through a linked directory, %s", exists ? "over a file" : "a new file");
      g_remove (real_store);
      if (exists)
        g_assert_true (g_file_set_contents (real_store, "old", -1, NULL));
      g_autoptr(GError) error = NULL;
      g_assert_true (replace (through_alias, KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE, 0600, NULL, &error));
      g_assert_no_error (error);
      assert_text (content_of (through_alias), ==, CONTENT);
      assert_text (content_of (real_store), ==, CONTENT);
      assert_text (names_in (real_dir), ==, "store,sub");
      assert_text (names_in (fx->dir), ==, "alias,loop,middle,real,state,sub");
    }

  struct Case
  {
    const char *link_to;
    int code;
    const char *message; /* %s: the path given, or what is at the end */
  };
  const Case cases[] = {
    { "sub", G_IO_ERROR_NOT_REGULAR_FILE, "%s is not a regular file" },
    { "/dev/null", G_IO_ERROR_NOT_REGULAR_FILE, "%s is not a regular file" },
    { "loop", G_IO_ERROR_TOO_MANY_LINKS, "Failed to follow the symbolic link %s: Too many levels of symbolic links" },
  };
  for (const Case &c : cases)
    {
      g_autoptr(GError) error = NULL;
      g_assert_cmpint (g_remove (fx->path), ==, 0);
      g_assert_cmpint (symlink (c.link_to, fx->path), ==, 0);
      gboolean in_place = TRUE;
      g_assert_false (replace (fx->path, KPG_FILE_REPLACE_FIXED_MODE, 0644, &in_place, &error));
      g_assert_false (in_place);
      g_assert_error (error, G_IO_ERROR, c.code);
      g_autofree char *at_end =
          c.link_to[0] == '/' ? g_strdup (c.link_to) : g_build_filename (fx->dir, c.link_to, NULL);
      g_autofree char *want = g_strdup_printf (c.message, c.code == G_IO_ERROR_TOO_MANY_LINKS ? fx->path : at_end);
      g_assert_cmpstr (error->message, ==, want);
    }
  GStatBuf st;
  g_assert_cmpint (g_stat ("/dev/null", &st), ==, 0);
  g_assert_true (S_ISCHR (st.st_mode));
}

/* A system call table whose @fail_at-th call that changes the file system
 * (counting from 1) fails with EIO, or, with stop_at, ends the process
 * before it as a power cut would. */
static int call_count;
static int fail_at;
static int stop_at;

static gboolean
hit (void)
{
  call_count++;
  if (call_count == stop_at)
    _exit (0);
  if (call_count != fail_at)
    return FALSE;
  errno = EIO;
  return TRUE;
}

static const KpgFileReplaceSyscalls counted = {
  [] (const char *path, int flags, mode_t mode) { return hit () ? -1 : open (path, flags, mode); },
  [] (int fd, const void *buf, size_t count) -> ssize_t { return hit () ? -1 : write (fd, buf, count); },
  [] (int fd) { return hit () ? -1 : fsync (fd); },
  [] (int fd) { return hit () ? (close (fd), -1) : close (fd); },
  [] (const char *from, const char *to) { return hit () ? -1 : rename (from, to); },
  [] (const char *path) { return hit () ? -1 : unlink (path); },
  [] (int fd, uid_t owner, gid_t group) { return hit () ? -1 : fchown (fd, owner, group); },
  [] (int fd, mode_t mode) { return hit () ? -1 : fchmod (fd, mode); },
};

/* The calls of a replacement of an existing file of the same owner and
 * mode, in order. */
static const char *const steps[] = {
  "open temporary", "write", "fsync", "close", "rename", "open directory", "fsync directory", "close directory",
};
static constexpr int RENAME = 5; /* 1-based */

/* Every failure before the rename leaves the old file and no temporary one,
 * and says the new content is not in place; a failure after it says that
 * it is. */
static void
test_failures (Fixture *fx, gconstpointer)
{
  for (int n = 1; n <= (int) G_N_ELEMENTS (steps); n++)
    {
      g_test_message ("failing %s", steps[n - 1]);
      g_assert_true (g_file_set_contents (fx->path, "old", -1, NULL));
      g_assert_cmpint (g_chmod (fx->path, 0600), ==, 0);

      call_count = 0;
      fail_at = n;
      stop_at = 0;
      kpg_file_replace_set_syscalls (&counted);
      g_autoptr(GError) error = NULL;
      gboolean in_place = n <= RENAME;
      gboolean ok = replace (fx->path, KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE, 0600, &in_place, &error);
      kpg_file_replace_set_syscalls (NULL);

      g_assert_false (ok);
      g_assert_error (error, G_IO_ERROR, g_io_error_from_errno (EIO));
      g_assert_true (g_str_has_suffix (error->message, g_strerror (EIO)));
      g_assert_cmpint (in_place, ==, n > RENAME);
      assert_text (content_of (fx->path), ==, n > RENAME ? CONTENT : "old");
      assert_text (names_in (fx->dir), ==, "state");
    }
}

/* A replacement stopped after its temporary file was made leaves it; the
 * next replacement of the same file removes it, and nothing else: not
 * another file's, not a name of another shape, not a directory. */
static void
test_leftovers (Fixture *fx, gconstpointer)
{
  g_assert_true (g_file_set_contents (fx->path, "old", -1, NULL));
  g_assert_cmpint (g_chmod (fx->path, 0600), ==, 0);

  for (int n = 2; n <= RENAME; n++)
    {
      pid_t pid = fork ();
      g_assert_cmpint (pid, >=, 0);
      if (pid == 0)
        {
          call_count = 0;
          fail_at = 0;
          stop_at = n;
          kpg_file_replace_set_syscalls (&counted);
          replace (fx->path, KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE, 0600, NULL, NULL);
          _exit (3);
        }
      int status = 0;
      g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
      g_assert_true (WIFEXITED (status));
      g_assert_cmpint (WEXITSTATUS (status), ==, 0);
    }
  /* Each stopped replacement removed the temporary file of the one before
   * and left its own. */
  std::string left = names_in (fx->dir);
  g_assert_cmpuint (std::count (left.begin (), left.end (), ','), ==, 1);
  g_assert_true (g_str_has_prefix (left.c_str (), ".state.kpg-"));
  assert_text (content_of (fx->path), ==, "old");

  static const char *const others[] = {
    ".other.kpg-abc123", ".state.kpg-abc12", ".state.kpg-abc1234",
    ".state.kpg-ab_123", ".state.abc123",    "state.kpg-abc123",
  };
  for (const char *name : others)
    {
      g_autofree char *path = g_build_filename (fx->dir, name, NULL);
      g_assert_true (g_file_set_contents (path, "not ours", -1, NULL));
    }
  g_autofree char *directory = g_build_filename (fx->dir, ".state.kpg-Dir123", NULL);
  g_assert_cmpint (g_mkdir (directory, 0700), ==, 0);

  g_autoptr(GError) error = NULL;
  g_assert_true (replace (fx->path, KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE, 0600, NULL, &error));
  g_assert_no_error (error);
  assert_text (content_of (fx->path), ==, CONTENT);
  assert_text (names_in (fx->dir), ==,
               ".other.kpg-abc123,.state.abc123,.state.kpg-Dir123,.state.kpg-ab_123,.state.kpg-abc12,"
               ".state.kpg-abc1234,state,state.kpg-abc123");
}

static void
test_guards (Fixture *fx, gconstpointer)
{
  gboolean in_place = TRUE;
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpg_file_replace: assertion 'path != NULL' failed");
  g_assert_false (kpg_file_replace (NULL, CONTENT, 1, KPG_FILE_REPLACE_FIXED_MODE, 0644, &in_place, NULL));
  g_test_assert_expected_messages ();
  g_assert_false (in_place);
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpg_file_replace: assertion 'data != NULL || length == 0' failed");
  g_assert_false (kpg_file_replace (fx->path, NULL, 1, KPG_FILE_REPLACE_FIXED_MODE, 0644, NULL, NULL));
  g_test_assert_expected_messages ();
  g_assert_false (g_file_test (fx->path, G_FILE_TEST_EXISTS));
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

#define ADD(path, func) g_test_add (path, Fixture, NULL, fixture_set_up, func, fixture_tear_down)
  ADD ("/file-replace/policies", test_policies);
  ADD ("/file-replace/links", test_links);
  ADD ("/file-replace/failures", test_failures);
  ADD ("/file-replace/leftovers", test_leftovers);
  ADD ("/file-replace/guards", test_guards);
#undef ADD

  return g_test_run ();
}
