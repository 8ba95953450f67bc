/* The in-memory store of the EFI variable library: a fixed table of
 * KIVPAYG_EFI_FAKE_SLOTS variables for test runs, listed in slot order. */
#include <array>
#include <cstring>

#include "efi-internal.h"

namespace {

// One slot of the in-memory table; a slot whose name is NULL is free and may be taken by the next
// write of a new name.
struct FakeSlot
{
  char *name; /* NULL: free */
  guint8 *data;
  // Byte count of data; 0, with data NULL, for a variable written with no value, which reads back
  // as KIVPAYG_EFI_ERROR_EMPTY.
  int size;
};

struct Memory
{
  std::array<FakeSlot, KIVPAYG_EFI_FAKE_SLOTS> slots;
  // Index of the next slot fake_list_next() examines, from 0 up to KIVPAYG_EFI_FAKE_SLOTS.
  int cursor;
  char *listed_name; /* copy handed out by the listing */
};

// Zero-initialised at compile time, so every slot starts free and no allocation runs before first
// use.
constinit Memory state = { {}, 0, nullptr };

} // namespace

// Wipes the value before freeing it, and leaves the slot free for fake_write() to reuse.
static void
fake_slot_free (FakeSlot &slot)
{
  g_clear_pointer (&slot.name, g_free);
  if (slot.data != nullptr)
    explicit_bzero (slot.data, (gsize) slot.size);
  g_clear_pointer (&slot.data, g_free);
  slot.size = 0;
}

// Linear scan over all slots; fake_write() never gives one name two slots, so the first match is
// the only one.
static FakeSlot *
fake_find (const char *fullname)
{
  for (auto &slot : state.slots)
    {
      if (slot.name != nullptr && strcmp (slot.name, fullname) == 0)
        return &slot;
    }
  return nullptr;
}

static gboolean
fake_exists (const char *fullname)
{
  return fake_find (fullname) != nullptr;
}

static void *
fake_read (const char *fullname, int *size, GError **error)
{
  const FakeSlot *slot = fake_find (fullname);

  if (slot == nullptr)
    {
      g_set_error (error, G_IO_ERROR, KIVPAYG_EFI_ERROR_NOT_FOUND, "%s not found", fullname);
      return nullptr;
    }

  /* An empty value stands for a variable created and never written, as
   * efivarfs shows one. */
  if (slot->size == 0)
    {
      *size = 0;
      kivpayg_efi_set_empty (error, "%s has length %d", fullname, slot->size);
      return nullptr;
    }

  *size = slot->size;
  // A fresh copy that the caller frees with g_free(); the slot keeps its own.
  return g_memdup2 (slot->data, (gsize) slot->size);
}

// One pass finds both the slot already holding the name and the lowest free slot. It must scan
// past free slots, because the name may sit after one: with slot 1 free and the name in slot 2,
// the write goes to slot 2.
static gboolean
fake_write (const char *fullname, const void *data, int size, gboolean, GError **error)
{
  FakeSlot *match = nullptr;
  FakeSlot *lowest_free = nullptr;

  for (auto &slot : state.slots)
    {
      if (slot.name == nullptr)
        {
          if (lowest_free == nullptr)
            lowest_free = &slot;
        }
      else if (strcmp (slot.name, fullname) == 0)
        {
          match = &slot;
          break;
        }
    }

  FakeSlot *slot = match != nullptr ? match : lowest_free;
  if (slot == nullptr)
    {
      // All KIVPAYG_EFI_FAKE_SLOTS slots hold other names.
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "Could not find storage for %s", fullname);
      return FALSE;
    }

  // A replacement keeps the stored name and drops only the old value, wiped first.
  if (match != nullptr)
    {
      if (slot->data != nullptr)
        explicit_bzero (slot->data, (gsize) slot->size);
      g_clear_pointer (&slot->data, g_free);
    }
  else
    slot->name = g_strdup (fullname);
  slot->data = size > 0 ? (guint8 *) g_memdup2 (data, (gsize) size) : nullptr;
  slot->size = size;
  return TRUE;
}

static gboolean
fake_remove (const char *fullname, GError **error)
{
  FakeSlot *slot = fake_find (fullname);

  if (slot == nullptr)
    {
      g_set_error (error, G_IO_ERROR, KIVPAYG_EFI_ERROR_NOT_FOUND, "Variable %s not found", fullname);
      return FALSE;
    }
  fake_slot_free (*slot);
  return TRUE;
}

static void
fake_list_rewind (void)
{
  state.cursor = 0;
}

static const char *
fake_list_next (void)
{
  g_clear_pointer (&state.listed_name, g_free);

  // Deleting a slot behind the cursor changes nothing ahead of it, so removing the listed variable
  // mid-listing skips no name.
  for (int i = state.cursor; i < KIVPAYG_EFI_FAKE_SLOTS; i++)
    {
      if (state.slots[i].name != nullptr)
        {
          state.cursor = i + 1;
          /* A copy, so that deleting the listed variable leaves the name the
           * caller holds valid until its next listing call. */
          state.listed_name = g_strdup (state.slots[i].name);
          return state.listed_name;
        }
    }
  // Pinned at the end, so later calls return NULL until a rewind.
  state.cursor = KIVPAYG_EFI_FAKE_SLOTS;
  return nullptr;
}

static gboolean
fake_clear (void)
{
  for (auto &slot : state.slots)
    fake_slot_free (slot);
  state.cursor = 0;
  return TRUE;
}

// Its final entry is null: with no space query, kivpayg_efi_query_space() succeeds with zeros for
// this store.
constexpr EfiOps kivpayg_efi_memory_ops = {
  fake_exists, fake_read, fake_write, fake_remove, fake_list_rewind, fake_list_next, fake_clear, nullptr,
};

// Unlike fake_clear(), also frees the last listed name.
void
kivpayg_efi_memory_reset (void)
{
  for (auto &slot : state.slots)
    fake_slot_free (slot);
  g_clear_pointer (&state.listed_name, g_free);
  state.cursor = 0;
}
