/* The atomic and durable replacement of a file's whole content, for the
 * store file and the run report alike.
 *
 *   gboolean in_place = FALSE;
 *   if (!kpg_file_replace (path, data, length, KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE, 0600,
 *                          &in_place, &error))
 *     ...   // in_place: the new content is at @path, but may not survive a power cut
 *
 * The rules, the same for every caller:
 *
 *  - A symbolic link at @path is followed, link after link (at most 40), and
 *    the file it leads to is replaced in its own directory: the links stay.
 *    A relative target starts from the directory the link really is in
 *    (a ".." there is the parent of that directory, also when the path
 *    reached it through another link), as the kernel reads the link.
 *    A link that leads to no file yet leads to a new file, created there (as
 *    a shell's redirection would), so that a store or a record kept
 *    elsewhere through a link can be made by the first write.  What is at
 *    the end must be a regular file or nothing: a directory or a device is
 *    refused with G_IO_ERROR_NOT_REGULAR_FILE and left as it is.
 *  - The new content goes to a temporary file in that directory, named "."
 *    and the file's name (cut to fit), ".kpg-" and six letters or digits.
 *    It is written, given its owner and mode, synced, closed and renamed over
 *    the file; then the directory is synced.  A reader sees the old content
 *    or the whole new one, never a mix.
 *  - A temporary file is removed after any failure before the rename.  One
 *    that a stopped process left is removed by the next replacement of the
 *    same file (only names of this pattern, only regular files).
 */
#pragma once

#include <sys/types.h>

#include <glib.h>

G_BEGIN_DECLS

/* Whose owner and mode the new file gets. */
typedef enum
{
  /* An existing file's owner, group and mode (set-ID bits included) carry
   * over; a new file gets the process's owner and @mode. */
  KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE,
  /* The process's owner and @mode, whatever the file had. */
  KPG_FILE_REPLACE_FIXED_MODE,
} KpgFileReplaceMode;

/* Replaces the content of the file at @path (or at the end of the links
 * there) by the @length bytes at @data, with the owner and mode @policy and
 * @mode say.  TRUE once the new content is in place and durable.
 *
 * On FALSE, *@in_place (when not NULL) tells whether the new content is
 * already at @path: TRUE only when everything but the directory's sync
 * succeeded, so that the file reads as new but a power cut could still bring
 * back the old one.  It is FALSE after every earlier failure, which leaves
 * the old file as it was. */
gboolean kpg_file_replace (const char *path, gconstpointer data, gsize length, KpgFileReplaceMode policy, mode_t mode,
                           gboolean *in_place, GError **error);

G_END_DECLS
