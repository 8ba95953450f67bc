#pragma once

/* The one check that a secret does not show in what a test captured (log
 * lines, program output, a report, a disk image). */

#include <cstring>
#include <string>

#include <glib.h>

/* Fails when @text shows @hex_window consecutive bytes of @bytes in
 * hexadecimal of either case (a hex dump spreads them over spaced pairs and
 * lines, so blanks are taken out first), or @raw_window consecutive bytes
 * raw.  @what names the bytes in the failure. */
static inline void
assert_bytes_hidden_windows (const std::string &text, const guint8 *bytes, gsize len, gsize hex_window,
                             gsize raw_window, const char *what)
{
  std::string packed;
  packed.reserve (text.size ());
  for (char c : text)
    if (!g_ascii_isspace (c))
      packed += c;

  for (gsize start = 0; start + hex_window <= len; start++)
    for (const char *format : { "%02x", "%02X" })
      {
        std::string hex;
        for (gsize i = start; i < start + hex_window; i++)
          {
            char pair[3];
            g_snprintf (pair, sizeof pair, format, bytes[i]);
            hex += pair;
          }
        if (packed.find (hex) != std::string::npos)
          g_error ("the %s is shown in hexadecimal: \"%s\" (bytes %zu to %zu)", what, hex.c_str (), (size_t) start,
                   (size_t) (start + hex_window - 1));
      }

  for (gsize start = 0; start + raw_window <= len; start++)
    if (memmem (text.data (), text.size (), bytes + start, raw_window) != NULL)
      g_error ("the %s is shown raw (bytes %zu to %zu)", what, (size_t) start, (size_t) (start + raw_window - 1));
}
