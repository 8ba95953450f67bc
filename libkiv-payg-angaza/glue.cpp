/* KpaGlue, the engine's host (glue.h): the engine's processing on the main
 * loop, and the prod_ host functions of payg.h, served by the attached glue
 * from its block store or turned into signals. */
#include "glue.h"

#include "guard.h"
#include "payg.h"
#include "real-clock.h"

struct _KpaGlue
{
  GObject parent_instance;

  /* Boot-time seconds of the last processing pass; G_MININT64 before the
   * first one. */
  gint64 last_process_secs;
  /* Thread-default context at creation; every source of the glue goes here. */
  GMainContext *context;
  /* Pending processing request (idle source), or NULL. */
  GSource *process_source;
  /* Timer for the next processing pass, or NULL. */
  GSource *timer_source;
  KpnNvmAngaza *nvm;
  KpgClock *clock;
};

enum
{
  PROP_0,
  PROP_NVM,
  PROP_CLOCK,
  N_PROPS,
};

static GParamSpec *props[N_PROPS];

enum
{
  SIGNAL_FEEDBACK_START,
  SIGNAL_HANDLE_STATE_CHANGE,
  SIGNAL_UART_SEND_MESSAGE,
  N_SIGNALS,
};

static guint signals[N_SIGNALS];

/* The attached glue.  The engine's host functions carry no context, so they
 * all find their way here.  No reference is held: dispose detaches. */
static KpaGlue *singleton = nullptr;

G_DEFINE_FINAL_TYPE (KpaGlue, kpa_glue, G_TYPE_OBJECT)

static void
clear_source (GSource **source)
{
  if (*source == nullptr)
    return;
  g_source_destroy (*source);
  g_clear_pointer (source, g_source_unref);
}

static gboolean kpa_glue_process_timer_cb (gpointer data);

/* Processing ------------------------------------------------------------- */

static void
kpa_glue_process (KpaGlue *self)
{
  gint64 now_secs = kpg_clock_get_time (self->clock);
  gint64 delta;

  /* Boot time never goes backwards; if it seems to, the pass is skipped and
   * no timer is armed, so the engine runs again on its next request. */
  KPG_RETURN_IF_FAIL (now_secs >= self->last_process_secs);

  if (self->last_process_secs == G_MININT64)
    {
      /* First pass: catch up on the time since the state was stored. */
      gint64 stored_us = kpn_nvm_get_time (KPN_NVM (self->nvm));
      if (stored_us <= 0)
        {
          delta = 0;
        }
      else
        {
          gint64 stored_secs = stored_us / G_USEC_PER_SEC;
          gint64 wallclock_secs = MAX (kpg_clock_get_wallclock_time (self->clock), 0);
          delta = MAX (wallclock_secs - stored_secs, 0);
          KPG_DEBUG ("delta from last timestamp %li to now %li is %li",
                     (long) stored_secs, (long) wallclock_secs, (long) delta);
        }
    }
  else
    {
      delta = now_secs - self->last_process_secs;
    }
  self->last_process_secs = now_secs;

  /* Ten years away are some 73,000 slices: their two lines each are only
   * formatted when debug output is on, or they would cost more than the
   * engine's work itself. */
  const bool log_slices = !g_log_writer_default_would_drop (G_LOG_LEVEL_DEBUG, G_LOG_DOMAIN);
  while (delta > KPA_GLUE_MAX_PROCESS_SECONDS)
    {
      if (log_slices)
        KPG_DEBUG ("delta %li is larger than the maximum supported value %d, "
                   "slicing into multiple calls to catch up",
                   (long) delta, KPA_GLUE_MAX_PROCESS_SECONDS);
      delta -= KPA_GLUE_MAX_PROCESS_SECONDS;
      if (log_slices)
        KPG_DEBUG ("calling payg_all_process(%u)", (guint) KPA_GLUE_MAX_PROCESS_SECONDS);
      payg_all_process (KPA_GLUE_MAX_PROCESS_SECONDS);
    }

  KPG_DEBUG ("calling payg_all_process(%u)", (guint) delta);
  guint32 interval = payg_all_process ((guint32) delta);
  KPG_DEBUG ("payg_all_process() returned %u", (guint) interval);

  clear_source (&self->timer_source);

  g_autoptr(GError) error = nullptr;
  self->timer_source = kpg_clock_source_new_seconds (self->clock, interval, &error);
  if (self->timer_source == nullptr)
    {
      g_warning ("%s: kpg_clock_source_new_seconds() failed: %s", __func__,
                 error != nullptr ? error->message : "Unspecified error");
      /* An engine asking for 0 seconds is served again at once by the clock's
       * own sources; a plain timeout of 0 seconds would fire on every
       * iteration and spin. */
      self->timer_source = g_timeout_source_new_seconds (MAX (interval, 1u));
    }
  g_source_set_callback (self->timer_source, kpa_glue_process_timer_cb, self, nullptr);
  g_source_set_static_name (self->timer_source, "kpa_glue_process_timer_cb");
  g_source_attach (self->timer_source, self->context);
}

