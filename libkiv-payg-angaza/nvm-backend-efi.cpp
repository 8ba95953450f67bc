/* The EFI variable backend: the block store kept one block per UEFI
 * variable, each flush a transaction that a power cut at any point leaves
 * committed or not at all, and the reading rules that tell which. */
#include "nvm-backend-efi.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "byte-order.h"
#include "efi.h"
#include "error.h"
#include "guard.h"
#include "log-text.h"
#include "nvm-crypto.h"
#include "nvm-image.h"
#include "paths.h"

#define FAULT_NAME "fault"

#define FULL_PREFIX_FAULT KIVPAYG_EFI_NAME_PREFIX FAULT_NAME
#define FULL_PREFIX_TIMESTAMP KIVPAYG_EFI_NAME_PREFIX "timestamp_"
#define FULL_PREFIX_BLOCK KIVPAYG_EFI_NAME_PREFIX "ablock_"

static constexpr guint N_BLOCKS = ANGAZA_PAYG_NV_BLOCK_ID_MAX + 1;
/* The marker a store's first transaction commits over. */
static constexpr guint32 PLACEHOLDER_TRANSACTION = 1;

namespace {

struct Priv
{
  /* Number of the last committed transaction known; 0: none. */
  guint32 transaction = 0;
  /* The highest transaction number a variable of the store carried when it
   * was read or forgotten: the next transaction is numbered above it, so
   * that it never claims what an unfinished one left. */
  guint32 highest_seen = 0;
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

/* One variable of the store as listed: a transaction marker or a block
 * variable, with the numbers of its name. */
struct ListedVar
{
  enum Kind
  {
    MARKER,
    BLOCK,
    UNPARSED_BLOCK, /* "KIVPAYG_ablock_..." whose numbers cannot be read */
  } kind;
  std::string fullname;
  guint32 id; /* blocks */
  guint32 transaction;
  /* Deleted by the first pass. */
  bool gone;
};

/* The store's variables, listed and parsed once; both passes of a read work
 * on it.  Other variables of this system are left out. */
struct Listing
{
  std::vector<ListedVar> vars; /* in the listing's order */
  guint32 highest = 0;         /* the highest transaction number named */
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

G_DEFINE_FINAL_TYPE_WITH_CODE (KpnNvmBackendEfi, kpn_nvm_backend_efi, G_TYPE_OBJECT,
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
wipe_image (gpointer image)
{
  explicit_bzero (image, KPN_NVM_ANGAZA_FILE_SIZE);
  g_free (image);
}

/* Reads a variable of exactly @expected bytes into @out. */
static gboolean
read_exact (const char *name, guint8 *out, int expected, GError **error)
{
  int size = -1;
  auto *data = static_cast<guint8 *> (kivpayg_efi_var_read (name, expected, &size, error));
  if (data == nullptr)
    return FALSE;
  memcpy (out, data, (gsize) expected);
  /* Block values carry the device secret. */
  explicit_bzero (data, (gsize) expected);
  g_free (data);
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

/* What a read finds about the marker of the lowest transaction. */
enum class MarkerValue
{
  STAMPED,      /* a time stamp other than zero: a stored state */
  ZERO,         /* zero: the first flush's placeholder, no state yet */
  UNCOMMITTED,  /* created but never written (efivarfs shows an empty file) */
};

static gboolean
read_marker_value (guint32 transaction, MarkerValue *value, GError **error)
{
  g_autofree char *name = timestamp_name (transaction);
  int size = -1;
  g_autoptr(GError) local_error = nullptr;
  g_autofree guint8 *data = static_cast<guint8 *> (kivpayg_efi_var_read (name, 8, &size, &local_error));

  if (data == nullptr)
    {
      /* A variable created but never written.  Any other failure may hide a
       * stored marker. */
      if (g_error_matches (local_error, G_IO_ERROR, KIVPAYG_EFI_ERROR_EMPTY))
        {
          *value = MarkerValue::UNCOMMITTED;
          return TRUE;
        }
      g_propagate_error (error, g_steal_pointer (&local_error));
      return FALSE;
    }
  *value = kpg_get_le64 (data) == 0 ? MarkerValue::ZERO : MarkerValue::STAMPED;
  return TRUE;
}

/* Whether the variable of block @id in transaction @transaction holds a
 * sound record of that block.  Read failures other than a bad record are
 * errors. */
static gboolean
block_var_is_sound (guint32 id, guint32 transaction, gboolean *sound, GError **error)
{
  g_autofree char *name = block_name (id, transaction);
  payg_nv_block_t block;

  if (!read_exact (name, block.bytes, sizeof block.bytes, error))
    return FALSE;
  *sound = payg_nv_block_is_valid (&block) && payg_nv_block_id (&block) == id;
  explicit_bzero (&block, sizeof block);
  return TRUE;
}

/* First pass: brings the variables back to one committed transaction,
 * whatever point an earlier flush stopped at.
 *
 * A flush of transaction N writes the marker N and the blocks of N while the
 * marker of the previous transaction stays; deleting that marker commits N.
 * So with several markers the lowest is the committed one: the markers above
 * it and every block variable numbered above it are what unfinished flushes
 * left (a block variable whose marker is already gone among them), and go
 * (blocks first, then the markers from the highest down, so that an
 * interruption leaves the same decision to the next read).  None of them is
 * ever read as data.
 *
 * The first flush of a store commits over a placeholder marker 1 holding
 * zero: alone it means no store, and the next flush commits over it.  A
 * lowest marker that was created but never written is such a placeholder
 * whose flush stopped at once: alone it goes.  Marker 0 is the placeholder
 * of earlier versions of this program: whatever lies above it never
 * committed, and it goes with all of it.
 *
 * With one committed marker N, a block that has a variable of N and one of
 * an older transaction is what the commit of N had not deleted yet: the
 * older variable goes, but only once the variable of N is known sound.  Any
 * other pair of variables of one block is left to fail the second pass.
 *
 * Sets *@committed to the committed transaction, 0 when there is none, and
 * *@highest to the highest transaction number listed.  A deletion that fails
 * fails the read: a later transaction would commit what it leaves. */
/* Lists the store's variables.  A fault marker anywhere stops the read
 * before anything is deleted, and so does a marker whose number cannot be
 * read. */
static gboolean
list_store (Listing *listing, GError **error)
{
  g_auto(GStrv) names = kivpayg_efi_list_names ();

  for (char **p = names; p != nullptr && *p != nullptr; p++)
    {
      const char *name = *p;

      if (g_str_has_prefix (name, FULL_PREFIX_FAULT))
        {
          kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Data store fault");
          kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "while pruning: Data store fault");
          return FALSE;
        }

      if (g_str_has_prefix (name, FULL_PREFIX_TIMESTAMP))
        {
          ListedVar var { ListedVar::MARKER, name, 0, 0, false };
          if (!parse_timestamp_name (name, &var.transaction))
            {
              kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                                  "while pruning: Cannot parse timestamp '%s'", name);
              return FALSE;
            }
          listing->highest = MAX (listing->highest, var.transaction);
          listing->vars.push_back (std::move (var));
          continue;
        }

      if (g_str_has_prefix (name, FULL_PREFIX_BLOCK))
        {
          ListedVar var { ListedVar::BLOCK, name, 0, 0, false };
          if (parse_block_name (name, &var.id, &var.transaction))
            listing->highest = MAX (listing->highest, var.transaction);
          else
            var.kind = ListedVar::UNPARSED_BLOCK;
          listing->vars.push_back (std::move (var));
        }
    }
  return TRUE;
}

/* First pass: brings the variables back to one committed transaction,
 * whatever point an earlier flush stopped at, and marks what it deleted in
 * @listing.
 *
 * A flush of transaction N writes the marker N and the blocks of N while the
 * marker of the previous transaction stays; deleting that marker commits N.
 * So with several markers the lowest is the committed one: the markers above
 * it and every block variable numbered above it are what unfinished flushes
 * left (a block variable whose marker is already gone among them), and go
 * (blocks first, then the markers from the highest down, so that an
 * interruption leaves the same decision to the next read).  None of them is
 * ever read as data.
 *
 * The first flush of a store commits over a placeholder marker 1 holding
 * zero: alone it means no store, and the next flush commits over it.  A
 * lowest marker that was created but never written is such a placeholder
 * whose flush stopped at once: alone it goes.  Marker 0 is the placeholder
 * of earlier versions of this program: whatever lies above it never
 * committed, and it goes with all of it.
 *
 * With one committed marker N, a block that has a variable of N and one of
 * an older transaction is what the commit of N had not deleted yet: the
 * older variable goes, but only once the variable of N is known sound.  Any
 * other pair of variables of one block is left to fail the second pass.
 *
 * Sets *@committed to the committed transaction, 0 when there is none.  A
 * deletion that fails fails the read: a later transaction would commit what
 * it leaves. */
static gboolean
prune (Listing *listing, guint32 *committed, GError **error)
{
  std::vector<ListedVar *> markers;
  std::vector<ListedVar *> block_vars;
  const ListedVar *unparsed_block = nullptr;

  *committed = 0;
  for (ListedVar &var : listing->vars)
    {
      if (var.kind == ListedVar::MARKER)
        markers.push_back (&var);
      else if (var.kind == ListedVar::BLOCK)
        block_vars.push_back (&var);
      else if (unparsed_block == nullptr)
        unparsed_block = &var;
    }

  /* Highest first: the order the markers go in. */
  std::stable_sort (markers.begin (), markers.end (),
                    [] (const ListedVar *a, const ListedVar *b) { return a->transaction > b->transaction; });

  /* low: the committed transaction; 0 when no marker holds one. */
  guint32 low = markers.empty () ? 0 : markers.back ()->transaction;
  if (low != 0 && markers.size () == 1)
    {
      MarkerValue value;
      if (!read_marker_value (low, &value, error))
        return FALSE;
      if (value == MarkerValue::UNCOMMITTED)
        low = 0;
    }

  std::vector<ListedVar *> doomed;
  for (ListedVar *var : block_vars)
    {
      if (low == 0 || var->transaction > low)
        doomed.push_back (var);
    }

  /* Older copies of blocks the committed transaction rewrote. */
  guint32 checked = 0;
  for (ListedVar *var : block_vars)
    {
      if (low == 0 || var->transaction >= low || var->id > ANGAZA_PAYG_NV_BLOCK_ID_MAX)
        continue;
      gboolean rewritten = std::any_of (block_vars.begin (), block_vars.end (), [var, low] (const ListedVar *other) {
        return other->id == var->id && other->transaction == low;
      });
      if (!rewritten)
        continue;

      if ((checked & (1u << var->id)) == 0)
        {
          gboolean sound = FALSE;
          if (!block_var_is_sound (var->id, low, &sound, error))
            return FALSE;
          if (!sound)
            {
              /* The older variable may be the only sound copy: keep both
               * and let the read fail on the damaged one. */
              g_autofree char *name = block_name (var->id, low);
              kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Invalid block %s", name);
              return FALSE;
            }
          checked |= 1u << var->id;
        }
      doomed.push_back (var);
    }

  for (ListedVar *marker : markers)
    {
      if (marker->transaction > low || marker->transaction == 0 || low == 0)
        doomed.push_back (marker);
    }

  if (doomed.empty ())
    {
      *committed = low;
      return TRUE;
    }

  /* A block variable whose numbers cannot be read may belong to either
   * transaction: leave everything as it is. */
  if (unparsed_block != nullptr)
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "while pruning: Cannot parse block '%s'",
                          unparsed_block->fullname.c_str ());
      return FALSE;
    }

