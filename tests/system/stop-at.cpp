/* Runs a program and stops it dead, with every process it started, before
 * its N-th system call that changes one of the places named: a write, a
 * sync, a truncation, a rename, an unlink, a change of mode or owner, an
 * ioctl other than a known query, or an opening for writing, of a file at or
 * below one of the path prefixes.  The program runs under ptrace with a
 * seccomp filter that stops it only at these calls; it is killed with
 * SIGKILL while it waits at the N-th, so the call never happens, as if the
 * power had gone.
 *
 *   stop-at N LOG PREFIX... -- PROGRAM [ARG...]
 *
 * N 0 stops nothing.  LOG gets a line "point K CALL PATH" for each such
 * call, then "stopped K" or "ended T" (T such calls in the whole run).  The
 * exit status is the program's, 128 + the signal that ended it, or
 * STOP_AT_STOPPED.  Paths are matched as the traced processes see them
 * (their mount namespace is this one's).  x86-64 only. */
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int STOP_AT_STOPPED = 99;

struct Call
{
  long nr;
  const char *name;
};

constexpr Call calls[] = {
  { SYS_write, "write" },         { SYS_pwrite64, "pwrite64" },
  { SYS_writev, "writev" },       { SYS_pwritev, "pwritev" },
  { SYS_pwritev2, "pwritev2" },   { SYS_fsync, "fsync" },
  { SYS_fdatasync, "fdatasync" }, { SYS_sync_file_range, "sync_file_range" },
  { SYS_ftruncate, "ftruncate" }, { SYS_truncate, "truncate" },
  { SYS_fallocate, "fallocate" }, { SYS_fchmod, "fchmod" },
  { SYS_fchown, "fchown" },       { SYS_ioctl, "ioctl" },
  { SYS_open, "open" },           { SYS_openat, "openat" },
  { SYS_creat, "creat" },         { SYS_rename, "rename" },
  { SYS_renameat, "renameat" },   { SYS_renameat2, "renameat2" },
  { SYS_unlink, "unlink" },       { SYS_unlinkat, "unlinkat" },
};

/* Requests that only ask. */
constexpr unsigned long queries[] = {
  TCGETS,  TIOCGWINSZ, FIONREAD,        TIOCOUTQ,     TIOCGPGRP, FIONBIO,
  FIOCLEX, FIONCLEX,   FS_IOC_GETFLAGS, BLKGETSIZE64, BLKSSZGET, BLKROGET,
};

std::vector<std::string> prefixes;
FILE *logf;

[[noreturn]] void
fail (const char *what)
{
  fprintf (stderr, "stop-at: %s: %s\n", what, strerror (errno));
  exit (125);
}

const char *
call_name (long nr)
{
  for (const Call &c : calls)
    if (c.nr == nr)
      return c.name;
  return nullptr;
}

std::string
link_of (pid_t tid, const char *what)
{
  char link[64], target[4096];
  snprintf (link, sizeof link, "/proc/%d/%s", (int) tid, what);
  ssize_t n = readlink (link, target, sizeof target - 1);
  if (n < 0)
    return {};
  return std::string (target, (size_t) n);
}

std::string
fd_path (pid_t tid, long fd)
{
  char what[32];
  snprintf (what, sizeof what, "fd/%ld", fd);
  return link_of (tid, what);
}

