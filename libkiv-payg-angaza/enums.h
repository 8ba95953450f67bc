/* Names of the engine's state and feedback script codes, for log lines. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Whether the engine's state code @state means provisioned: codes 0 to 2
 * (PAYG_STATE_NOT_PROVISIONED and above are not). */
gboolean kpa_payg_state_is_provisioned (guint state);

/* The engine's name for state codes 0 to 4; "<invalid payg_state>" after two
 * critical messages for any other code. */
const char *kpa_payg_state_to_str (guint state);

/* The engine's name for feedback script codes 0 to 7;
 * "<invalid prod_feedback_script>" after two critical messages otherwise. */
const char *kpa_prod_feedback_script_to_str (guint script);

G_END_DECLS
