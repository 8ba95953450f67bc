/* Precondition guards and assertions that name the plain function.
 *
 * GLib's own g_return_*_if_fail and g_assert* use G_STRFUNC, which in C++ is
 * the whole signature ("gboolean kpa_glue_attach(KpaGlue*, GError**)").  The
 * messages of this project name the function alone, so every guard goes
 * through these macros, built on __func__.  Write the guarded expression
 * exactly as the message must show it: it is stringified as written.
 */
#pragma once

#include <glib.h>

#define KPG_RETURN_IF_FAIL(expr)                                              \
  G_STMT_START {                                                              \
    if (G_LIKELY (expr)) { } else {                                           \
      g_return_if_fail_warning (G_LOG_DOMAIN, __func__, #expr);               \
      return;                                                                 \
    }                                                                         \
  } G_STMT_END

#define KPG_RETURN_VAL_IF_FAIL(expr, val)                                     \
  G_STMT_START {                                                              \
    if (G_LIKELY (expr)) { } else {                                           \
      g_return_if_fail_warning (G_LOG_DOMAIN, __func__, #expr);               \
      return (val);                                                           \
    }                                                                         \
  } G_STMT_END

/* Logs a failed check without returning, for guards whose caller goes on to
 * its own failure path. */
#define KPG_WARN_IF_FAIL(expr)                                                \
  (G_LIKELY (expr) ? TRUE                                                     \
                   : (g_return_if_fail_warning (G_LOG_DOMAIN, __func__, #expr), FALSE))

/* Fatal assertion naming file, line, plain function and expression. Never
 * compiled out. */
#define KPG_ASSERT(expr)                                                      \
  G_STMT_START {                                                              \
    if (G_LIKELY (expr)) { } else                                             \
      g_assertion_message_expr (G_LOG_DOMAIN, __FILE__, __LINE__, __func__,   \
                                #expr);                                       \
  } G_STMT_END

#define KPG_ASSERT_NOT_REACHED()                                              \
  g_assertion_message_expr (G_LOG_DOMAIN, __FILE__, __LINE__, __func__, NULL)

/* The critical "should not be reached" line of g_return_if_reached. */
#define KPG_WARN_NOT_REACHED()                                                \
  g_log (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,                                  \
         "file %s: line %d (%s): should not be reached",                      \
         __FILE__, __LINE__, __func__)

/* Debug line that begins with the function name and a colon. */
#define KPG_DEBUG(fmt, ...) g_debug ("%s: " fmt, __func__, ##__VA_ARGS__)