std::string
read_string (pid_t tid, unsigned long long addr)
{
  char mem[64];
  snprintf (mem, sizeof mem, "/proc/%d/mem", (int) tid);
  int fd = open (mem, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::string s;
  char buf[256];
  while (s.size () < 4096)
    {
      ssize_t n = pread (fd, buf, sizeof buf, (off_t) (addr + s.size ()));
      if (n <= 0)
        break;
      const char *end = static_cast<const char *> (memchr (buf, '\0', (size_t) n));
      if (end != nullptr)
        {
          s.append (buf, (size_t) (end - buf));
          break;
        }
      s.append (buf, (size_t) n);
    }
  close (fd);
  return s;
}

/* @path as seen from @dirfd of @tid. */
std::string
path_at (pid_t tid, long dirfd, unsigned long long addr)
{
  std::string path = read_string (tid, addr);
  if (path.empty () || path[0] == '/')
    return path;
  std::string dir = (int) dirfd == AT_FDCWD ? link_of (tid, "cwd") : fd_path (tid, dirfd);
  return dir + "/" + path;
}

bool
watched (const std::string &path)
{
  for (const std::string &p : prefixes)
    if (path.compare (0, p.size (), p) == 0 && (path.size () == p.size () || path[p.size ()] == '/'))
      return true;
  return false;
}

bool
opens_for_writing (unsigned long long flags)
{
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

/* The place a stopped call changes, or an empty string when it changes none
 * of the watched places. */
std::string
target_of (pid_t tid, const user_regs_struct &r)
{
  std::string a, b;
  switch ((long) r.orig_rax)
    {
    case SYS_ioctl:
      for (unsigned long q : queries)
        if ((unsigned long) (unsigned int) r.rsi == q)
          return {};
      a = fd_path (tid, (long) r.rdi);
      break;
    case SYS_open:
      if (!opens_for_writing (r.rsi))
        return {};
      a = path_at (tid, AT_FDCWD, r.rdi);
      break;
    case SYS_openat:
      if (!opens_for_writing (r.rdx))
        return {};
      a = path_at (tid, (long) r.rdi, r.rsi);
      break;
    case SYS_creat:
    case SYS_truncate:
    case SYS_unlink:
      a = path_at (tid, AT_FDCWD, r.rdi);
      break;
    case SYS_unlinkat:
      a = path_at (tid, (long) r.rdi, r.rsi);
      break;
    case SYS_rename:
      a = path_at (tid, AT_FDCWD, r.rdi);
      b = path_at (tid, AT_FDCWD, r.rsi);
      break;
    case SYS_renameat:
    case SYS_renameat2:
      a = path_at (tid, (long) r.rdi, r.rsi);
      b = path_at (tid, (long) r.rdx, r.r10);
      break;
    default:
      a = fd_path (tid, (long) r.rdi);
      break;
    }
  if (watched (a))
    return a;
  if (watched (b))
    return b;
  return {};
}

void
install_filter (void)
{
  std::vector<sock_filter> f = {
    BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, arch)),
    BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, nr)),
  };
  const size_t n = sizeof calls / sizeof calls[0];
  for (size_t i = 0; i < n; i++)
    f.push_back (BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, (unsigned) calls[i].nr, (unsigned char) (n - i), 0));
  f.push_back (BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back (BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  sock_fprog prog = { (unsigned short) f.size (), f.data () };
  if (prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl (PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    fail ("seccomp");
}

} // namespace

int
main (int argc, char **argv)
{
  int sep = 1;
  while (sep < argc && strcmp (argv[sep], "--") != 0)
    sep++;
  if (sep < 3 || sep + 1 >= argc)
    {
      fprintf (stderr, "usage: stop-at N LOG PREFIX... -- PROGRAM [ARG...]\n");
      return 125;
    }
  unsigned long stop_at = strtoul (argv[1], nullptr, 10);
  logf = fopen (argv[2], "we");
  if (logf == nullptr)
    fail (argv[2]);
  for (int i = 3; i < sep; i++)
    prefixes.emplace_back (argv[i]);

  pid_t pid = fork ();
  if (pid < 0)
    fail ("fork");
  if (pid == 0)
    {
      if (ptrace (PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        fail ("PTRACE_TRACEME");
      raise (SIGSTOP);
      install_filter ();
      execvp (argv[sep + 1], argv + sep + 1);
      fail (argv[sep + 1]);
    }

  int status;
  if (waitpid (pid, &status, 0) != pid || !WIFSTOPPED (status))
    fail ("waiting for the program to stop");
  long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE
                 | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace (PTRACE_SETOPTIONS, pid, nullptr, (void *) options) != 0)
    fail ("PTRACE_SETOPTIONS");
  ptrace (PTRACE_CONT, pid, nullptr, nullptr);

  std::set<pid_t> live = { pid }, started = { pid };
  unsigned long points = 0;
  bool stopped = false;
  int exit_code = 125;

  for (;;)
    {
      pid_t w = waitpid (-1, &status, __WALL);
      if (w < 0)
        {
          if (errno == EINTR)
            continue;
          break; /* ECHILD: all gone */
        }
      if (WIFEXITED (status) || WIFSIGNALED (status))
        {
          live.erase (w);
          if (w == pid)
            exit_code = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
          continue;
        }
      if (!WIFSTOPPED (status))
        continue;
      int sig = WSTOPSIG (status);
      int event = status >> 16;
      live.insert (w);
      if (stopped)
        continue; /* SIGKILL is on its way */

      if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP)
        {
          user_regs_struct regs;
          if (ptrace (PTRACE_GETREGS, w, nullptr, &regs) == 0)
            {
              std::string target = target_of (w, regs);
              if (!target.empty ())
                {
                  points++;
                  fprintf (logf, "point %lu %s %s\n", points, call_name ((long) regs.orig_rax), target.c_str ());
                  if (points == stop_at)
                    {
                      fprintf (logf, "stopped %lu\n", points);
                      fflush (logf);
                      stopped = true;
                      for (pid_t p : live)
                        kill (p, SIGKILL);
                      continue;
                    }
                }
            }
          ptrace (PTRACE_CONT, w, nullptr, nullptr);
        }
      else if (sig == SIGTRAP && event != 0)
        {
          if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE)
            {
              unsigned long child = 0;
              if (ptrace (PTRACE_GETEVENTMSG, w, nullptr, &child) == 0)
                live.insert ((pid_t) child);
            }
          ptrace (PTRACE_CONT, w, nullptr, nullptr);
        }
      else if (sig == SIGSTOP && started.count (w) == 0)
        {
          /* A new process or thread starts stopped. */
          started.insert (w);
          ptrace (PTRACE_CONT, w, nullptr, nullptr);
        }
      else
        ptrace (PTRACE_CONT, w, nullptr, (void *) (long) sig);
    }

  if (!stopped)
    fprintf (logf, "ended %lu\n", points);
  fclose (logf);
  return stopped ? STOP_AT_STOPPED : exit_code;
}
