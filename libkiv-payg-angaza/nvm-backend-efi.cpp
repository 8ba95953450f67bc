#include "nvm-backend-efi.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "efi.h"
#include "guard.h"
#include "nvm-angaza.h"

#define EFI_STORAGE_NAME "efi_storage"
#define FAULT_NAME "fault"

#define FULL_PREFIX_FAULT KIVPAYG_EFI_NAME_PREFIX FAULT_NAME
#define FULL_PREFIX_TIMESTAMP KIVPAYG_EFI_NAME_PREFIX "timestamp_"
#define FULL_PREFIX_BLOCK KIVPAYG_EFI_NAME_PREFIX "ablock_"

static constexpr guint N_BLOCKS = ANGAZA_PAYG_NV_BLOCK_ID_MAX + 1;

namespace {

struct Priv
{
  /* Number of the last committed transaction known; 0: none. */
  guint32 transaction = 0;
  /* Bit i: block i handed in since the last successful flush. */
  guint32 dirty_blocks = 0;
  /* Bit i: blocks[i] holds a block, read or handed in. */
  guint32 held_blocks = 0;
  /* The value of "efi_storage". */
  guint32 efi_storage = 0;
  std::array<payg_nv_block_t, N_BLOCKS> blocks {};
  /* Transaction under which block i's variable is stored; 0: none known. */
  std::array<guint32, N_BLOCKS> block_transactions {};
  /* Transaction of a variable of block i that a committed transaction
   * replaced and that is still to be deleted; 0: none. */
  std::array<guint32, N_BLOCKS> stale_transactions {};
};

/* A block variable as listed. */
struct BlockVar
{
  std::string fullname;
  guint32 id;
  guint32 transaction;
};

}  // namespace

struct _KpnNvmBackendEfi
{
  GObject parent_instance;

  Priv *priv;
  alignas (Priv) unsigned char priv_storage[sizeof (Priv)];
};

static void kpn_nvm_backend_efi_initable_iface_init (GInitableIface *iface);
static void kpn_nvm_backend_efi_backend_iface_init (KpnNvmBackendInterface *iface);

G_DEFINE_TYPE_WITH_CODE (KpnNvmBackendEfi, kpn_nvm_backend_efi, G_TYPE_OBJECT,
                         G_IMPLEMENT_INTERFACE (G_TYPE_INITABLE, kpn_nvm_backend_efi_initable_iface_init)
                         G_IMPLEMENT_INTERFACE (KPN_TYPE_NVM_BACKEND, kpn_nvm_backend_efi_backend_iface_init))

/* Helpers ----------------------------------------------------------------- */

/* Parses a decimal number that fits 32 bits at *@p and moves *@p past it.
 * FALSE when there is no digit or the number is too large. */
static gboolean
parse_u32 (const char **p, guint32 *out)
{
  const char *s = *p;
  guint64 value = 0;

  if (!g_ascii_isdigit (*s))
    return FALSE;
  while (g_ascii_isdigit (*s))
    {
      value = value * 10 + (guint64) (*s - '0');
      if (value > G_MAXUINT32)
        return FALSE;
      s++;
    }
  *p = s;
  *out = (guint32) value;
  return TRUE;
}

/* "KIVPAYG_timestamp_<N>-..." */
static gboolean
parse_timestamp_name (const char *fullname, guint32 *transaction)
{
  const char *p = fullname + strlen (FULL_PREFIX_TIMESTAMP);
  return parse_u32 (&p, transaction);
}

/* "KIVPAYG_ablock_<id>_<N>-..." */
static gboolean
parse_block_name (const char *fullname, guint32 *id, guint32 *transaction)
{
  const char *p = fullname + strlen (FULL_PREFIX_BLOCK);
  if (!parse_u32 (&p, id) || *p != '_')
    return FALSE;
  p++;
  return parse_u32 (&p, transaction);
}

static char *
block_name (guint id, guint32 transaction)
{
  return g_strdup_printf ("ablock_%u_%u", id, transaction);
}

static char *
timestamp_name (guint32 transaction)
{
  return g_strdup_printf ("timestamp_%u", transaction);
}

