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
 * message that plain g_prefix_error () changed.  An error keeps its note
 * only through the functions here (kpg_error_copy (), the l10n prefixes);
 * nothing is ever looked up by its text.  Notes are few (a handful a run)
 * and stay for the process's life, so that the English handed out stays
 * valid. */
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

G_LOCK_DEFINE_STATIC (notes);
static std::deque<Note> *notes; /* the newest last */

/* Called with the lock held. */
static void
add_note (const GError *error, std::string english)
{
  if (notes == nullptr)
    notes = new std::deque<Note>;
  /* A deque keeps its elements in place as it grows at the end. */
  notes->push_back ({ error, error->domain, error->code, error->message, std::move (english) });
}

/* The English noted for @error itself, or NULL.  Called with the lock
 * held. */
static const char *
find_english (const GError *error)
{
  if (notes == nullptr)
    return nullptr;

  for (auto note = notes->rbegin (); note != notes->rend (); note++)
    if (note->error == error && note->domain == error->domain && note->code == error->code
        && note->message == error->message)
      return note->english.c_str ();
  return nullptr;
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

GError *
kpg_error_copy (const GError *error)
{
  KPG_RETURN_VAL_IF_FAIL (error != NULL, NULL);

  GError *copy = g_error_copy (error);
  G_LOCK (notes);
  const char *english = find_english (error);
  if (english != nullptr)
    add_note (copy, english);
  G_UNLOCK (notes);
  return copy;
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

char *
kpg_strdup_vprintf_twice (const char *format, va_list args, char **translated)
{
  va_list english_args, translated_args;
  va_copy (english_args, args);
  va_copy (translated_args, args);
  char *english = g_strdup_vprintf (format, english_args);
  *translated = g_strdup_vprintf (_(format), translated_args);
  va_end (translated_args);
  va_end (english_args);
  return english;
}

gboolean
kpg_error_set_l10n (GError **error, GQuark domain, int code, const char *format, ...)
{
  if (error == nullptr)
    return FALSE;

  va_list args;
  va_start (args, format);
  g_autofree char *message = nullptr;
  g_autofree char *english = kpg_strdup_vprintf_twice (format, args, &message);
  va_end (args);

  set_with_english (error, domain, code, message, english);
  return FALSE;
}

static void
set_errno_l10n_valist (GError **error, int errsv, const char *format, va_list args)
{
  if (error == nullptr)
    return;

  g_autofree char *text = nullptr;
  g_autofree char *english = kpg_strdup_vprintf_twice (format, args, &text);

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

  va_list args;
  va_start (args, format);
  g_autofree char *prefix = nullptr;
  g_autofree char *english_prefix = kpg_strdup_vprintf_twice (format, args, &prefix);
  va_end (args);

  g_prefix_error_literal (error, prefix);
  note_english (*error, english_prefix + english);
}

void
kpg_prefix_error_text_l10n (GError **error, const char *msgid, const char *separator)
{
  if (error == nullptr || *error == nullptr)
    return;

  /* Taken before the message changes. */
  std::string english = kpg_error_get_english (*error);

  g_prefix_error (error, "%s%s", _(msgid), separator);
  note_english (*error, std::string (msgid) + separator + english);
}

void
kpg_close_keep_errno (int fd)
{
  int errsv = errno;

  if (close (fd) < 0 && errno == EBADF)
    KPG_ASSERT (!"close() of a descriptor that was not open");

  errno = errsv;
}