  for (ListedVar *var : doomed)
    {
      KPG_DEBUG ("removing %s", var->fullname.c_str ());
      if (!kivpayg_efi_var_delete_fullname (var->fullname.c_str (), error))
        {
          kpg_prefix_error_l10n (error, "while pruning: ");
          return FALSE;
        }
      var->gone = true;
    }

  *committed = low;
  return TRUE;
}

static GInputStream *
kpn_nvm_backend_efi_do_read (KpnNvmBackend *backend, GCancellable *, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), NULL);

  Priv *priv = KPN_NVM_BACKEND_EFI (backend)->priv;
  Listing listing;
  guint32 committed = 0;

  if (!list_store (&listing, error))
    return nullptr;
  priv->highest_seen = MAX (priv->highest_seen, listing.highest);
  if (!prune (&listing, &committed, error))
    return nullptr;
  KPG_DEBUG ("committed transaction %u", committed);

  /* Second pass: collect the surviving marker and blocks. */
  guint32 found = 0;
  gint64 timestamp = 0;

  for (const ListedVar &var : listing.vars)
    {
      if (var.gone)
        continue;

      if (var.kind == ListedVar::MARKER)
        {
          g_autofree char *name = timestamp_name (var.transaction);
          std::array<guint8, 8> value;
          if (!read_exact (name, value.data (), value.size (), error))
            return nullptr;
          timestamp = (gint64) kpg_get_le64 (value.data ());
          priv->transaction = var.transaction;
          continue;
        }

      if (var.kind == ListedVar::UNPARSED_BLOCK)
        {
          kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Cannot parse block '%s'",
                              var.fullname.c_str ());
          return nullptr;
        }

      const guint32 id = var.id, number = var.transaction;
      const char *listed = var.fullname.c_str ();
      /* Never data: what a transaction that did not commit wrote. */
      if (number > committed)
        {
          KPG_DEBUG ("not reading %s: above the committed transaction", listed);
          continue;
        }
      if (id > ANGAZA_PAYG_NV_BLOCK_ID_MAX)
        {
          kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Ignoring %s: block id %u out of range", listed, id);
          continue;
        }

      g_autofree char *name = block_name (id, number);
      payg_nv_block_t block;
      if (!read_exact (name, block.bytes, sizeof block.bytes, error))
        return nullptr;
      gboolean valid = payg_nv_block_is_valid (&block);
      gboolean duplicate = (found & (1u << id)) != 0;
      if (valid && !duplicate)
        priv->blocks[id] = block;
      explicit_bzero (&block, sizeof block);
      if (!valid)
        {
          kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Invalid block %s", name);
          return nullptr;
        }
      if (duplicate)
        {
          kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Duplicate block %u in data store", id);
          kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Duplicate block %u in data store", id);
          return nullptr;
        }
      found |= 1u << id;
      priv->held_blocks |= 1u << id;
      priv->block_transactions[id] = number;
    }

  if (timestamp == 0)
    {
      KPG_DEBUG ("not present");
      kpg_error_set_l10n (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT,
                          "No EFI variable storage present");
      return nullptr;
    }

  /* The image carries the blocks, the device secret among them: its buffer
   * is wiped when the stream lets it go. */
  auto *image = static_cast<guint8 *> (g_malloc0 (KPN_NVM_ANGAZA_FILE_SIZE));
  if (!kpn_nvm_image_write (image, KPN_NVM_ANGAZA_FILE_SIZE, priv->efi_storage, found, timestamp, priv->blocks.data (),
                            error))
    {
      wipe_image (image);
      return nullptr;
    }

  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func (image, KPN_NVM_ANGAZA_FILE_SIZE, wipe_image, image);
  return g_memory_input_stream_new_from_bytes (bytes);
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
  g_propagate_error (error, g_steal_pointer (&local_error));
  return FALSE;
}