static gboolean
kpa_glue_process_idle_cb (gpointer data)
{
  g_debug ("%s", __func__);
  KPG_RETURN_VAL_IF_FAIL (KPA_IS_GLUE (data), G_SOURCE_REMOVE);

  auto *self = KPA_GLUE (data);

  /* Cleared before the pass, so that a request the engine makes during it
   * queues a new pass instead of being absorbed by this one. */
  clear_source (&self->process_source);
  kpa_glue_process (self);
  return G_SOURCE_REMOVE;
}

static gboolean
kpa_glue_process_timer_cb (gpointer data)
{
  g_debug ("%s", __func__);
  KPG_RETURN_VAL_IF_FAIL (KPA_IS_GLUE (data), G_SOURCE_REMOVE);

  /* The pass arms the next timer in place of this one. */
  kpa_glue_process (KPA_GLUE (data));
  return G_SOURCE_REMOVE;
}

/* Public API ------------------------------------------------------------- */

KpaGlue *
kpa_glue_new (KpnNvmAngaza *nvm, KpgClock *clock)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_ANGAZA (nvm), NULL);
  KPG_RETURN_VAL_IF_FAIL (clock == NULL || KPG_IS_CLOCK (clock), NULL);

  return KPA_GLUE (g_object_new (KPA_TYPE_GLUE, "nvm", nvm, "clock", clock, NULL));
}

gboolean
kpa_glue_attach (KpaGlue *self, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPA_IS_GLUE (self), FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  if (singleton == self)
    return TRUE;

  if (singleton != nullptr)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_BUSY,
                           "Only one instance of KpaGlue can be attached at a time");
      return FALSE;
    }

  singleton = self;
  KPG_DEBUG ("calling payg_all_init");
  payg_all_init ();

  /* Processing the engine asked for while starting runs before returning. */
  kpa_glue_flush_queue (self);
  return TRUE;
}

void
kpa_glue_detach (KpaGlue *self)
{
  KPG_RETURN_IF_FAIL (KPA_IS_GLUE (self));

  if (singleton == self)
    {
      kpa_glue_flush_queue (self);
      KPG_DEBUG ("calling payg_all_deinit");
      payg_all_deinit ();
      singleton = nullptr;
    }

  clear_source (&self->process_source);
  clear_source (&self->timer_source);
}

void
kpa_glue_flush_queue (KpaGlue *self)
{
  KPG_RETURN_IF_FAIL (KPA_IS_GLUE (self));
  KPG_RETURN_IF_FAIL (singleton == self);

  /* Bounded, so that an engine that asks again on every pass cannot keep the
   * caller here; what is still pending is left to the main loop. */
  for (int pass = 0; pass < 2; pass++)
    {
      if (self->process_source == nullptr)
        break;
      KPG_DEBUG ("running Angaza mainloop");
      kpa_glue_process_idle_cb (self);
    }
}

/* Host functions --------------------------------------------------------- */

extern "C" int
prod_mainloop_request_processing (void)
{
  g_debug ("%s", __func__);
  KPG_RETURN_VAL_IF_FAIL (singleton != NULL, 0);
  KPG_RETURN_VAL_IF_FAIL (KPA_IS_GLUE (singleton), 0);

  /* One pending request serves any number of requests. */
  if (singleton->process_source != nullptr)
    return 0;

  singleton->process_source = g_idle_source_new ();
  g_source_set_callback (singleton->process_source, kpa_glue_process_idle_cb, singleton, nullptr);
  g_source_set_static_name (singleton->process_source, "kpa_glue_process_idle_cb");
  g_source_attach (singleton->process_source, singleton->context);
  return 0;
}

extern "C" int
prod_feedback_start (unsigned int script)
{
  KPG_RETURN_VAL_IF_FAIL (singleton != NULL, 2);

  g_signal_emit (singleton, signals[SIGNAL_FEEDBACK_START], 0, (gint) script);
  return 0;
}

extern "C" void
prod_feedback_handle_state_change (void)
{
  KPG_RETURN_IF_FAIL (KPA_IS_GLUE (singleton));

  g_signal_emit (singleton, signals[SIGNAL_HANDLE_STATE_CHANGE], 0);
}

extern "C" bool
prod_uart_send_message (const uint8_t *data, uint16_t length)
{
  KPG_RETURN_VAL_IF_FAIL (KPA_IS_GLUE (singleton), false);

  gboolean handled = FALSE;
  g_signal_emit (singleton, signals[SIGNAL_UART_SEND_MESSAGE], 0,
                 (gpointer) data, (guint) length, &handled);
  return handled != FALSE;
}

