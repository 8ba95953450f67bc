#include <config.h>

#include "error.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>

#include <glib/gi18n-lib.h>

#include "guard.h"

static gboolean
set_errno_valist (GError **error, int errsv, const char *format, va_list args)
{
  if (error != nullptr)
    {
      g_autofree char *text = g_strdup_vprintf (format, args);
      g_set_error (error, G_IO_ERROR, g_io_error_from_errno (errsv),
                   "%s: %s", text, g_strerror (errsv));
    }
  return FALSE;
}

gboolean
kpg_error_set_errno (GError **error, const char *format, ...)
{
  int errsv = errno;
  va_list args;

  va_start (args, format);
  set_errno_valist (error, errsv, format, args);
  va_end (args);

  errno = errsv;
  return FALSE;
}

gboolean
kpg_error_set_errno_value (GError **error, int errsv, const char *format, ...)
{
  int saved = errno;
  va_list args;

  va_start (args, format);
  set_errno_valist (error, errsv, format, args);
  va_end (args);

  errno = saved;
  return FALSE;
}

/* The English of the errors made by the l10n functions.  A GError has no room
 * for a second text, and G_IO_ERROR, which most of them are, cannot be given
 * an extended domain of this project's: the English is noted here instead,
 * with the error's address and the message it was made with, so that a note
 * never speaks for an error freed since whose address came back, nor for a
 * message that plain g_prefix_error () changed.  A copy of an error (the
 * serial link hands out copies of its stored error) is recognised by its
 * domain, code and message, as long as no other noted error with the same
 * ones has different English.  Notes are few (a handful a run); the oldest
 * go when there are MAX_NOTES. */
namespace {
struct Note
{
  const GError *error; /* only compared, never followed */
  GQuark domain;
  int code;
  std::string message;
  std::string english;
};
} // namespace

static constexpr gsize MAX_NOTES = 256;
G_LOCK_DEFINE_STATIC (notes);
static std::deque<Note> *notes; /* the newest last */

/* Called with the lock held. */
static const char *
add_note (const GError *error, std::string english)
{
  if (notes == nullptr)
    notes = new std::deque<Note>;
  if (notes->size () >= MAX_NOTES)
    notes->pop_front ();
  /* A deque keeps its elements in place as it grows at the end. */
  notes->push_back ({ error, error->domain, error->code, error->message, std::move (english) });
  return notes->back ().english.c_str ();
}

/* The English of @error, noted for it or for an error it was copied from,
 * or NULL.  Called with the lock held. */
static const char *
find_english (const GError *error)
{
  if (notes == nullptr)
    return nullptr;

  for (auto note = notes->rbegin (); note != notes->rend (); note++)
    if (note->error == error && note->domain == error->domain && note->code == error->code
        && note->message == error->message)
      return note->english.c_str ();

  /* A copy, or an error that plain g_prefix_error () prefixed since: the
   * longest noted message that ends the message, after nothing or after a
   * prefix that ends in ": " as every prefix here does (never translated:
   * kept as it is). */
  gsize message_len = strlen (error->message);
  const Note *found = nullptr;
  gboolean ambiguous = FALSE;
  for (auto note = notes->rbegin (); note != notes->rend (); note++)
    {
      if (note->domain != error->domain || note->code != error->code || note->message.empty ()
          || note->message.size () > message_len)
        continue;
      gsize prefix_len = message_len - note->message.size ();
      if (note->message.compare (error->message + prefix_len) != 0
          || (prefix_len > 0 && (prefix_len < 2 || strncmp (error->message + prefix_len - 2, ": ", 2) != 0)))
        continue;
      if (found == nullptr || found->message.size () < note->message.size ())
        {
          found = &*note;
          ambiguous = FALSE;
        }
      else if (found->message.size () == note->message.size () && found->english != note->english)
        ambiguous = TRUE;
    }
  /* One text that stands for two English ones tells neither. */
  if (found == nullptr || ambiguous)
    return nullptr;
  gsize prefix_len = message_len - found->message.size ();
  if (prefix_len == 0)
    return found->english.c_str ();
  return add_note (error, std::string (error->message, prefix_len) + found->english);
}

const char *
kpg_error_get_english (const GError *error)
{
  KPG_RETURN_VAL_IF_FAIL (error != NULL, NULL);

  G_LOCK (notes);
  const char *english = find_english (error);
  G_UNLOCK (notes);
  return english != nullptr ? english : error->message;
}

static void
note_english (const GError *error, std::string english)
{
  G_LOCK (notes);
  add_note (error, std::move (english));
  G_UNLOCK (notes);
}

/* Sets *@error with @message, notes @english for it.  Nothing (and no
 * note) when @error is NULL or already set. */
static void
set_with_english (GError **error, GQuark domain, int code, const char *message, std::string english)
{
  if (error == nullptr)
    return;
  if (*error != nullptr)
    {
      /* GLib's warning about an error set twice. */
      g_set_error_literal (error, domain, code, message);
      return;
    }
  g_set_error_literal (error, domain, code, message);
  note_english (*error, std::move (english));
}

gboolean
kpg_error_set_l10n (GError **error, GQuark domain, int code, const char *format, ...)
{
  if (error == nullptr)
    return FALSE;

  va_list args, args_copy;
  va_start (args, format);
  va_copy (args_copy, args);
  g_autofree char *english = g_strdup_vprintf (format, args);
  g_autofree char *message = g_strdup_vprintf (_(format), args_copy);
  va_end (args_copy);
  va_end (args);

  set_with_english (error, domain, code, message, english);
  return FALSE;
}

static void
set_errno_l10n_valist (GError **error, int errsv, const char *format, va_list args)
{
  if (error == nullptr)
    return;

  va_list args_copy;
  va_copy (args_copy, args);
  g_autofree char *english = g_strdup_vprintf (format, args);
  g_autofree char *text = g_strdup_vprintf (_(format), args_copy);
  va_end (args_copy);

  const char *system_text = g_strerror (errsv);
  g_autofree char *message = g_strdup_printf ("%s: %s", text, system_text);
  set_with_english (error, G_IO_ERROR, g_io_error_from_errno (errsv), message,
                    std::string (english) + ": " + system_text);
}

gboolean
kpg_error_set_errno_l10n (GError **error, const char *format, ...)
{
  int errsv = errno;
  va_list args;

  va_start (args, format);
  set_errno_l10n_valist (error, errsv, format, args);
  va_end (args);

  errno = errsv;
  return FALSE;
}

gboolean
kpg_error_set_errno_value_l10n (GError **error, int errsv, const char *format, ...)
{
  int saved = errno;
  va_list args;

  va_start (args, format);
  set_errno_l10n_valist (error, errsv, format, args);
  va_end (args);

  errno = saved;
  return FALSE;
}

void
kpg_prefix_error_l10n (GError **error, const char *format, ...)
{
  if (error == nullptr || *error == nullptr)
    return;

  /* Taken before the message changes. */
  std::string english = kpg_error_get_english (*error);

  va_list args, args_copy;
  va_start (args, format);
  va_copy (args_copy, args);
  g_autofree char *english_prefix = g_strdup_vprintf (format, args);
  g_autofree char *prefix = g_strdup_vprintf (_(format), args_copy);
  va_end (args_copy);
  va_end (args);

  g_prefix_error_literal (error, prefix);
  note_english (*error, english_prefix + english);
}

void
kpg_close_keep_errno (int fd)
{
  int errsv = errno;

  if (close (fd) < 0 && errno == EBADF)
    KPG_ASSERT (!"close() of a descriptor that was not open");

  errno = errsv;
}
