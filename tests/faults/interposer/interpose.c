/* interpose.c - a fault injector for the mulvex binary, loaded with
 * LD_PRELOAD by the fault tests.
 *
 * It stands in front of the C library's file calls and makes one chosen call
 * fail the way the platform would (a full disk, an I/O error, a refused
 * removal), so the tests can show that every such failure ends its input with
 * the right message, no hang and the source file kept.
 *
 * Configuration, read once, from the environment:
 *   MULVEX_FAULT        comma-separated points "name:N" (the Nth counted call
 *                       of `name` fails) or "name:N+" (that call and every
 *                       later one fail). Names: fopen fread fwrite fflush
 *                       fclose fsync remove open fdopen alloc thread.
 *   MULVEX_FAULT_COUNTS a file to which the number of counted calls of each
 *                       name is written at exit ("name count" lines), so a
 *                       test can first learn how many points there are.
 *   MULVEX_FAULT_ALLOC_MIN  the smallest allocation that counts for "alloc"
 *                       (default 1 MiB): small ones are the runtime's own.
 *   RACE_RELINK_TO      a path: every successful unlink the program makes is
 *                       followed at once by a symbolic link to that path at
 *                       the name just removed, as if another process raced
 *                       to plant one there.
 *   RACE_PLANT_AT_RENAME a path: just before every rename, renameat2 or link
 *                       the program makes, a symbolic link to that path is
 *                       planted at the destination name (when it is free),
 *                       as if another process took the name in between.
 *   MULVEX_SLOW_READ_US microseconds every fread sleeps first, so that a run
 *                       lasts long enough to be interrupted.
 *
 * Counted calls: fread on any stream; fwrite, fflush and fclose on any stream
 * but standard error (messages must still come out); fopen, remove and fdopen
 * always; open only when it asks for write access (the output file); alloc
 * the large allocations of malloc, calloc, realloc and the aligned family;
 * thread every pthread_create (which then fails with EAGAIN).
 * A failed fclose still closes the stream, as the platform's does.
 *
 * The allocation part replaces malloc itself and forwards to the C library's
 * own allocator; it is left out (MULVEX_FAULTS_NO_ALLOC) when the binary runs
 * under a sanitizer, which brings an allocator of its own.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

extern char** environ;

enum Point {
  P_FOPEN,
  P_FREAD,
  P_FWRITE,
  P_FFLUSH,
  P_FCLOSE,
  P_FSYNC,
  P_REMOVE,
  P_OPEN,
  P_FDOPEN,
  P_ALLOC,
  P_THREAD,
  P_COUNT
};

static const char* const pointNames[P_COUNT] = {"fopen", "fread",  "fwrite", "fflush", "fclose",
                                                "fsync", "remove", "open",   "fdopen", "alloc",  "thread"};

/* Per point: the call to fail (0: none) and whether later calls fail too. */
static unsigned long failAt[P_COUNT];
static int failOnward[P_COUNT];
static atomic_ulong callCount[P_COUNT];
static atomic_int configured;
static size_t allocMin = (size_t)1 << 20;

/* Parses MULVEX_FAULT without allocating (malloc may be the caller). */
static void configure(void) {
  if (atomic_load(&configured)) return;
  /* Calls made before the C library has set up the environment are counted
     against no configuration and looked at again later. */
  if (environ == NULL) return;
  const char* spec = getenv("MULVEX_FAULT");
  while (spec != NULL && *spec != '\0') {
    const char* colon = strchr(spec, ':');
    if (colon == NULL) break;
    for (int p = 0; p < P_COUNT; ++p) {
      size_t length = strlen(pointNames[p]);
      if ((size_t)(colon - spec) == length && strncmp(spec, pointNames[p], length) == 0) {
        char* end = NULL;
        failAt[p] = strtoul(colon + 1, &end, 10);
        failOnward[p] = end != NULL && *end == '+';
      }
    }
    spec = strchr(colon, ',');
    if (spec != NULL) ++spec;
  }
  const char* min = getenv("MULVEX_FAULT_ALLOC_MIN");
  if (min != NULL) allocMin = strtoul(min, NULL, 10);
  atomic_store(&configured, 1);
}

/* Counts one call of point p and says whether it is to fail. */
static int shouldFail(enum Point p) {
  configure();
  unsigned long n = atomic_fetch_add(&callCount[p], 1) + 1;
  if (failAt[p] == 0) return 0;
  return n == failAt[p] || (failOnward[p] && n > failAt[p]);
}

static void writeText(int fd, const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t done = write(fd, text, length);
    if (done <= 0) return;
    text += done;
    length -= (size_t)done;
  }
}

