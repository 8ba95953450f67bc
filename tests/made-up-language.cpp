/* A made-up language for in-process tests (made-up-language.h). */
#include <config.h>

#include "made-up-language.h"

#include <clocale>
#include <libintl.h>

#include <glib/gstdio.h>

char *
made_up_language_install (const char *catalogue_path, std::initializer_list<const char *> domains)
{
  g_autoptr(GError) error = NULL;
  // The caller owns the returned directory and must pass it to made_up_language_remove, which
  // frees it; any failure aborts through the asserts.
  char *locale_dir = g_dir_make_tmp ("kpa-language-XXXXXX", &error);
  g_assert_no_error (error);
  g_autofree char *messages_dir = g_build_filename (locale_dir, "xx", "LC_MESSAGES", NULL);
  g_assert_cmpint (g_mkdir_with_parents (messages_dir, 0755), ==, 0);

  g_autofree char *catalogue = NULL;
  gsize catalogue_len = 0;
  g_assert_nonnull (catalogue_path);
  g_assert_true (g_file_get_contents (catalogue_path, &catalogue, &catalogue_len, NULL));
  // The one compiled catalogue is copied to <domain>.mo under xx/LC_MESSAGES for every domain, and
  // each domain is bound to the temporary tree with UTF-8 output.
  for (const char *domain : domains)
    {
      g_autofree char *name = g_strconcat (domain, ".mo", NULL);
      g_autofree char *path = g_build_filename (messages_dir, name, NULL);
      g_assert_true (g_file_set_contents (path, catalogue, (gssize) catalogue_len, NULL));
      bindtextdomain (domain, locale_dir);
      bind_textdomain_codeset (domain, "UTF-8");
    }

  g_setenv ("LANGUAGE", "xx", TRUE);
  setlocale (LC_ALL, "C.UTF-8");
  // Makes GETTEXT_PACKAGE the domain that plain gettext calls use.
  textdomain (GETTEXT_PACKAGE);
  return locale_dir;
}

void
made_up_language_remove (char *locale_dir)
{
  g_autofree char *messages_dir = g_build_filename (locale_dir, "xx", "LC_MESSAGES", NULL);
  g_autoptr(GDir) dir = g_dir_open (messages_dir, 0, NULL);
  if (dir != NULL)
    for (const char *name = g_dir_read_name (dir); name != NULL; name = g_dir_read_name (dir))
      {
        g_autofree char *path = g_build_filename (messages_dir, name, NULL);
        g_remove (path);
      }
  // rmdir removes only empty directories, so the files go first, then LC_MESSAGES, then xx, then
  // the top directory.
  g_rmdir (messages_dir);
  g_autofree char *xx = g_path_get_dirname (messages_dir);
  g_rmdir (xx);
  g_rmdir (locale_dir);
  g_free (locale_dir);
}