static void
put_le64 (guint8 *p, guint64 v)
{
  for (int i = 0; i < 8; i++)
    p[i] = (guint8) (v >> (8 * i));
}

static guint64
get_le64 (const guint8 *p)
{
  guint64 v = 0;
  for (int i = 7; i >= 0; i--)
    v = v << 8 | p[i];
  return v;
}

/* Reads a variable of exactly @expected bytes into @out. */
static gboolean
read_exact (const char *name, guint8 *out, int expected, GError **error)
{
  int size = -1;
  g_autofree guint8 *data = static_cast<guint8 *> (kivpayg_efi_var_read (name, expected, &size, error));
  if (data == nullptr)
    return FALSE;
  memcpy (out, data, (gsize) expected);
  return TRUE;
}

static gboolean
is_refusal (const GError *error)
{
  return g_error_matches (error, G_IO_ERROR, G_IO_ERROR_BUSY) ||
         g_error_matches (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED);
}

/* Leaves the fault marker naming the variable the firmware would not let go;
 * the store is not read again while it exists. */
static void
write_fault_marker (const char *short_name)
{
  g_autofree char *text = g_strdup_printf ("Failed write: %s", short_name);
  g_autoptr(GError) error = nullptr;

  if (!kivpayg_efi_var_write (FAULT_NAME, text, (int) strlen (text), &error))
    g_debug ("%s: %s", __func__, error->message);
}

/* Reading ----------------------------------------------------------------- */

/* First pass: brings the variables back to one committed transaction,
 * whatever point an earlier flush stopped at.
 *
 * A flush of transaction N writes the marker N and the blocks of N while the
 * marker of the previous transaction stays; deleting that marker commits N.
 * So with several markers the lowest is the committed one: the markers above
 * it and every block variable above it are what an unfinished flush left, and
 * go (blocks first, then the markers from the highest down, so that an
 * interruption leaves the same decision to the next read).  Marker 0 is the
 * placeholder a first flush commits by deleting: alone it means no store.
 * With one marker, a block that also has a variable of an older transaction
 * is what a committed flush had not deleted yet; the older variable goes.
 *
 * Sets *@committed to the committed transaction, 0 when there is none.  A
 * deletion that fails fails the read: what it leaves would be taken for
 * stored data by a later transaction. */
static gboolean
prune (guint32 *committed, GError **error)
{
  std::vector<std::pair<guint32, std::string>> markers;
  std::vector<BlockVar> block_vars;
  std::string unparsed_block;

  *committed = 0;

  /* Take the whole listing first: a fault marker anywhere stops the read,
   * and the deletions below do not run under a listing. */
  kivpayg_efi_list_rewind ();
  for (const char *name = kivpayg_efi_list_next (); name != nullptr; name = kivpayg_efi_list_next ())
    {
      if (g_str_has_prefix (name, FULL_PREFIX_FAULT))
        {
          kivpayg_efi_list_rewind ();
          g_warning ("Data store fault");
          g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                               "while pruning: Data store fault");
          return FALSE;
        }

      if (g_str_has_prefix (name, FULL_PREFIX_TIMESTAMP))
        {
          guint32 number;
          if (!parse_timestamp_name (name, &number))
            {
              kivpayg_efi_list_rewind ();
              g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                           "while pruning: Cannot parse timestamp '%s'", name);
              return FALSE;
            }
          markers.emplace_back (number, name);
          continue;
        }

      if (g_str_has_prefix (name, FULL_PREFIX_BLOCK))
        {
          BlockVar var { name, 0, 0 };
          if (parse_block_name (name, &var.id, &var.transaction))
            block_vars.push_back (std::move (var));
          else if (unparsed_block.empty ())
            unparsed_block = name;
        }
    }
  kivpayg_efi_list_rewind ();

  std::sort (markers.begin (), markers.end (),
             [] (const auto &a, const auto &b) { return a.first > b.first; });
  gboolean have_marker = !markers.empty ();
  guint32 low = have_marker ? markers.back ().first : 0;

  std::vector<const std::string *> doomed;
  for (const auto &var : block_vars)
    {
      if (!have_marker || low == 0 || var.transaction > low)
        {
          doomed.push_back (&var.fullname);
          continue;
        }
      if (var.transaction == low)
        continue;
      for (const auto &other : block_vars)
        {
          if (other.id == var.id && other.transaction == low)
            {
              doomed.push_back (&var.fullname);
              break;
            }
        }
    }
  for (const auto &[number, name] : markers)
    {
      if (number > low || number == 0)
        doomed.push_back (&name);
    }

  if (doomed.empty ())
    {
      *committed = low;
      return TRUE;
    }

  /* A block variable whose numbers cannot be read may belong to either
   * transaction: leave everything as it is. */
  if (!unparsed_block.empty ())
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                   "while pruning: Cannot parse block '%s'", unparsed_block.c_str ());
      return FALSE;
    }

  for (const std::string *name : doomed)
    {
      KPG_DEBUG ("removing %s", name->c_str ());
      if (!kivpayg_efi_var_delete_fullname (name->c_str (), error))
        {
          g_prefix_error (error, "while pruning: ");
          return FALSE;
        }
    }

  *committed = low;
  return TRUE;
}