/* Deletes the variables that the committed transaction replaced.  Until
 * they are gone a block has two variables under one marker, which only this
 * program's read sorts out, so every one is tried even when one fails; the
 * first failure is reported. */
static gboolean
delete_stale_blocks (Priv *priv, GError **error)
{
  g_autoptr(GError) first_error = nullptr;

  for (guint i = 0; i < N_BLOCKS; i++)
    {
      if (priv->stale_transactions[i] == 0)
        continue;
      g_autofree char *name = block_name (i, priv->stale_transactions[i]);
      g_autoptr(GError) local_error = nullptr;
      if (!delete_old (name, &local_error))
        {
          gboolean refused = is_refusal (local_error);
          if (first_error == nullptr)
            {
              kpg_prefix_error_l10n (&local_error, "Failed to delete old block %s: ", name);
              first_error = g_steal_pointer (&local_error);
            }
          /* The fault marker names the first variable refused. */
          if (refused)
            break;
          continue;
        }
      priv->stale_transactions[i] = 0;
    }

  if (first_error != nullptr)
    {
      g_propagate_error (error, g_steal_pointer (&first_error));
      return FALSE;
    }
  return TRUE;
}

/* Opens a store that holds no transaction yet: the placeholder marker,
 * holding zero, reads as "no store" on its own, and the first transaction
 * commits over it as over any earlier one.  A placeholder whose write failed
 * may be left created but empty: it is taken away again (a deletion of a
 * variable that is not there would only warn that its flag cannot be
 * cleared). */
