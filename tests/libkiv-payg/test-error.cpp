/* The English an error carries, under a made-up catalogue (error-test.po)
 * standing in for the program's and the C library's: every path an error
 * travels, GLib's copies and prefixes included, keeps it, for the project's
 * own domains and G_IO_ERROR alike; an errno text is the C library's English;
 * and errors made and freed by the hundred thousand leave nothing behind. */
#include <config.h>

#include <cerrno>
#include <clocale>
#include <malloc.h>
#include <string>

#include <gio/gio.h>
#include <glib/gi18n-lib.h>
#include <glib/gstdio.h>
#include <libintl.h>

#include "error.h"
#include "made-up-language.h"

#if defined(__SANITIZE_ADDRESS__)
#define KPG_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KPG_TEST_ASAN 1
#endif
#endif
#ifdef KPG_TEST_ASAN
/* The sanitizer's allocator, which malloc's statistics do not see (GCC
 * ships no header for it). */
extern "C" size_t __sanitizer_get_current_allocated_bytes (void);
#endif

/* A project domain of the test's own, made as the libraries make theirs. */
GQuark kpg_test_error_quark (void);
// clang-format off
KPG_DEFINE_ERROR_QUARK (KpgTestError, kpg_test_error)
// clang-format on

/* An object with a signal whose argument is an error, as the serial link's
 * ::closed. */
#define KPG_TYPE_TEST_EMITTER (kpg_test_emitter_get_type ())
G_DECLARE_FINAL_TYPE (KpgTestEmitter, kpg_test_emitter, KPG, TEST_EMITTER, GObject)

struct _KpgTestEmitter
{
  GObject parent_instance;
};

G_DEFINE_TYPE (KpgTestEmitter, kpg_test_emitter, G_TYPE_OBJECT)

static void
kpg_test_emitter_init (KpgTestEmitter *)
{
}

static void
kpg_test_emitter_class_init (KpgTestEmitterClass *klass)
{
  g_signal_new ("closed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 1,
                G_TYPE_ERROR);
}

/* What the end of a path reads. */
struct Seen
{
  GQuark domain;
  int code;
  std::string message;
  std::string english;
};

static Seen
seen (const GError *error)
{
  return { error->domain, error->code, error->message, kpg_error_get_english (error) };
}

static void
closed_cb (KpgTestEmitter *, const GError *error, gpointer user_data)
{
  auto *emitted = static_cast<std::pair<const GError *, Seen> *> (user_data);
  /* The handler is given GLib's copy, not the error emitted. */
  g_assert_true (error != emitted->first);
  emitted->second = seen (error);
}

/* Each path takes the error and says what its end reads. */
static Seen
through_copy (GError *error)
{
  g_autoptr(GError) copy = g_error_copy (error);
  g_error_free (error);
  return seen (copy);
}

static Seen
through_signal (GError *error)
{
  g_autoptr(GError) owned G_GNUC_UNUSED = error;
  g_autoptr(KpgTestEmitter) emitter = KPG_TEST_EMITTER (g_object_new (KPG_TYPE_TEST_EMITTER, NULL));
  std::pair<const GError *, Seen> emitted { error, {} };
  g_signal_connect (emitter, "closed", G_CALLBACK (closed_cb), &emitted);
  g_signal_emit_by_name (emitter, "closed", error);
  g_assert_true (emitted.second.domain != 0);
  return emitted.second;
}

static Seen
through_propagate (GError *error)
{
  g_autoptr(GError) dest = NULL;
  g_propagate_error (&dest, error);
  return seen (dest);
}

static Seen
through_propagate_prefixed (GError *error)
{
  g_autoptr(GError) dest = NULL;
  g_propagate_prefixed_error (&dest, error, "While closing: ");
  return seen (dest);
}

static Seen
through_prefix (GError *error)
{
  g_autoptr(GError) owned = error;
  g_prefix_error (&owned, "While closing: ");
  return seen (owned);
}

/* A plain prefix, then copies: the English rebuilt for it travels on. */
static Seen
through_prefix_then_copy (GError *error)
{
  g_prefix_error (&error, "While closing: ");
  return through_copy (error);
}

/* A translated prefix over a plain one. */
static Seen
through_prefix_then_l10n (GError *error)
{
  g_autoptr(GError) owned = error;
  g_prefix_error (&owned, "While closing: ");
  kpg_prefix_error_l10n (&owned, "Failed to read from TTY: ");
  return seen (owned);
}

static void
task_done_cb (GObject *, GAsyncResult *result, gpointer user_data)
{
  auto *out = static_cast<GError **> (user_data);
  g_assert_null (g_task_propagate_pointer (G_TASK (result), out));
}

static Seen
through_task (GError *error)
{
  g_autoptr(GError) out = NULL;
  {
    g_autoptr(GTask) task = g_task_new (NULL, NULL, task_done_cb, &out);
    g_task_return_error (task, error);
  }
  while (out == NULL)
    g_main_context_iteration (NULL, TRUE);
  return seen (out);
}

/* Each kind of error: its domain and code, its message and English. */
struct Made
{
  const char *what;
  GError *(*make) (void);
  GQuark (*domain) (void);
  int code;
  const char *shown;
  const char *english;
};

static GError *
make_project (void)
{
  GError *error = NULL;
  kpg_error_set_l10n (&error, kpg_test_error_quark (), 3, "Device is already provisioned");
  return error;
}