static GInputStream *
kpn_nvm_backend_efi_do_read (KpnNvmBackend *backend, GCancellable *, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), NULL);

  Priv *priv = KPN_NVM_BACKEND_EFI (backend)->priv;
  guint32 committed = 0;

  if (!prune (&committed, error))
    return nullptr;
  KPG_DEBUG ("committed transaction %u", committed);

  /* Second pass: collect the surviving marker and blocks. */
  guint32 found = 0;
  gint64 timestamp = 0;

  kivpayg_efi_list_rewind ();
  for (const char *listed = kivpayg_efi_list_next (); listed != nullptr; listed = kivpayg_efi_list_next ())
    {
      if (g_str_has_prefix (listed, FULL_PREFIX_TIMESTAMP))
        {
          guint32 number;
          if (!parse_timestamp_name (listed, &number))
            {
              g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                           "Cannot parse timestamp '%s'", listed);
              return nullptr;
            }
          g_autofree char *name = timestamp_name (number);
          std::array<guint8, 8> value;
          if (!read_exact (name, value.data (), value.size (), error))
            return nullptr;
          timestamp = (gint64) get_le64 (value.data ());
          priv->transaction = number;
          continue;
        }

      if (g_str_has_prefix (listed, FULL_PREFIX_BLOCK))
        {
          guint32 id, number;
          if (!parse_block_name (listed, &id, &number))
            {
              g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                           "Cannot parse block '%s'", listed);
              return nullptr;
            }
          if (id > ANGAZA_PAYG_NV_BLOCK_ID_MAX)
            {
              g_warning ("Ignoring %s: block id %u out of range", listed, id);
              continue;
            }

          g_autofree char *name = block_name (id, number);
          payg_nv_block_t block;
          if (!read_exact (name, block.bytes, sizeof block.bytes, error))
            return nullptr;
          if (!payg_nv_block_is_valid (&block))
            {
              g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Invalid block %s", name);
              return nullptr;
            }
          if ((found & (1u << id)) != 0)
            {
              g_warning ("Duplicate block %u in data store", id);
              g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                           "Duplicate block %u in data store", id);
              return nullptr;
            }
          found |= 1u << id;
          priv->held_blocks |= 1u << id;
          priv->blocks[id] = block;
          priv->block_transactions[id] = number;
        }
    }

  if (timestamp == 0)
    {
      KPG_DEBUG ("not present");
      g_set_error_literal (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT,
                           "No EFI variable storage present");
      return nullptr;
    }

  g_autoptr(GOutputStream) memory = g_memory_output_stream_new_resizable ();
  g_autoptr(GDataOutputStream) out = g_data_output_stream_new (memory);
  g_data_output_stream_set_byte_order (out, G_DATA_STREAM_BYTE_ORDER_BIG_ENDIAN);

  if (!g_data_output_stream_put_uint32 (out, priv->efi_storage, nullptr, error) ||
      !g_data_output_stream_put_uint32 (out, found, nullptr, error) ||
      !g_data_output_stream_put_int64 (out, timestamp, nullptr, error) ||
      !g_output_stream_write_all (G_OUTPUT_STREAM (out), priv->blocks.data (),
                                  sizeof (priv->blocks), nullptr, nullptr, error) ||
      !g_output_stream_close (G_OUTPUT_STREAM (out), nullptr, error))
    return nullptr;

  KPG_ASSERT (g_memory_output_stream_get_data_size (G_MEMORY_OUTPUT_STREAM (memory)) == KPN_NVM_ANGAZA_FILE_SIZE);
  g_autoptr(GBytes) image = g_memory_output_stream_steal_as_bytes (G_MEMORY_OUTPUT_STREAM (memory));
  return g_memory_input_stream_new_from_bytes (image);
}

