#include <config.h>

#include "error.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include <glib/gi18n-lib.h>

#include "guard.h"

/* The English an error carries.  A GError has room for one text, and the
 * domains are fixed (G_IO_ERROR above all, whose codes callers act on): the
 * English rides in the private data of a GLib extended error domain, which
 * g_error_copy () (and so a signal's boxed argument, GTask,
 * GSimpleAsyncResult) duplicates and g_error_free () frees; nothing is
 * keyed by an address or kept past the error.  Messages holding both texts
 * were the other way, but GLib's copies and prefixes drop or mangle
 * anything kept after the text.  The project's domains are registered on
 * first use, as G_DEFINE_EXTENDED_ERROR () does.  GLib's domains that the
 * project's texts use, which GLib does not register, are registered by a
 * constructor: GLib frees and copies an error by the private size its
 * domain had when the error was made, so the registration must come before
 * the first error of the domain, which a constructor guarantees (GLib,
 * loaded earlier, makes no error while it loads; priority 101 runs before
 * the program's static initialisers).  GLib's domain table is behind a
 * lock.  A domain that something else registered first has no room (the
 * probe in kpg_error_domain_register_static () finds out): its errors are
 * their own English, as any other domain's. */
namespace {
struct Carried
{
  char *english; /* NULL: the message is its own English */
  char *message; /* the message @english belongs to */
};

/* Where GLib keeps a domain's private data: just before the GError, its
 * size rounded up as G_DEFINE_EXTENDED_ERROR () rounds it. */
constexpr gsize private_alignment = 2 * sizeof (gsize);
constexpr gsize carried_offset = (sizeof (Carried) + private_alignment - 1) & ~(private_alignment - 1);

/* The domains whose errors carry a Carried; only added to. */
std::array<GQuark, 16> carrying_domains;
gsize n_carrying_domains;

/* Errors initialised by this thread: the registration's probe. */
thread_local guint n_initialised;
} // namespace

/* Guards carrying_domains and every Carried's fields. */
G_LOCK_DEFINE_STATIC (carried);

static Carried *
carried_at (const GError *error)
{
  return reinterpret_cast<Carried *> (const_cast<guint8 *> (reinterpret_cast<const guint8 *> (error)) - carried_offset);
}

/* @error's Carried, or NULL when its domain has no room.  Called with the
 * lock held. */
static Carried *
carried_of (const GError *error)
{
  for (gsize i = 0; i < n_carrying_domains; i++)
    if (carrying_domains[i] == error->domain)
      return carried_at (error);
  return nullptr;
}

static void
carried_init (GError *error)
{
  Carried *carried = carried_at (error);
  carried->english = nullptr;
  carried->message = nullptr;
  n_initialised++;
}

static void
carried_copy (const GError *src, GError *dest)
{
  const Carried *from = carried_at (src);
  Carried *to = carried_at (dest);
  G_LOCK (carried);
  to->english = g_strdup (from->english);
  to->message = g_strdup (from->message);
  G_UNLOCK (carried);
}

static void
carried_clear (GError *error)
{
  Carried *carried = carried_at (error);
  g_clear_pointer (&carried->english, g_free);
  g_clear_pointer (&carried->message, g_free);
}

GQuark
kpg_error_domain_register_static (const char *name)
{
  KPG_RETURN_VAL_IF_FAIL (name != NULL, 0);

  GQuark domain = g_error_domain_register_static (name, sizeof (Carried), carried_init, carried_copy, carried_clear);
  guint before = n_initialised;
  g_error_free (g_error_new_literal (domain, 0, ""));
  if (n_initialised == before)
    return domain; /* registered by something else: no room */

  G_LOCK (carried);
  if (n_carrying_domains < carrying_domains.size ())
    carrying_domains[n_carrying_domains++] = domain;
  else
    KPG_WARN_NOT_REACHED ();
  G_UNLOCK (carried);
  return domain;
}