static gboolean
write_placeholder (Priv *priv, GError **error)
{
  const std::array<guint8, 8> zero {};
  g_autofree char *name = timestamp_name (PLACEHOLDER_TRANSACTION);

  if (!kivpayg_efi_var_write (name, zero.data (), zero.size (), error))
    {
      if (kivpayg_efi_var_exists (name))
        kivpayg_efi_var_delete (name, nullptr);
      return FALSE;
    }
  priv->transaction = PLACEHOLDER_TRANSACTION;
  return TRUE;
}

/* Transaction N, above T and above every number the store's variables
 * carried when they were read: the marker "timestamp_<N>" and the dirty
 * blocks as "ablock_<i>_<N>" are written while the marker of T stays;
 * deleting the marker of T commits N (a read that still finds both markers
 * throws N away).  Right after it the variables that N replaced are
 * deleted: until then a block has two variables under one marker.  A store
 * without a transaction first gets the placeholder marker 1 (holding zero)
 * to stand in for T, so its first transaction is 2 where nothing was seen.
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

  guint32 last = MAX (priv->transaction, priv->highest_seen);
  if (last == G_MAXUINT32)
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_FAILED, "No transaction number left after %u", last);
      return FALSE;
    }

  if (priv->transaction == 0 && !write_placeholder (priv, error))
    return FALSE;

  guint32 previous = priv->transaction;
  guint32 n = MAX (previous, priv->highest_seen) + 1;
  std::array<guint8, 8> value {};

  KPG_DEBUG ("transaction %u, dirty blocks 0x%08x", n, priv->dirty_blocks);

  kpg_put_le64 (value.data (), (guint64) timestamp_us);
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
          kpg_prefix_error_l10n (error, "Failed to write to EFI storage: ");
          return FALSE;
        }
    }

  g_autofree char *previous_marker = timestamp_name (previous);
  if (!delete_old (previous_marker, error))
    {
      kpg_prefix_error_l10n (error, "Failed to end transaction: ");
      return FALSE;
    }

  /* Committed. */
  for (guint i = 0; i < N_BLOCKS; i++)
    {
      if ((priv->dirty_blocks & (1u << i)) == 0)
        continue;
      /* A variable read under this very number was just written over. */
      priv->stale_transactions[i] = priv->block_transactions[i] != n ? priv->block_transactions[i] : 0;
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

  priv->highest_seen = MAX (priv->highest_seen, priv->transaction);
  priv->transaction = 0;
  priv->block_transactions = {};
  priv->stale_transactions = {};
  priv->dirty_blocks = priv->held_blocks;
}