/* Writing ----------------------------------------------------------------- */

static gboolean
kpn_nvm_backend_efi_can_write_blocks (KpnNvmBackend *backend)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), FALSE);

  return TRUE;
}

static void
kpn_nvm_backend_efi_write_blocks (KpnNvmBackend *backend, const payg_nv_block_t *blocks, guint8 n_blocks)
{
  KPG_RETURN_IF_FAIL (KPN_IS_NVM_BACKEND (backend));

  Priv *priv = KPN_NVM_BACKEND_EFI (backend)->priv;

  for (guint i = 0; i < n_blocks; i++)
    {
      guint8 block_id = payg_nv_block_id (&blocks[i]);
      KPG_RETURN_IF_FAIL (block_id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX);

      priv->blocks[block_id] = blocks[i];
      priv->dirty_blocks |= 1u << block_id;
      priv->held_blocks |= 1u << block_id;
    }
}

/* Deletes the variable @short_name; a refusal as busy or not permitted leaves
 * the fault marker behind. */
static gboolean
delete_old (const char *short_name, GError **error)
{
  g_autoptr(GError) local_error = nullptr;

  if (kivpayg_efi_var_delete (short_name, &local_error))
    return TRUE;
  if (is_refusal (local_error))
    write_fault_marker (short_name);
  g_propagate_error (error, static_cast<GError *> (g_steal_pointer (&local_error)));
  return FALSE;
}

/* Deletes the variables that the committed transaction replaced. */
static gboolean
delete_stale_blocks (Priv *priv, GError **error)
{
  for (guint i = 0; i < N_BLOCKS; i++)
    {
      if (priv->stale_transactions[i] == 0)
        continue;
      g_autofree char *name = block_name (i, priv->stale_transactions[i]);
      if (!delete_old (name, error))
        {
          g_prefix_error (error, "Failed to delete old block %s: ", name);
          return FALSE;
        }
      priv->stale_transactions[i] = 0;
    }
  return TRUE;
}

/* Transaction N = T + 1: the marker "timestamp_<N>" and the dirty blocks as
 * "ablock_<i>_<N>" are written while the marker of T stays; deleting the
 * marker of T commits N (a read that still finds both markers throws N
 * away).  Only then are the variables that N replaced deleted.  Without a
 * previous transaction a placeholder marker 0, holding time stamp 0, plays
 * the part of T.
 *
 * A flush that fails before its commit leaves the transaction number and the
 * dirty blocks as they were: the next flush writes the same names again, all
 * before its commit.  A flush that fails after its commit has stored the
 * blocks: the next flush first deletes the variables still to go and then
 * opens a new transaction. */
