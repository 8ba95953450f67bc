/* Test seam: the timer descriptor of a boot-time source. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The timerfd watched by @source (a source from kpg_boottime_source_new), or
 * -1 once it has been finalised. */
int kpg_boottime_source_get_fd (GSource *source);

G_END_DECLS
