/*
 * Reads a directory laid out like efivarfs into a 272-byte store image and checks that the reading
 * does not depend on listing order. Reader::run first reads the 4-byte storage variable for the
 * version. It then runs three passes in order: check_fault, prune (which may delete files) and
 * collect (which builds the image). Every pass reports failure through fail, which writes into the
 * one IndependentRead that the Reader returns. independent_read_copy runs this on a fresh
 * throwaway copy once per ListOrder and asserts that the two results agree.
 */
#include "independent-reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <vector>

#include <glib/gstdio.h>

#include "payg.h"

namespace kpt
{

namespace
{

// Every variable's full name is PREFIX, a short name, a dash and this GUID; full_name builds it
// and read_var opens it.
constexpr const char *GUID = "3f6a1c2e-7b94-4d05-9e81-c2d4f5a60b17";
constexpr const char *PREFIX = "KIVPAYG_";
// Any name that starts with this counts as a fault marker, whatever follows it.
constexpr const char *FAULT_PREFIX = "KIVPAYG_fault";
// Timestamp names are parsed as KIVPAYG_timestamp_<number>; the dash before the GUID ends the %d,
// so the suffix is ignored.
constexpr const char *TIMESTAMP_PREFIX = "KIVPAYG_timestamp_";
// Block names are parsed as KIVPAYG_ablock_<id>_<transaction>.
constexpr const char *BLOCK_PREFIX = "KIVPAYG_ablock_";

// A fresh Reader is used for each read, so result starts as FAILED with both flags false and the
// image all zero.
struct Reader
{
  std::string dir;
  ListOrder order = ListOrder::DIRECTORY;
  IndependentRead result;

  /* The names that begin with the prefix, in the directory's order or back
   * to front. */
  std::vector<std::string>
  list (void)
  {
    std::vector<std::string> names;
    // No error path: a directory that cannot be opened aborts the test.
    DIR *d = opendir (dir.c_str ());
    g_assert_nonnull (d);
    // Every call lists the directory again, so files that prune deleted are absent from later
    // listings.
    for (struct dirent *e = readdir (d); e != nullptr; e = readdir (d))
      if (strncmp (e->d_name, PREFIX, strlen (PREFIX)) == 0)
        names.emplace_back (e->d_name);
    closedir (d);
    // The whole matching listing is reversed, so REVERSED sees exactly the DIRECTORY names, last
    // first.
    if (order == ListOrder::REVERSED)
      std::reverse (names.begin (), names.end ());
    return names;
  }

  std::string
  full_name (const char *short_name)
  {
    // For example, full_name("efi_storage") gives "KIVPAYG_efi_storage-" followed by the GUID.
    return std::string (PREFIX) + short_name + "-" + GUID;
  }

  /* A variable's value, which must be @expected bytes long. */
  bool
  read_var (const std::string &fullname, gsize expected, std::string *value)
  {
    g_autofree char *contents = nullptr;
    gsize len = 0;
    std::string path = dir + "/" + fullname;

    if (!g_file_get_contents (path.c_str (), &contents, &len, nullptr))
      return fail ("Failed to open " + fullname);
    // A file with only the attribute word, or less, has no value; the flag lets tests tell this
    // failure from others.
    if (len <= 4)
      {
        result.empty_variable = true;
        return fail (fullname + " holds no value");
      }
    // The first 4 bytes are the attribute word, so a 12-byte file holds 8 value bytes and passes
    // when expected is 8.
    if (len - 4 != expected)
      return fail ("Variable " + fullname + " holds " + std::to_string (len - 4) + " bytes, not "
                   + std::to_string (expected));
    value->assign (contents + 4, len - 4);
    return true;
  }

  void
  delete_var (const std::string &fullname)
  {
    /* Errors are dropped. */
    g_remove ((dir + "/" + fullname).c_str ());
  }

  // Returns false so callers can write "return fail(...)". Each caller returns at once, so the
  // first failure's message is the one kept.
  bool
  fail (const std::string &message)
  {
    result.kind = IndependentRead::FAILED;
    result.message = message;
    return false;
  }

  /* A fault marker fails the read wherever it is listed: before pass 1
   * deletes anything, whatever comes before it in the listing. */
  bool check_fault (void)
  {
    // Runs before prune, so no file is deleted when a fault marker exists anywhere in the listing.
    for (const std::string &name : list ())
      if (g_str_has_prefix (name.c_str (), FAULT_PREFIX))
        return fail ("while pruning: Data store fault");
    return true;
  }

