/* A direct consumer of a delivered secret, for tests: reads the descriptor
 * named by the variable given as argv[1] to its end and reports what it got,
 * the protocol variables and every descriptor it has open. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const char* var = getenv(argv[1]);
  if (var == NULL) {
    printf("no %s\n", argv[1]);
    return 65;
  }
  int fd = atoi(var);
  char buf[65536];
  size_t total = 0;
  unsigned long long sum = 0;
  ssize_t n;
  printf("secret=");
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    total += (size_t)n;
    for (ssize_t i = 0; i < n; ++i) sum = sum * 31 + (unsigned char)buf[i];
    if (total <= 64) fwrite(buf, 1, (size_t)n, stdout);
  }
  printf("\nbytes=%zu sum=%llu eof=%s\n", total, sum, n == 0 ? "yes" : "no");
  const char* protocol = getenv("VAKRI_TRUSTED_SECRET_PROTOCOL");
  const char* handles = getenv("VAKRI_INTERNAL_TRUSTED_SECRET_HANDLES");
  printf("protocol=%s\nhandles=%s\n", protocol ? protocol : "(unset)", handles ? handles : "(unset)");
  DIR* d = opendir("/proc/self/fd");
  printf("fds=");
  struct dirent* e;
  int dfd = d ? dirfd(d) : -1;
  while (d && (e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == dfd) continue;
    printf("%s,", e->d_name);
  }
  printf("\n");
  if (d) closedir(d);
  return 0;
}