static GError *
make_io (void)
{
  GError *error = NULL;
  kpg_error_set_l10n (&error, G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY, "Device is already provisioned");
  return error;
}

static GError *
make_errno_l10n (void)
{
  GError *error = NULL;
  kpg_error_set_errno_value_l10n (&error, ENOENT, "Failed to open %s", "/dev/nonexistent");
  return error;
}

static GError *
make_errno (void)
{
  GError *error = NULL;
  kpg_error_set_errno_value (&error, ENOENT, "Failed to open %s", "/dev/nonexistent");
  return error;
}

static const Made made[] = {
  { "project domain", make_project, kpg_test_error_quark, 3, "Appareil déjà provisionné",
    "Device is already provisioned" },
  { "G_IO_ERROR", make_io, g_io_error_quark, G_IO_ERROR_IS_DIRECTORY, "Appareil déjà provisionné",
    "Device is already provisioned" },
  { "errno, translated", make_errno_l10n, g_io_error_quark, G_IO_ERROR_NOT_FOUND,
    "Ouverture de /dev/nonexistent impossible: Fichier ou dossier absent",
    "Failed to open /dev/nonexistent: No such file or directory" },
  { "errno", make_errno, g_io_error_quark, G_IO_ERROR_NOT_FOUND,
    "Failed to open /dev/nonexistent: Fichier ou dossier absent",
    "Failed to open /dev/nonexistent: No such file or directory" },
};

/* Each path: the English at its end is @english_prefix and the made
 * error's English; the message, @shown_prefix and the made error's
 * message. */
struct Path
{
  const char *what;
  Seen (*travel) (GError *error);
  const char *shown_prefix;
  const char *english_prefix;
};

static const Path paths[] = {
  { "g_error_copy", through_copy, "", "" },
  { "signal argument", through_signal, "", "" },
  { "g_propagate_error", through_propagate, "", "" },
  { "g_propagate_prefixed_error", through_propagate_prefixed, "While closing: ", "While closing: " },
  { "g_prefix_error", through_prefix, "While closing: ", "While closing: " },
  { "g_prefix_error, copied", through_prefix_then_copy, "While closing: ", "While closing: " },
  { "l10n prefix over g_prefix_error", through_prefix_then_l10n,
    "Lecture du TTY impossible : While closing: ", "Failed to read from TTY: While closing: " },
  { "GTask", through_task, "", "" },
};

static void
test_paths_keep_english (void)
{
  for (const Made &m : made)
    {
      /* As made. */
      {
        g_autoptr(GError) error = m.make ();
        g_test_message ("%s", m.what);
        g_assert_error (error, m.domain (), m.code);
        g_assert_cmpstr (error->message, ==, m.shown);
        g_assert_cmpstr (kpg_error_get_english (error), ==, m.english);
      }
      for (const Path &p : paths)
        {
          g_test_message ("%s through %s", m.what, p.what);
          Seen end = p.travel (m.make ());
          g_assert_true (end.domain == m.domain ());
          g_assert_cmpint (end.code, ==, m.code);
          std::string shown = std::string (p.shown_prefix) + m.shown;
          std::string english = std::string (p.english_prefix) + m.english;
          g_assert_cmpstr (end.message.c_str (), ==, shown.c_str ());
          g_assert_cmpstr (end.english.c_str (), ==, english.c_str ());
        }
    }

  /* A message replaced whole is its own English. */
  g_autoptr(GError) replaced = make_io ();
  g_free (replaced->message);
  replaced->message = g_strdup ("Appareil absent");
  g_assert_cmpstr (kpg_error_get_english (replaced), ==, "Appareil absent");
}

/* The bytes the allocator holds for the program now. */
static size_t
allocated_bytes (void)
{
#ifdef KPG_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes ();
#else
  return mallinfo2 ().uordblks;
#endif
}

/* Errors made, copied, prefixed, read and freed leave nothing behind them:
 * what an error carries goes with it. */
static void
test_errors_leave_nothing (void)
{
  auto churn = [] (int n) {
    for (int i = 0; i < n; i++)
      {
        GError *error = NULL;
        kpg_error_set_errno_value_l10n (&error, ENOENT, "Failed to open %s", "/dev/nonexistent");
        kpg_prefix_error_l10n (&error, "Failed to read from TTY: ");
        g_prefix_error (&error, "While closing: ");
        GError *copy = g_error_copy (error);
        g_assert_nonnull (kpg_error_get_english (copy));
        g_error_free (copy);
        g_error_free (error);
      }
  };

  churn (1000); /* the allocator's and GLib's caches */
  size_t before = allocated_bytes ();
  churn (100000);
  size_t after = allocated_bytes ();
  g_test_message ("allocated: %zu bytes before, %zu after", before, after);
  /* Anything kept per error would be some 10 MB. */
  g_assert_cmpuint (after, <=, before + 256 * 1024);
}

int
main (int argc, char **argv)
{
  /* The made-up language for the program's domain and the C library's, from
   * the catalogue the build compiled, set up before the first
   * translation. */
  char *locale_dir = made_up_language_install (g_getenv ("KPG_TEST_ERROR_CATALOGUE"), { GETTEXT_PACKAGE, "libc" });

  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/common/error/paths-keep-english", test_paths_keep_english);
  g_test_add_func ("/common/error/leave-nothing", test_errors_leave_nothing);
  int status = g_test_run ();

  made_up_language_remove (locale_dir);
  return status;
}
