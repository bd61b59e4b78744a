// util.cpp - expansion of directories into the list of files below them.
//
// The name storage is described by three values that the routines pass to
// each other by reference: its start, the write position and its end. A
// start of nullptr means that the expansion has failed and the storage has
// been freed. Paths are appended back to back with their zero bytes, so the
// table of pointers can be built afterwards by one walk over the storage;
// this only works if every counted path is really stored, which is why the
// counts returned below are always the number of paths actually appended.
#include "programs/util.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <utility>

namespace mulvex {

int listingLogLevel = 0;

namespace {

void* systemAllocate(std::size_t size) { return std::malloc(size); }
void* systemReallocate(void* block, std::size_t size) { return std::realloc(block, size); }

// The directories a walk has entered, by device and inode: a walk that
// follows links meets a directory again through a link that points back
// up the tree, and each directory is listed once.
using EnteredDirectories = std::set<std::pair<dev_t, ino_t>>;

bool isDirectory(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool isSymbolicLink(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
}

// Appends a path of the given length and its zero byte at the write
// position. When it does not fit, the storage grows by as many steps of
// pathBufferStep as the path needs. Returns false when the growth failed;
// the storage is then freed and start is nullptr.
bool appendPath(const char* path, std::size_t length, char*& start, std::size_t& position,
                char*& end) {
  const std::size_t size = static_cast<std::size_t>(end - start);
  if (position + length >= size) {
    std::size_t grownSize = size;
    while (position + length >= grownSize) grownSize += pathBufferStep;
    char* grown = static_cast<char*>(listingReallocate(start, grownSize));
    if (grown == nullptr) {
      std::free(start);
      start = nullptr;
      end = nullptr;
      position = 0;
      return false;
    }
    start = grown;
    end = grown + grownSize;
  }
  std::memcpy(start + position, path, length + 1);
  position += length + 1;
  return true;
}

void failStorage(char*& start, std::size_t& position, char*& end) {
  std::free(start);
  start = nullptr;
  end = nullptr;
  position = 0;
}

// Records the open directory as entered. False when it was entered before
// (it then contributes nothing) or when the record cannot be kept (the
// storage is then failed, as for any memory shortage of the walk).
bool enterOnce(DIR* directory, const char* directoryName, EnteredDirectories& entered, char*& start,
               std::size_t& position, char*& end) {
  struct stat status;
  if (fstat(dirfd(directory), &status) != 0) return true;
  try {
    if (entered.emplace(status.st_dev, status.st_ino).second) return true;
  } catch (const std::bad_alloc&) {
    failStorage(start, position, end);
    return false;
  }
  if (listingLogLevel >= 2) {
    std::fprintf(stderr, "Warning : %s is a directory already listed, ignoring\n", directoryName);
  }
  return false;
}

std::size_t listEntered(const char* directoryName, char*& storageStart, std::size_t& position,
                        char*& storageEnd, bool includeLinks, EnteredDirectories& entered) {
  DIR* directory = opendir(directoryName);
  if (directory == nullptr) {
    // An unreadable directory only loses its own files; the others go on.
    if (listingLogLevel >= 1) {
      std::fprintf(stderr, "Cannot open directory '%s': %s\n", directoryName, std::strerror(errno));
    }
    return 0;
  }
  if (!enterOnce(directory, directoryName, entered, storageStart, position, storageEnd)) {
    closedir(directory);
    return 0;
  }

  const std::size_t directoryLength = std::strlen(directoryName);
  std::size_t added = 0;
  for (;;) {
    // Status queries and messages may set errno; only readdir's own counts.
    errno = 0;
    const struct dirent* entry = readdir(directory);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;

    const std::size_t nameLength = std::strlen(name);
    const std::size_t pathLength = directoryLength + 1 + nameLength;
    char* path = static_cast<char*>(listingAllocate(pathLength + 1));
    if (path == nullptr) {
      // Ends this directory only; what was appended so far stays counted.
      closedir(directory);
      return added;
    }
    std::memcpy(path, directoryName, directoryLength);
    path[directoryLength] = '/';
    std::memcpy(path + directoryLength + 1, name, nameLength + 1);

    // The kind of what the path leads to; a link is followed only when
    // links are included, and a path without a status has none.
    const bool skippedLink = !includeLinks && isSymbolicLink(path);
    struct stat status;
    const bool known = !skippedLink && stat(path, &status) == 0;
    if (skippedLink) {
      if (listingLogLevel >= 2) {
        std::fprintf(stderr, "Warning : %s is a symbolic link, ignoring\n", path);
      }
    } else if (known && S_ISDIR(status.st_mode)) {
      added += listEntered(path, storageStart, position, storageEnd, includeLinks, entered);
      if (storageStart == nullptr) {
        std::free(path);
        closedir(directory);
        return 0;
      }
    } else if (known && !S_ISREG(status.st_mode)) {
      // A FIFO would block the run, and a device or socket holds no file
      // to compress: they are left where they are.
      if (listingLogLevel >= 2) {
        std::fprintf(stderr, "Warning : %s is not a regular file, ignoring\n", path);
      }
    } else {
      // Regular files and paths without a status (a dangling link when
      // links are included, which then fails to open) are listed.
      if (!appendPath(path, pathLength, storageStart, position, storageEnd)) {
        std::free(path);
        closedir(directory);
        return 0;
      }
      ++added;
    }
    std::free(path);
  }

  if (errno != 0) {
    if (listingLogLevel >= 1) {
      std::fprintf(stderr, "readdir(%s) error: %s \n", directoryName, std::strerror(errno));
    }
    failStorage(storageStart, position, storageEnd);
  }
  closedir(directory);
  return added;
}

}  // namespace

void* (*listingAllocate)(std::size_t size) = systemAllocate;
void* (*listingReallocate)(void* block, std::size_t size) = systemReallocate;

std::size_t listDirectory(const char* directoryName, char*& storageStart, std::size_t& position,
                          char*& storageEnd, bool includeLinks) {
  EnteredDirectories entered;
  return listEntered(directoryName, storageStart, position, storageEnd, includeLinks, entered);
}

PathTable* expandInputs(const char* const* inputs, std::size_t inputCount, bool includeLinks) {
  char* start = static_cast<char*>(listingAllocate(pathBufferStep));
  if (start == nullptr) return nullptr;
  char* end = start + pathBufferStep;
  std::size_t position = 0;
  std::size_t count = 0;
  // Shared by all inputs: a directory named twice, or reached again from
  // another input through a link, is listed once.
  EnteredDirectories entered;

  for (std::size_t i = 0; i < inputCount; ++i) {
    const char* input = inputs[i];
    if (isDirectory(input)) {
      count += listEntered(input, start, position, end, includeLinks, entered);
      if (start == nullptr) return nullptr;
    } else {
      if (!appendPath(input, std::strlen(input), start, position, end)) return nullptr;
      ++count;
    }
  }

  const char** paths = static_cast<const char**>(listingAllocate((count + 1) * sizeof(char*)));
  if (paths == nullptr) {
    std::free(start);
    return nullptr;
  }
  const char* place = start;
  for (std::size_t i = 0; i < count; ++i) {
    if (place >= end) {
      std::free(paths);
      std::free(start);
      return nullptr;
    }
    paths[i] = place;
    place += std::strlen(place) + 1;
  }
  paths[count] = nullptr;

  PathTable* table = static_cast<PathTable*>(listingAllocate(sizeof(PathTable)));
  if (table == nullptr) {
    if (listingLogLevel >= 1) {
      std::fprintf(stderr, "Error : %s, %i : %s", "programs/util", 480, "table != NULL");
    }
    std::exit(1);
  }
  table->paths = paths;
  table->storage = start;
  table->count = count;
  table->capacity = count + 1;
  return table;
}

void freePathTable(PathTable* table) {
  if (table == nullptr) return;
  std::free(table->paths);
  std::free(table->storage);
  std::free(table);
}

}  // namespace mulvex