  /* Pass 1: with two markers, the higher-numbered transaction never
   * finished; its block variables and its marker go.  At most one per
   * read. */
  bool
  prune (void)
  {
    // The first timestamp marker listed is held; the second one listed decides what is deleted.
    bool held = false;
    int held_number = -1;
    std::string held_name;

    for (const std::string &name : list ())
      {
        if (!g_str_has_prefix (name.c_str (), TIMESTAMP_PREFIX))
          continue;

        int number;
        if (sscanf (name.c_str (), "KIVPAYG_timestamp_%d", &number) != 1)
          return fail ("while pruning: Cannot parse timestamp '" + name + "'");
        if (!held)
          {
            held = true;
            held_number = number;
            held_name = name;
            continue;
          }

        // A second marker whose number parses as -1 ends the pass with nothing deleted.
        if (number == -1)
          return true;
        // The higher number is chosen whichever marker is listed first. For example, markers 3 and
        // 4 in either order doom 4: its ablock_*_4 variables and timestamp_4 are removed.
        int doomed_number = number > held_number ? number : held_number;
        std::string doomed_marker = number > held_number ? name : held_name;

        // Every block name is parsed here, so one unparsable block fails the read even if it is
        // not part of the doomed transaction.
        for (const std::string &other : list ())
          {
            if (!g_str_has_prefix (other.c_str (), BLOCK_PREFIX))
              continue;
            int id, transaction;
            if (sscanf (other.c_str (), "KIVPAYG_ablock_%d_%d", &id, &transaction) != 2)
              return fail ("while pruning: Cannot parse block '" + other + "'");
            if (transaction == doomed_number)
              delete_var (other);
          }
        delete_var (doomed_marker);
        // Only one pair is resolved per call. With three markers, two remain for collect, and a
        // later read prunes again.
        return true;
      }
    return true;
  }

  /* Pass 2: the marker's time stamp, then every block variable numbered
   * at or below the marker; one numbered above it belongs to a transaction
   * that never committed. */
  bool
  collect (guint32 version)
  {
    // A bitmask of the block ids seen: id 5 sets bit 5.
    guint32 found = 0;
    gint64 timestamp = 0;
    bool marked = false;
    int marker = 0;
    // 32 slots of 8 bytes, one per block id, zero where no block was found.
    std::array<guint8, 256> slots {};

    // If several markers remain, the last one listed sets both the time stamp and the marker
    // number.
    for (const std::string &name : list ())
      {
        if (g_str_has_prefix (name.c_str (), TIMESTAMP_PREFIX))
          {
            int number;
            if (sscanf (name.c_str (), "KIVPAYG_timestamp_%d", &number) != 1)
              return fail ("Cannot parse timestamp '" + name + "'");
            // The short name is rebuilt from the parsed number. A listed name whose number is
            // written differently, or whose suffix is not this GUID, is then not found and fails
            // the read.
            g_autofree char *short_name = g_strdup_printf ("timestamp_%u", (guint) number);
            std::string value;
            if (!read_var (full_name (short_name), 8, &value))
              return false;
            // Little-endian: value bytes 01 00 00 00 00 00 00 00 give 1.
            guint64 v = 0;
            for (int i = 7; i >= 0; i--)
              v = v << 8 | (guint8) value[i];
            timestamp = (gint64) v;
            marked = true;
            marker = number;
          }
      }

    for (const std::string &name : list ())
      {
        if (g_str_has_prefix (name.c_str (), BLOCK_PREFIX))
          {
            int id, transaction;
            if (sscanf (name.c_str (), "KIVPAYG_ablock_%d_%d", &id, &transaction) != 2)
              return fail ("Cannot parse block '" + name + "'");
            // The comparison is unsigned. With marker 3, transaction 4 is skipped, and so is a
            // negative transaction, which becomes a huge value. Without any marker, no block is
            // skipped.
            if (marked && (guint) transaction > (guint) marker)
              continue;
            g_autofree char *short_name = g_strdup_printf ("ablock_%d_%u", id, (guint) transaction);
            std::string value;
            if (!read_var (full_name (short_name), 8, &value))
              return false;
            payg_nv_block_t block;
            memcpy (block.bytes, value.data (), 8);
            // Validity is checked before the id range, so an invalid block with a bad id is
            // reported as invalid.
            if (!payg_nv_block_is_valid (&block))
              return fail (std::string ("Invalid block ") + short_name);
            // Ids 0 to 31 fit both the 32-bit mask and the 256 bytes of slots.
            if (id < 0 || id > 31)
              return fail ("Block id out of range in " + name);
            // Two variables for one id fail the read. For example, ablock_2_3 and ablock_2_4 both
            // kept under marker 4.
            if ((found & (1u << id)) != 0)
              {
                result.duplicate = true;
                return fail ("Duplicate block " + std::to_string (id) + " in data store");
              }
            found |= 1u << id;
            memcpy (&slots[8 * id], block.bytes, 8);
          }
      }

    // With no marker, or a marker whose value is 0, blocks read without error are ignored and no
    // store is reported.
    if (timestamp == 0)
      {
        result.kind = IndependentRead::NOT_PRESENT;
        result.message = "No EFI variable storage present";
        return true;
      }

    // Layout, all big-endian: bytes 0-3 are the version, 4-7 the found mask, 8-15 the time stamp,
    // and 16-271 the slots (16 + 256 = 272). A version of 2 gives bytes 00 00 00 02.
    auto &image = result.image;
    for (int i = 0; i < 4; i++)
      {
        image[i] = (guint8) (version >> (24 - 8 * i));
        image[4 + i] = (guint8) (found >> (24 - 8 * i));
      }
    for (int i = 0; i < 8; i++)
      image[8 + i] = (guint8) ((guint64) timestamp >> (56 - 8 * i));
    memcpy (&image[16], slots.data (), slots.size ());
    result.kind = IndependentRead::STORE;
    return true;
  }

