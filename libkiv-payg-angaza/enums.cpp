/*
 * Maps the engine's numeric state and feedback script codes to their names through two fixed
 * tables indexed by code, and tells from a state code whether the device is provisioned. An
 * out-of-range code never indexes a table: it is logged as critical and a marked placeholder name
 * is returned instead.
 */
#include "enums.h"

#include <array>

#include "guard.h"
#include "payg.h"

/* Index = code.  The bundled engine (payg-engine/README.md) uses the same
 * codes. */
static constexpr std::array<const char *, 5> payg_state_names = {
  "PAYG_STATE_DISABLED",        /* provisioned, no credit */
  "PAYG_STATE_ENABLED",         /* provisioned, credit running */
  "PAYG_STATE_UNLOCKED",        /* provisioned, paid off */
  "PAYG_STATE_NOT_PROVISIONED",
  "PAYG_STATE_FAULT",           /* stored state damaged */
};

// Index = code, as for the state names; the table's size sets the range
// kpa_prod_feedback_script_to_str accepts.
static constexpr std::array<const char *, 8> prod_feedback_script_names = {
  "PROD_FEEDBACK_SCRIPT_STARTUP",
  "PROD_FEEDBACK_SCRIPT_PROVISIONED",
  "PROD_FEEDBACK_SCRIPT_MESSAGE_REFUSED",
  "PROD_FEEDBACK_SCRIPT_CODE_ACCEPTED",
  "PROD_FEEDBACK_SCRIPT_CODE_REJECTED",
  "PROD_FEEDBACK_SCRIPT_CREDIT_LOW",
  "PROD_FEEDBACK_SCRIPT_CREDIT_EXPIRED",
  "PROD_FEEDBACK_SCRIPT_STORAGE_FAULT",
};

gboolean
kpa_payg_state_is_provisioned (guint state)
{
  // With index = code, PAYG_STATE_NOT_PROVISIONED is 3, so the fault code 4 and anything larger
  // count as not provisioned.
  return state < PAYG_STATE_NOT_PROVISIONED;
}

const char *
kpa_payg_state_to_str (guint state)
{
  if (state < payg_state_names.size ())
    return payg_state_names[state];

  g_critical ("Unexpected enum payg_state value %u", state);
  KPG_WARN_NOT_REACHED ();
  return "<invalid payg_state>";
}

const char *
kpa_prod_feedback_script_to_str (guint script)
{
  if (script < prod_feedback_script_names.size ())
    return prod_feedback_script_names[script];

  g_critical ("Unexpected enum prod_feedback_script value %u", script);
  KPG_WARN_NOT_REACHED ();
  return "<invalid prod_feedback_script>";
}
