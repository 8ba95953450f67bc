#include <config.h>

#include <cstdio>

int
main (int, char **)
{
  std::printf ("%d\n", 1);
  return 0;
}
