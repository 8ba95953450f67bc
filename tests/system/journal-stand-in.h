/* A stand-in for the systemd journal: a datagram socket speaking the
 * journal's native protocol, which the program finds at
 * /run/systemd/journal/socket inside a private mount namespace (a tmpfs over
 * /run).  The real journal is never reached.  A thread takes every entry as
 * it arrives, as journald does, so the program never waits on it. */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "program-harness.h"

namespace kpt {

/* One entry: its fields by name (each field once). */
struct JournalEntry
{
  std::map<std::string, std::string> fields;

  bool has (const char *key) const;
  /* The field's value; the test fails when it is missing. */
  const std::string &get (const char *key) const;
  /* Every field as "KEY=value\n", for the scans. */
  std::string text (void) const;
};

struct JournalStandIn
{
  std::string dir;    /* bound over /run/systemd/journal in the program's namespace */
  std::string socket; /* dir/socket */

  JournalStandIn ();
  ~JournalStandIn ();
  JournalStandIn (const JournalStandIn &) = delete;
  JournalStandIn &operator= (const JournalStandIn &) = delete;

  /* Every entry received since the last call, oldest first.  Waits until
   * the socket has been quiet for a moment: call it after the program
   * ended. */
  std::vector<JournalEntry> take (void);

  /* As journald restarted (an upgrade, a crash): the socket goes away and a
   * new one is bound at the same path.  What the old one had not been read
   * yet is lost, as it would be. */
  void restart (void);

  /* Starts the program in a mount namespace of its own where this is the
   * journal.  Needs what can_make_machines() needs; a Machine takes the
   * journal through its own field instead. */
  LauncherSetup setup (void);

  int fd = -1;
  int stop_pipe[2] = { -1, -1 };
  std::thread reader;
  std::mutex lock;
  std::vector<JournalEntry> received;
  gint64 last_received = 0;
  void bind_socket (void);
  void start_reader (void);
  void stop_reader (void);
  /* Pre-computed for the child set-up, which may not allocate. */
  std::string journal_mount = "/run/systemd/journal";
};

/* TRUE when this process may start the program with a stand-in journal
 * (a mount namespace with a tmpfs: root only); otherwise *@reason says why
 * not. */
gboolean journal_stand_in_possible (char **reason);

/* The entries of @entries whose field @key is @value. */
std::vector<JournalEntry> journal_find (const std::vector<JournalEntry> &entries, const char *key, const char *value);

} // namespace kpt
