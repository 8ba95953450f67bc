/* The storage interface KpnNvm: its properties, its wrappers and the binding
 * of a backend the caller chose. */
#include "nvm.h"

#include "guard.h"
#include "hwclock.h"

// Defines the KpnNvm interface. Each public call checks the instance and that the implementation
// filled the vtable slot, then forwards to that slot. A missing slot gives the failure value
// (FALSE, G_MININT64 or NULL) and sets no error. kpn_nvm_resolve_backend loads a backend through
// kpn_nvm_load_backend and then binds it through the "backend" property, which each implementation
// overrides. kpn_nvm_flush queues a hardware clock update before the implementation writes.
G_DEFINE_INTERFACE (KpnNvm, kpn_nvm, G_TYPE_OBJECT)

static void
kpn_nvm_default_init (KpnNvmInterface *iface)
{
  // Construct-only, so an instance keeps the clock it was created with.
  g_object_interface_install_property (iface,
                                       g_param_spec_object ("clock", "Clock", "Clock implementation",
                                                            KPG_TYPE_CLOCK,
                                                            static_cast<GParamFlags> (G_PARAM_READWRITE |
                                                                                      G_PARAM_CONSTRUCT_ONLY |
                                                                                      G_PARAM_STATIC_STRINGS)));
  // Writable after construction, because kpn_nvm_resolve_backend sets it once a load has been
  // tried.
  g_object_interface_install_property (iface,
                                       g_param_spec_object ("backend", "Backend", "Backend implementation",
                                                            KPN_TYPE_NVM_BACKEND,
                                                            static_cast<GParamFlags> (G_PARAM_READWRITE |
                                                                                      G_PARAM_STATIC_STRINGS)));
}

gboolean
kpn_nvm_is_present (KpnNvm *self)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (self), FALSE);

  KpnNvmInterface *iface = KPN_NVM_GET_IFACE (self);
  // An implementation without this slot makes the store read as absent.
  KPG_RETURN_VAL_IF_FAIL (iface->is_present != NULL, FALSE);
  return iface->is_present (self);
}

gint64
kpn_nvm_get_time (KpnNvm *self)
{
  // G_MININT64 is the failure sentinel, the same value the header gives for a non-store.
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (self), G_MININT64);

  KpnNvmInterface *iface = KPN_NVM_GET_IFACE (self);
  KPG_RETURN_VAL_IF_FAIL (iface->get_time != NULL, G_MININT64);
  return iface->get_time (self);
}

gboolean
kpn_nvm_flush (KpnNvm *self, gboolean may_create, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (self), FALSE);

  /* Every flush request also brings the hardware clock in step. */
  payg_hwclock_queue_update ();

  // The clock update was queued before this check, so it happens even when the flush slot is
  // missing or the flush fails.
  KpnNvmInterface *iface = KPN_NVM_GET_IFACE (self);
  KPG_RETURN_VAL_IF_FAIL (iface->flush != NULL, FALSE);
  return iface->flush (self, may_create, error);
}

gboolean
kpn_nvm_load_backend (KpnNvm *self, KpnNvmBackend *backend, GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (self), FALSE);
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), FALSE);
  KPG_RETURN_VAL_IF_FAIL (cancellable == NULL || G_IS_CANCELLABLE (cancellable), FALSE);
  // The error must start out unset, because resolve_backend inspects what the load leaves in it.
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  KpnNvmInterface *iface = KPN_NVM_GET_IFACE (self);
  KPG_RETURN_VAL_IF_FAIL (iface->load_backend != NULL, FALSE);
  return iface->load_backend (self, backend, cancellable, error);
}

GBytes *
kpn_nvm_get_magic_signature (KpnNvm *self)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (self), NULL);

  KpnNvmInterface *iface = KPN_NVM_GET_IFACE (self);
  KPG_RETURN_VAL_IF_FAIL (iface->get_magic_signature != NULL, NULL);
  // The caller owns the returned reference.
  return iface->get_magic_signature (self);
}

GFile *
kpn_nvm_get_file (KpnNvm *self)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (self), NULL);

  KpnNvmInterface *iface = KPN_NVM_GET_IFACE (self);
  KPG_RETURN_VAL_IF_FAIL (iface->get_file != NULL, NULL);
  return iface->get_file (self);
}

gboolean
kpn_nvm_resolve_backend (KpnNvm *self, KpnNvmBackend *backend, GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (self), FALSE);
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), FALSE);
  KPG_RETURN_VAL_IF_FAIL (cancellable == NULL || G_IS_CANCELLABLE (cancellable), FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  // The load fails into a local error, so NOT_PRESENT can be absorbed without ever reaching the
  // caller.
  g_autoptr(GError) local_error = nullptr;
  if (!kpn_nvm_load_backend (self, backend, cancellable, &local_error))
    {
      /* A failed guard below the load sets no error. */
      if (local_error == nullptr)
        return FALSE;
      // Only a backend with no store yet is tolerated. Every other failure goes to the caller, and
      // the current "backend" is left as it was.
      if (!g_error_matches (local_error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT))
        {
          g_propagate_error (error, g_steal_pointer (&local_error));
          return FALSE;
        }
      // Control falls through from here to the binding below, and the store starts empty.
      g_debug ("The %s Is Not Present: %s", G_OBJECT_TYPE_NAME (backend), local_error->message);
    }

  // Reached after a successful load or a NOT_PRESENT one. Both cases bind the backend, so later
  // flushes write to it.
  g_object_set (self, "backend", backend, NULL);
  return TRUE;
}