__attribute__ ((constructor (101))) static void
register_glib_domains (void)
{
  for (GQuark (*quark) (void) : { g_io_error_quark, g_option_error_quark, g_file_error_quark })
    kpg_error_domain_register_static (g_quark_to_string (quark ()));
}

/* Makes @english what @error carries for its current message.  Nothing when
 * its domain has no room. */
static void
carry_english (GError *error, const char *english)
{
  G_LOCK (carried);
  Carried *carried = carried_of (error);
  if (carried != nullptr)
    {
      g_clear_pointer (&carried->english, g_free);
      g_clear_pointer (&carried->message, g_free);
      if (strcmp (english, error->message) != 0)
        {
          carried->english = g_strdup (english);
          carried->message = g_strdup (error->message);
        }
    }
  G_UNLOCK (carried);
}

const char *
kpg_error_get_english (const GError *error)
{
  KPG_RETURN_VAL_IF_FAIL (error != NULL, NULL);

  const char *english = error->message;
  G_LOCK (carried);
  Carried *carried = carried_of (error);
  if (carried != nullptr && carried->english != nullptr)
    {
      if (strcmp (error->message, carried->message) == 0)
        english = carried->english;
      else if (g_str_has_suffix (error->message, carried->message))
        {
          /* A plain g_prefix_error () since: the same prefix on the
           * English, kept for the message as it is now. */
          gsize prefix_len = strlen (error->message) - strlen (carried->message);
          char *prefixed = g_strconcat (std::string (error->message, prefix_len).c_str (), carried->english, NULL);
          g_free (carried->english);
          g_free (carried->message);
          carried->english = prefixed;
          carried->message = g_strdup (error->message);
          english = carried->english;
        }
    }
  G_UNLOCK (carried);
  return english;
}

GError *
kpg_error_copy (const GError *error)
{
  KPG_RETURN_VAL_IF_FAIL (error != NULL, NULL);

  return g_error_copy (error);
}

/* Sets *@error with @message, carrying @english.  Nothing when @error is
 * NULL; GLib's warning when it is already set. */
static void
set_with_english (GError **error, GQuark domain, int code, const char *message, const char *english)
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
  carry_english (*error, english);
}

/* The C library's untranslated text for @errsv. */
static const char *
system_english (int errsv)
{
  const char *text = strerrordesc_np (errsv);
  return text != nullptr ? text : g_strerror (errsv);
}

/* The errno form of @text (the message's) and @english_text (the
 * English's). */
static void
set_errno_texts (GError **error, int errsv, const char *text, const char *english_text)
{
  g_autofree char *message = g_strdup_printf ("%s: %s", text, g_strerror (errsv));
  g_autofree char *english = g_strdup_printf ("%s: %s", english_text, system_english (errsv));
  set_with_english (error, G_IO_ERROR, g_io_error_from_errno (errsv), message, english);
}

static gboolean
set_errno_valist (GError **error, int errsv, const char *format, va_list args)
{
  if (error != nullptr)
    {
      g_autofree char *text = g_strdup_vprintf (format, args);
      set_errno_texts (error, errsv, text, text);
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
  set_errno_texts (error, errsv, text, english);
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
  carry_english (*error, (english_prefix + english).c_str ());
}

void
kpg_prefix_error_text_l10n (GError **error, const char *msgid, const char *separator)
{
  if (error == nullptr || *error == nullptr)
    return;

  /* Taken before the message changes. */
  std::string english = kpg_error_get_english (*error);

  g_prefix_error (error, "%s%s", _(msgid), separator);
  carry_english (*error, (std::string (msgid) + separator + english).c_str ());
}

void
kpg_close_keep_errno (int fd)
{
  int errsv = errno;

  if (close (fd) < 0 && errno == EBADF)
    KPG_ASSERT (!"close() of a descriptor that was not open");

  errno = errsv;
}
