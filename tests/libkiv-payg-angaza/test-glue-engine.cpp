/* The bundled engine under the real glue and block store, over a store file:
 * provisioning in one life of engine and glue is there in the next. */
#include <array>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "glue.h"
#include "nvm-angaza.h"
#include "nvm-backend-file.h"
#include "payg.h"
#include "test-clock.h"
#include "uart-message.h"

using Message = std::array<guint8, KPA_UART_MESSAGE_SIZE>;

// A fixed wallclock in seconds; the second life adds 86400 to it.
static constexpr gint64 NOW = 1700000000;
// Checked big-endian in bytes 2-5 of the acknowledgement and the greeting.
static constexpr guint32 PAYG_ID = 0x0a0b0c0d;
static constexpr std::array<guint8, 16> SECRET = {
  0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
  0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
};

/* The engine's outgoing messages, as documented in payg-engine/README.md. */
enum
{
  // Byte 0 of each outgoing message is the marker, and byte 1 says which message it is.
  ENGINE_MARKER = 0x21,
  ENGINE_GREETING = 0x10,
  ENGINE_ACKNOWLEDGEMENT = 0x11,
};

static guint32
be32 (const guint8 *p)
{
  // For example, bytes 0a 0b 0c 0d give 0x0a0b0c0d.
  return (guint32 (p[0]) << 24) | (guint32 (p[1]) << 16) | (guint32 (p[2]) << 8) | p[3];
}

static void
run_pending (void)
{
  // Dispatches without blocking until nothing is left to run.
  while (g_main_context_iteration (NULL, FALSE))
    ;
}

/* What the glue's signals delivered. */
struct Host
{
  std::vector<Message> sent;
  std::vector<guint32> states;
};

static gboolean
uart_send_message_cb (KpaGlue *, gpointer data, guint length, gpointer user_data)
{
  g_assert_cmpuint (length, ==, KPA_UART_MESSAGE_SIZE);
  Message msg;
  memcpy (msg.data (), data, msg.size ());
  static_cast<Host *> (user_data)->sent.push_back (msg);
  return TRUE;
}

static void
handle_state_change_cb (KpaGlue *, gpointer user_data)
{
  // Records the engine's state at the time of each signal.
  static_cast<Host *> (user_data)->states.push_back (payg_state_get_current ());
}

/* One life of the engine: clock, store on @path, glue, attached. */
struct Life
{
  KpgTestClock *clock = nullptr;
  KpnNvmAngaza *nvm = nullptr;
  KpaGlue *glue = nullptr;
  Host host;

  Life (const char *path, gint64 wallclock)
  {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GFile) file = g_file_new_for_path (path);
    g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_file_new (file, nullptr, &error);
    g_assert_no_error (error);

    // Boot time is 50 in every life; only the wallclock differs between lives.
    clock = kpg_test_clock_new (wallclock, 50);
    nvm = kpn_nvm_angaza_new (KPG_CLOCK (clock));
    // Attaches the store file to the store; the third life shows that this alone does not create
    // the file.
    g_assert_true (kpn_nvm_resolve_backend (KPN_NVM (nvm), backend, nullptr, &error));
    g_assert_no_error (error);

    glue = kpa_glue_new (nvm, KPG_CLOCK (clock));
    g_signal_connect (glue, "uart-send-message", G_CALLBACK (uart_send_message_cb), &host);
    g_signal_connect (glue, "handle-state-change", G_CALLBACK (handle_state_change_cb), &host);
    // Attach sends the greeting before it returns, as the first test asserts.
    g_assert_true (kpa_glue_attach (glue, &error));
    g_assert_no_error (error);
  }

  ~Life ()
  {
    // Detaches and disconnects before host is destroyed, since host is a member that outlives this
    // body only briefly, and the signal handlers write into it.
    kpa_glue_detach (glue);
    g_signal_handlers_disconnect_by_data (glue, &host);
    g_clear_object (&glue);
    g_clear_object (&nvm);
    g_clear_object (&clock);
    // Runs any work still queued after the objects are released.
    run_pending ();
  }
};