__attribute__((destructor)) static void writeCounts(void) {
  const char* path = getenv("MULVEX_FAULT_COUNTS");
  if (path == NULL) return;
  int fd = ((int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open"))(
      path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (int p = 0; p < P_COUNT; ++p) {
    char line[64];
    snprintf(line, sizeof line, "%s %lu\n", pointNames[p], atomic_load(&callCount[p]));
    writeText(fd, line);
  }
  close(fd);
}

/* The next definition of a symbol, looked up once. */
#define NEXT(name)                      \
  static __typeof__(&name) next_##name; \
  if (next_##name == NULL) next_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static void markError(FILE* stream) {
  if (stream != NULL) stream->_flags |= _IO_ERR_SEEN;
}

FILE* fopen(const char* path, const char* mode) {
  NEXT(fopen);
  if (shouldFail(P_FOPEN)) {
    errno = EACCES;
    return NULL;
  }
  return next_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  NEXT(fopen64);
  if (shouldFail(P_FOPEN)) {
    errno = EACCES;
    return NULL;
  }
  return next_fopen64(path, mode);
}

static void slowRead(void) {
  const char* delay = getenv("MULVEX_SLOW_READ_US");
  if (delay != NULL) usleep((useconds_t)strtoul(delay, NULL, 10));
}

size_t fread(void* data, size_t size, size_t count, FILE* stream) {
  NEXT(fread);
  slowRead();
  if (shouldFail(P_FREAD)) {
    errno = EIO;
    markError(stream);
    return 0;
  }
  return next_fread(data, size, count, stream);
}

/* The fortified form, in case a build maps fread onto it. */
size_t __fread_chk(void* data, size_t room, size_t size, size_t count, FILE* stream);
size_t __fread_chk(void* data, size_t room, size_t size, size_t count, FILE* stream) {
  NEXT(__fread_chk);
  slowRead();
  if (shouldFail(P_FREAD)) {
    errno = EIO;
    markError(stream);
    return 0;
  }
  return next___fread_chk(data, room, size, count, stream);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  NEXT(fwrite);
  if (stream != stderr && shouldFail(P_FWRITE)) {
    errno = ENOSPC;
    markError(stream);
    return 0;
  }
  return next_fwrite(data, size, count, stream);
}

int fflush(FILE* stream) {
  NEXT(fflush);
  if (stream != NULL && stream != stderr && shouldFail(P_FFLUSH)) {
    errno = ENOSPC;
    markError(stream);
    return EOF;
  }
  return next_fflush(stream);
}

int fclose(FILE* stream) {
  NEXT(fclose);
  if (stream != stderr && shouldFail(P_FCLOSE)) {
    next_fclose(stream);
    errno = EIO;
    return EOF;
  }
  return next_fclose(stream);
}

int fsync(int fd) {
  NEXT(fsync);
  if (shouldFail(P_FSYNC)) {
    errno = EIO;
    return -1;
  }
  return next_fsync(fd);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
                   void* argument) {
  NEXT(pthread_create);
  if (shouldFail(P_THREAD)) return EAGAIN;
  return next_pthread_create(thread, attributes, entry, argument);
}

int remove(const char* path) {
  NEXT(remove);
  if (shouldFail(P_REMOVE)) {
    errno = EACCES;
    return -1;
  }
  return next_remove(path);
}

int unlink(const char* path) {
  NEXT(unlink);
  int result = next_unlink(path);
  const char* target = getenv("RACE_RELINK_TO");
  if (result == 0 && target != NULL) {
    int saved = errno;
    if (symlink(target, path) != 0) errno = 0; /* the race lost: nothing planted */
    errno = saved;
  }
  return result;
}

static void plantAt(const char* path) {
  const char* target = getenv("RACE_PLANT_AT_RENAME");
  if (target != NULL) {
    int saved = errno;
    if (symlink(target, path) != 0) errno = 0; /* the race lost: nothing planted */
    errno = saved;
  }
}

int rename(const char* from, const char* to) {
  NEXT(rename);
  plantAt(to);
  return next_rename(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  NEXT(renameat2);
  plantAt(to);
  return next_renameat2(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
  NEXT(link);
  plantAt(to);
  return next_link(from, to);
}

static int openWith(int (*next)(const char*, int, ...), const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) mode = (mode_t)va_arg(args, int);
  if ((flags & (O_WRONLY | O_RDWR)) != 0 && shouldFail(P_OPEN)) {
    errno = EACCES;
    return -1;
  }
  return next(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  NEXT(open);
  va_list args;
  va_start(args, flags);
  int fd = openWith(next_open, path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  NEXT(open64);
  va_list args;
  va_start(args, flags);
  int fd = openWith(next_open64, path, flags, args);
  va_end(args);
  return fd;
}

FILE* fdopen(int fd, const char* mode) {
  NEXT(fdopen);
  if (shouldFail(P_FDOPEN)) {
    errno = ENOMEM;
    return NULL;
  }
  return next_fdopen(fd, mode);
}

#ifndef MULVEX_FAULTS_NO_ALLOC
/* The C library's own allocator, reached without dlsym (which allocates). */
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static int allocationFails(size_t size) {
  configure();
  if (size < allocMin) return 0;
  if (shouldFail(P_ALLOC)) {
    errno = ENOMEM;
    return 1;
  }
  return 0;
}

void* malloc(size_t size) { return allocationFails(size) ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) {
  size_t total = count * size;
  if (size != 0 && total / size != count) total = (size_t)-1;
  return allocationFails(total) ? NULL : __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) {
  return allocationFails(size) ? NULL : __libc_realloc(old, size);
}

void* memalign(size_t alignment, size_t size) {
  return allocationFails(size) ? NULL : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  return allocationFails(size) ? NULL : __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (allocationFails(size)) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (block == NULL) return ENOMEM;
  *result = block;
  return 0;
}
#endif
