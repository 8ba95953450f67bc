/*
 * Tests the enum helpers declared in enums.h. Each known state and script code must map to its
 * name, and only the first three states count as provisioned. Unknown codes must return a
 * placeholder string after logging exactly two critical messages. main registers the three cases
 * with the GLib test framework.
 */
#include <glib.h>

#include "enums.h"

static void
test_names (void)
{
  // Listed in code order: the index of each name is the code passed to the helper.
  static const char *const states[] = {
    "PAYG_STATE_DISABLED",
    "PAYG_STATE_ENABLED",
    "PAYG_STATE_UNLOCKED",
    "PAYG_STATE_NOT_PROVISIONED",
    "PAYG_STATE_FAULT",
  };
  static const char *const scripts[] = {
    "PROD_FEEDBACK_SCRIPT_STARTUP",
    "PROD_FEEDBACK_SCRIPT_PROVISIONED",
    "PROD_FEEDBACK_SCRIPT_MESSAGE_REFUSED",
    "PROD_FEEDBACK_SCRIPT_CODE_ACCEPTED",
    "PROD_FEEDBACK_SCRIPT_CODE_REJECTED",
    "PROD_FEEDBACK_SCRIPT_CREDIT_LOW",
    "PROD_FEEDBACK_SCRIPT_CREDIT_EXPIRED",
    "PROD_FEEDBACK_SCRIPT_STORAGE_FAULT",
  };

  // Passes the index itself as the code, so a reordered enum fails here.
  for (guint i = 0; i < G_N_ELEMENTS (states); i++)
    g_assert_cmpstr (kpa_payg_state_to_str (i), ==, states[i]);
  for (guint i = 0; i < G_N_ELEMENTS (scripts); i++)
    g_assert_cmpstr (kpa_prod_feedback_script_to_str (i), ==, scripts[i]);
}

/* Only the states of an engine that holds an identity count as
 * provisioned; a damaged store and an unknown code do not. */
static void
test_is_provisioned (void)
{
  static const struct
  {
    guint state;
    gboolean provisioned;
  } cases[] = {
    { 0, TRUE },          /* PAYG_STATE_DISABLED */
    { 1, TRUE },          /* PAYG_STATE_ENABLED */
    { 2, TRUE },          /* PAYG_STATE_UNLOCKED */
    { 3, FALSE },         /* PAYG_STATE_NOT_PROVISIONED */
    { 4, FALSE },         /* PAYG_STATE_FAULT */
    { 5, FALSE },         /* no such state */
    { G_MAXUINT, FALSE }, /* nor this */
  };

  for (const auto &c : cases)
    g_assert_cmpint (kpa_payg_state_is_provisioned (c.state), ==, c.provisioned);
}

static void
test_invalid_codes (void)
{
  // 5 is the first code past the last state, and G_MAXUINT is the largest possible code.
  static const guint bad_states[] = { 5, G_MAXUINT };
  // 8 is the first code past the last script.
  static const guint bad_scripts[] = { 8, 255 };

  for (guint code : bad_states)
    {
      g_autofree char *first = g_strdup_printf ("Unexpected enum payg_state value %u", code);
      // The two messages must arrive in this order; the second pattern uses globs for the file
      // path and line number.
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, first);
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                             "file *enums.cpp: line *(kpa_payg_state_to_str): should not be reached");
      g_assert_cmpstr (kpa_payg_state_to_str (code), ==, "<invalid payg_state>");
      // Fails the test if any expected message did not arrive.
      g_test_assert_expected_messages ();
    }

  for (guint code : bad_scripts)
    {
      g_autofree char *first = g_strdup_printf ("Unexpected enum prod_feedback_script value %u", code);
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, first);
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                             "file *enums.cpp: line *(kpa_prod_feedback_script_to_str): should not be reached");
      g_assert_cmpstr (kpa_prod_feedback_script_to_str (code), ==, "<invalid prod_feedback_script>");
      g_test_assert_expected_messages ();
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/engine/enums/names", test_names);
  g_test_add_func ("/engine/enums/is-provisioned", test_is_provisioned);
  g_test_add_func ("/engine/enums/invalid-codes", test_invalid_codes);
  return g_test_run ();
}
