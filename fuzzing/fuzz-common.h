/* Shared pieces of the fuzz targets: invariant checks and log handling. */
#pragma once

#include <cstdio>
#include <cstdlib>

#include <glib.h>

/* An invariant that must hold whatever the input: a crash for libFuzzer
 * when it does not. */
#define FUZZ_CHECK(expr)                                                      \
  do {                                                                        \
    if (!(expr))                                                              \
      {                                                                       \
        fprintf (stderr, "%s:%d: %s: invariant failed: %s\n",                 \
                 __FILE__, __LINE__, __func__, #expr);                        \
        abort ();                                                             \
      }                                                                       \
  } while (0)

/* Log lines the code under test wrote since fuzz_log_reset (). */
struct FuzzLogCounts
{
  guint criticals;
  guint warnings;
  char *last_critical;    /* owned; the text of the last critical line */
};

extern FuzzLogCounts fuzz_log_counts;

/* Installs a log writer that formats and counts every line but prints only
 * error-level ones (which still end the process), and turns debug output on
 * so that the debug lines, hex dumps included, are really built. */
void fuzz_log_init (void);

void fuzz_log_reset (void);