static gboolean
kpn_nvm_backend_efi_flush_blocks (KpnNvmBackend *backend, gint64 timestamp_us,
                                  GCancellable *, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), FALSE);

  Priv *priv = KPN_NVM_BACKEND_EFI (backend)->priv;

  if (!delete_stale_blocks (priv, error))
    return FALSE;

  if (priv->transaction == G_MAXUINT32)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                   "No transaction number left after %u", priv->transaction);
      return FALSE;
    }
  guint32 previous = priv->transaction;
  guint32 n = previous + 1;
  std::array<guint8, 8> value {};

  KPG_DEBUG ("transaction %u, dirty blocks 0x%08x", n, priv->dirty_blocks);

  g_autofree char *previous_marker = timestamp_name (previous);
  if (previous == 0 && !kivpayg_efi_var_write (previous_marker, value.data (), value.size (), error))
    return FALSE;

  put_le64 (value.data (), (guint64) timestamp_us);
  g_autofree char *marker = timestamp_name (n);
  if (!kivpayg_efi_var_write (marker, value.data (), value.size (), error))
    return FALSE;

  for (guint i = 0; i < N_BLOCKS; i++)
    {
      if ((priv->dirty_blocks & (1u << i)) == 0)
        continue;
      g_autofree char *name = block_name (i, n);
      if (!kivpayg_efi_var_write (name, priv->blocks[i].bytes, sizeof priv->blocks[i].bytes, error))
        {
          g_prefix_error (error, "Failed to write to EFI storage: ");
          return FALSE;
        }
    }

  if (!delete_old (previous_marker, error))
    {
      g_prefix_error (error, "Failed to end transaction: ");
      return FALSE;
    }

  /* Committed. */
  for (guint i = 0; i < N_BLOCKS; i++)
    {
      if ((priv->dirty_blocks & (1u << i)) == 0)
        continue;
      priv->stale_transactions[i] = priv->block_transactions[i];
      priv->block_transactions[i] = n;
    }
  priv->transaction = n;
  priv->dirty_blocks = 0;

  return delete_stale_blocks (priv, error);
}

void
kpn_nvm_backend_efi_mark_all_dirty (KpnNvmBackendEfi *self)
{
  KPG_RETURN_IF_FAIL (KPN_IS_NVM_BACKEND_EFI (self));

  Priv *priv = self->priv;

  priv->transaction = 0;
  priv->block_transactions = {};
  priv->stale_transactions = {};
  priv->dirty_blocks = priv->held_blocks;
}

static void
kpn_nvm_backend_efi_backend_iface_init (KpnNvmBackendInterface *iface)
{
  iface->do_read = kpn_nvm_backend_efi_do_read;
  iface->can_write_blocks = kpn_nvm_backend_efi_can_write_blocks;
  iface->write_blocks = kpn_nvm_backend_efi_write_blocks;
  iface->flush_blocks = kpn_nvm_backend_efi_flush_blocks;
}

/* Initialisation ---------------------------------------------------------- */

static gboolean
kpn_nvm_backend_efi_initable_init (GInitable *initable, GCancellable *, GError **error)
{
  Priv *priv = KPN_NVM_BACKEND_EFI (initable)->priv;

  if (!kivpayg_efi_var_supported ())
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                           "EFI variables are not supported");
      return FALSE;
    }

  std::array<guint8, 4> value;
  if (!read_exact (EFI_STORAGE_NAME, value.data (), value.size (), error))
    return FALSE;

  priv->efi_storage = (guint32) value[0] | (guint32) value[1] << 8 |
                      (guint32) value[2] << 16 | (guint32) value[3] << 24;
  return TRUE;
}

static void
kpn_nvm_backend_efi_initable_iface_init (GInitableIface *iface)
{
  iface->init = kpn_nvm_backend_efi_initable_init;
}

/* GObject ----------------------------------------------------------------- */

static void
kpn_nvm_backend_efi_finalize (GObject *object)
{
  auto *self = KPN_NVM_BACKEND_EFI (object);

  /* The blocks hold the device secret. */
  self->priv->~Priv ();
  explicit_bzero (self->priv_storage, sizeof self->priv_storage);
  self->priv = nullptr;

  G_OBJECT_CLASS (kpn_nvm_backend_efi_parent_class)->finalize (object);
}

static void
kpn_nvm_backend_efi_class_init (KpnNvmBackendEfiClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->finalize = kpn_nvm_backend_efi_finalize;
}

static void
kpn_nvm_backend_efi_init (KpnNvmBackendEfi *self)
{
  self->priv = new (self->priv_storage) Priv ();
}

KpnNvmBackend *
kpn_nvm_backend_efi_new (GCancellable *cancellable, GError **error)
{
  return KPN_NVM_BACKEND (g_initable_new (KPN_TYPE_NVM_BACKEND_EFI, cancellable, error, NULL));
}