static void
test_provision_survives_restart (void)
{
  g_autofree char *dir = g_dir_make_tmp ("kpa-glue-XXXXXX", nullptr);
  g_assert_nonnull (dir);
  g_autofree char *path = g_build_filename (dir, "angaza", nullptr);

  {
    Life life (path, NOW);

    /* The greeting went out before attach returned. */
    g_assert_cmpuint (payg_state_get_current (), ==, PAYG_STATE_NOT_PROVISIONED);
    g_assert_cmpuint (life.host.sent.size (), ==, 1);
    g_assert_cmphex (life.host.sent[0][0], ==, ENGINE_MARKER);
    g_assert_cmphex (life.host.sent[0][1], ==, ENGINE_GREETING);
    g_assert_cmpuint (life.host.sent[0][6], ==, PAYG_STATE_NOT_PROVISIONED);

    Message msg;
    g_assert_true (kpa_uart_package_provisioning_message (msg.data (), PAYG_ID, SECRET.data ()));
    payg_interrupts_uart_handle_rx_message (msg.data ());

    g_assert_cmpuint (life.host.states.size (), ==, 1);
    // States 0-2 are the provisioned ones (disabled, enabled, unlocked).
    g_assert_cmpuint (life.host.states[0], <=, 2);
    g_assert_cmpuint (life.host.sent.size (), ==, 2);
    g_assert_cmphex (life.host.sent[1][1], ==, ENGINE_ACKNOWLEDGEMENT);
    g_assert_cmphex (be32 (&life.host.sent[1][2]), ==, PAYG_ID);

    /* Stopped, then written out for the first time. */
    kpa_glue_detach (life.glue);
    g_autoptr(GError) error = nullptr;
    // The flush must write a store file of exactly KPN_NVM_ANGAZA_FILE_SIZE bytes, as checked
    // below.
    g_assert_true (kpn_nvm_flush (KPN_NVM (life.nvm), TRUE, &error));
    g_assert_no_error (error);
    g_assert_cmphex (payg_diag_get_payg_identity_le (), ==, PAYG_ID);
  }

  g_autofree char *contents = nullptr;
  gsize length = 0;
  g_assert_true (g_file_get_contents (path, &contents, &length, nullptr));
  g_assert_cmpuint (length, ==, KPN_NVM_ANGAZA_FILE_SIZE);

  {
    /* A day later: the state comes back from the file. */
    Life life (path, NOW + 86400);
    g_assert_cmpuint (payg_state_get_current (), <=, 2);
    g_assert_cmphex (payg_diag_get_payg_identity_le (), ==, PAYG_ID);
    // A restored life sends only the greeting, which already carries the stored identity.
    g_assert_cmpuint (life.host.sent.size (), ==, 1);
    g_assert_cmphex (life.host.sent[0][1], ==, ENGINE_GREETING);
    g_assert_cmphex (be32 (&life.host.sent[0][2]), ==, PAYG_ID);
    // Restoring the state from the file raises no state-change signal.
    g_assert_true (life.host.states.empty ());
  }

  {
    /* The engine's start reads the store: an empty one means not provisioned. */
    g_autofree char *other = g_build_filename (dir, "empty", nullptr);
    Life life (other, NOW);
    g_assert_cmpuint (payg_state_get_current (), ==, PAYG_STATE_NOT_PROVISIONED);
    // This life never flushes, so its file is never created.
    g_assert_false (g_file_test (other, G_FILE_TEST_EXISTS));
  }

  // Only the first file exists, so removing it leaves the directory empty for g_rmdir.
  g_assert_cmpint (g_unlink (path), ==, 0);
  g_assert_cmpint (g_rmdir (dir), ==, 0);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  // Both variables are removed before any test runs, so the run does not depend on the caller's
  // environment.
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_unsetenv ("FAKE_EFI_KEYSTORE");

  g_test_add_func ("/glue/engine/provision-survives-restart", test_provision_survives_restart);

  return g_test_run ();
}
