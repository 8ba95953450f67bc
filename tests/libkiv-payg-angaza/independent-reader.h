/* A second reader of the engine's store in UEFI variables, as the laptop's
 * own software reads it after the factory: written from the published
 * reading rules of the variables alone, sharing no code with the program's
 * backend or its EFI variable library.  It works on a directory laid out
 * like efivarfs (one file per variable: a 4-byte attribute word, then the
 * value), lists it in the directory's own order or back to front, and
 * removes an unfinished transaction the way those rules say (one per read).
 *
 * The crash sweeps run it on every state a flush can leave, to show that
 * each reads, for any reader following the rules, as no store, the old store
 * or the new one, or else falls in one of the windows docs/storage.md
 * describes.
 */
#pragma once

#include <array>
#include <string>

#include <glib.h>

namespace kpt
{

struct IndependentRead
{
  enum Kind
  {
    NOT_PRESENT,  /* "No EFI variable storage present" */
    STORE,        /* image holds the 272-byte store image */
    FAILED,       /* message says why */
  } kind = FAILED;
  std::array<guint8, 272> image {};
  std::string message;
  /* FAILED: on a variable holding no value (a file of 4 bytes or less). */
  bool empty_variable = false;
  /* FAILED: on two variables of one block. */
  bool duplicate = false;
};

/* The order the reader takes the directory's names in: no reading may
 * depend on it (ext4 lists by hash, tmpfs newest first). */
enum class ListOrder
{
  DIRECTORY = 0, /* the directory's own */
  REVERSED = 1,  /* the same, last first */
};

/* Reads the store in @efivars_dir; the variables of an unfinished
 * transaction it meets are deleted there, as the rules say. */
IndependentRead independent_read (const std::string &efivars_dir, ListOrder order = ListOrder::DIRECTORY);

/* A copy of the variable files of @dir in a new temporary directory, for a
 * read that must not change @dir.  With @after_restart, the files that hold
 * nothing are left out: a variable created but never written exists only in
 * the running system's efivarfs, never in the firmware, and is gone after a
 * restart. */
std::string copy_variables (const std::string &dir, bool after_restart);

/* Removes a copy made by copy_variables. */
void remove_copy (const std::string &copy);

/* Reads a copy of @dir, which stays as it is, once in each order; the two
 * reads must agree (the test fails otherwise). */
IndependentRead independent_read_copy (const std::string &dir, bool after_restart);

} // namespace kpt