static const char *
kpn_nvm_backend_efi_get_kind (KpnNvmBackend *)
{
  return "efi-variables";
}

static char *
kpn_nvm_backend_efi_dup_location (KpnNvmBackend *)
{
  if (kivpayg_efi_is_fake ())
    return g_strdup ("memory (" KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV ")");
  return g_strdup (kpg_path_get (KPG_PATH_KIND_EFIVARS));
}

static void
kpn_nvm_backend_efi_forget_stored (KpnNvmBackend *backend)
{
  kpn_nvm_backend_efi_mark_all_dirty (KPN_NVM_BACKEND_EFI (backend));
}

static void
kpn_nvm_backend_efi_backend_iface_init (KpnNvmBackendInterface *iface)
{
  iface->do_read = kpn_nvm_backend_efi_do_read;
  iface->can_write_blocks = kpn_nvm_backend_efi_can_write_blocks;
  iface->write_blocks = kpn_nvm_backend_efi_write_blocks;
  iface->flush_blocks = kpn_nvm_backend_efi_flush_blocks;
  iface->get_kind = kpn_nvm_backend_efi_get_kind;
  iface->dup_location = kpn_nvm_backend_efi_dup_location;
  iface->forget_stored = kpn_nvm_backend_efi_forget_stored;
}

/* Initialisation ---------------------------------------------------------- */

static gboolean
kpn_nvm_backend_efi_initable_init (GInitable *initable, GCancellable *, GError **error)
{
  Priv *priv = KPN_NVM_BACKEND_EFI (initable)->priv;

  if (!kivpayg_efi_var_supported ())
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "EFI variables are not supported");
      return FALSE;
    }

  std::array<guint8, 4> value;
  if (!read_exact (KPN_NVM_BACKEND_EFI_MARKER, value.data (), value.size (), error))
    return FALSE;

  priv->efi_storage = kpg_get_le32 (value.data ());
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