  void
  run (void)
  {
    std::string value;
    if (!read_var (full_name ("efi_storage"), 4, &value))
      return;
    // The stored value is little-endian. Bytes 02 00 00 00 give version 2, which the image writes
    // big-endian.
    guint32 version = (guint8) value[0] | (guint32) (guint8) value[1] << 8 | (guint32) (guint8) value[2] << 16
                      | (guint32) (guint8) value[3] << 24;
    // Short-circuits: prune runs only without a fault marker, and collect runs only if prune
    // succeeded. On failure the image stays all zero.
    if (check_fault () && prune ())
      collect (version);
  }
};

} // namespace

IndependentRead
independent_read (const std::string &efivars_dir, ListOrder order)
{
  Reader reader;
  reader.dir = efivars_dir;
  reader.order = order;
  reader.run ();
  return reader.result;
}

std::string
copy_variables (const std::string &dir, bool after_restart)
{
  // g_dir_make_tmp fills in the XXXXXX, giving a new directory for each call.
  g_autofree char *copy = g_dir_make_tmp ("independent-read-XXXXXX", nullptr);
  g_assert_nonnull (copy);
  g_autoptr(GDir) d = g_dir_open (dir.c_str (), 0, nullptr);
  g_assert_nonnull (d);
  for (const char *name = g_dir_read_name (d); name != nullptr; name = g_dir_read_name (d))
    {
      g_autofree char *from = g_build_filename (dir.c_str (), name, nullptr);
      g_autofree char *to = g_build_filename (copy, name, nullptr);
      g_autofree char *contents = nullptr;
      gsize len = 0;
      g_assert_true (g_file_get_contents (from, &contents, &len, nullptr));
      // Only zero-length files are dropped; a file holding just its 4-byte attribute word is still
      // copied and reads as empty.
      if (after_restart && len == 0)
        continue;
      g_assert_true (g_file_set_contents (to, contents, (gssize) len, nullptr));
    }
  return copy;
}

void
remove_copy (const std::string &copy)
{
  g_autoptr(GDir) d = g_dir_open (copy.c_str (), 0, nullptr);
  g_assert_nonnull (d);
  for (const char *name = g_dir_read_name (d); name != nullptr; name = g_dir_read_name (d))
    {
      g_autofree char *path = g_build_filename (copy.c_str (), name, nullptr);
      // Every entry must unlink, and the directory must then be empty for g_rmdir to succeed.
      g_assert_cmpint (g_unlink (path), ==, 0);
    }
  g_assert_cmpint (g_rmdir (copy.c_str ()), ==, 0);
}

IndependentRead
independent_read_copy (const std::string &dir, bool after_restart)
{
  // Indexed by the enum's value: DIRECTORY is 0 and REVERSED is 1.
  std::array<IndependentRead, 2> reads;
  for (ListOrder order : { ListOrder::DIRECTORY, ListOrder::REVERSED })
    {
      // Each order gets its own copy because a read may delete files through prune, and dir itself
      // stays untouched.
      std::string copy = copy_variables (dir, after_restart);
      reads[(int) order] = independent_read (copy, order);
      remove_copy (copy);
    }

  /* What the variables say must not depend on the order they are listed
   * in.  Of several faults a read may name the first it meets; a fault
   * marker is always the one named. */
  const IndependentRead &a = reads[0], &b = reads[1];
  // Must equal the message check_fault gives word for word, or the comparison below is skipped.
  static const std::string fault = "while pruning: Data store fault";
  g_assert_cmpint (a.kind, ==, b.kind);
  if (a.kind != IndependentRead::FAILED || a.message == fault || b.message == fault)
    g_assert_cmpstr (a.message.c_str (), ==, b.message.c_str ());
  // Images are compared even for FAILED reads; a failed read leaves its image all zero.
  g_assert_cmpmem (a.image.data (), a.image.size (), b.image.data (), b.image.size ());
  g_assert_true (a.empty_variable == b.empty_variable);
  g_assert_true (a.duplicate == b.duplicate);
  // The directory-order read is returned; the asserts above make the other equivalent.
  return a;
}

} // namespace kpt