extern "C" int
prod_nv_write (const payg_nv_block_t *blocks, uint8_t count)
{
  KPG_DEBUG ("%u blocks", (guint) count);
  KPG_RETURN_VAL_IF_FAIL (KPA_IS_GLUE (singleton), 0);
  KPG_RETURN_VAL_IF_FAIL (singleton->nvm != NULL, 0);

  kpn_nvm_angaza_write (singleton->nvm, blocks, count);
  return 0;
}

extern "C" int
prod_nv_read (uint8_t block_id, payg_nv_block_t *block)
{
  KPG_DEBUG ("%u", (guint) block_id);
  KPG_RETURN_VAL_IF_FAIL (KPA_IS_GLUE (singleton), 1);
  KPG_RETURN_VAL_IF_FAIL (singleton->nvm != NULL, 1);

  return kpn_nvm_angaza_read (singleton->nvm, block_id, block);
}

/* GObject ---------------------------------------------------------------- */

static void
kpa_glue_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *)
{
  auto *self = KPA_GLUE (object);

  switch (prop_id)
    {
    case PROP_NVM:
      KPG_ASSERT (self->nvm == NULL);
      self->nvm = KPN_NVM_ANGAZA (g_value_dup_object (value));
      break;
    case PROP_CLOCK:
      KPG_ASSERT (self->clock == NULL);
      self->clock = KPG_CLOCK (g_value_dup_object (value));
      break;
    default:
      KPG_ASSERT_NOT_REACHED ();
    }
}

static void
kpa_glue_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *)
{
  auto *self = KPA_GLUE (object);

  switch (prop_id)
    {
    case PROP_NVM:
      g_value_set_object (value, self->nvm);
      break;
    case PROP_CLOCK:
      g_value_set_object (value, self->clock);
      break;
    default:
      KPG_ASSERT_NOT_REACHED ();
    }
}

static void
kpa_glue_dispose (GObject *object)
{
  auto *self = KPA_GLUE (object);

  kpa_glue_detach (self);
  g_clear_pointer (&self->context, g_main_context_unref);
  g_clear_object (&self->nvm);
  g_clear_object (&self->clock);

  G_OBJECT_CLASS (kpa_glue_parent_class)->dispose (object);
}

static void
kpa_glue_constructed (GObject *object)
{
  auto *self = KPA_GLUE (object);

  G_OBJECT_CLASS (kpa_glue_parent_class)->constructed (object);

  if (self->clock == nullptr)
    self->clock = kpg_real_clock_new ();

  KPG_ASSERT (self->nvm != NULL);
  KPG_ASSERT (KPN_IS_NVM_ANGAZA (self->nvm));
  KPG_ASSERT (KPG_IS_CLOCK (self->clock));
}

static void
kpa_glue_class_init (KpaGlueClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->set_property = kpa_glue_set_property;
  object_class->get_property = kpa_glue_get_property;
  object_class->dispose = kpa_glue_dispose;
  object_class->constructed = kpa_glue_constructed;

  props[PROP_NVM] = g_param_spec_object ("nvm", "NVM", "Non-volatile storage implementation",
                                         KPN_TYPE_NVM_ANGAZA,
                                         static_cast<GParamFlags> (G_PARAM_READWRITE |
                                                                   G_PARAM_CONSTRUCT_ONLY |
                                                                   G_PARAM_STATIC_STRINGS));
  props[PROP_CLOCK] = g_param_spec_object ("clock", "Clock", "Clock implementation",
                                           KPG_TYPE_CLOCK,
                                           static_cast<GParamFlags> (G_PARAM_READWRITE |
                                                                     G_PARAM_CONSTRUCT_ONLY |
                                                                     G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties (object_class, N_PROPS, props);

  signals[SIGNAL_FEEDBACK_START] =
    g_signal_new ("feedback-start", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                  0, nullptr, nullptr, nullptr,
                  G_TYPE_NONE, 1, G_TYPE_INT);
  signals[SIGNAL_HANDLE_STATE_CHANGE] =
    g_signal_new ("handle-state-change", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                  0, nullptr, nullptr, nullptr,
                  G_TYPE_NONE, 0);
  signals[SIGNAL_UART_SEND_MESSAGE] =
    g_signal_new ("uart-send-message", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                  0, g_signal_accumulator_true_handled, nullptr, nullptr,
                  G_TYPE_BOOLEAN, 2, G_TYPE_POINTER, G_TYPE_UINT);
}

static void
kpa_glue_init (KpaGlue *self)
{
  self->last_process_secs = G_MININT64;
  self->context = g_main_context_ref_thread_default ();
  self->process_source = nullptr;
  self->timer_source = nullptr;
  self->nvm = nullptr;
  self->clock = nullptr;
}
