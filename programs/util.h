// util.h - expansion of directories into the list of files below them.
//
// With "-r" every command-line input that is a directory is replaced by all
// files found below it, at any depth; other inputs pass through unchanged.
// The module works on raw character buffers: the accepted paths are stored
// back to back, each followed by a zero byte, in one storage block that
// grows in steps of pathBufferStep bytes. The order of the result is the
// order of the inputs and, inside a directory, the order in which the system
// returns its entries (no sorting); the files of a subdirectory are placed
// where the subdirectory was met.
//
// Everything here runs on the main thread while parsing, before any other
// thread exists; the module-wide settings are not synchronised.
#ifndef MULVEX_PROGRAMS_UTIL_H
#define MULVEX_PROGRAMS_UTIL_H

#include <cstddef>

namespace mulvex {

// Verbosity of this module's messages on standard error: errors are written
// at 1 or more, warnings at 2 or more. 0 until the parser sets it.
extern int listingLogLevel;

// Initial size of the name storage and the amount by which it grows.
constexpr std::size_t pathBufferStep = 8192;

// The result of a successful expansion. Owned by the caller, released with
// freePathTable.
struct PathTable {
  const char** paths;    // the start of each path inside storage; count + 1 slots
  char* storage;         // the name storage, owned by the table
  std::size_t count;     // number of paths
  std::size_t capacity;  // count + 1
};

// Expands inputCount command-line inputs. An input that is a directory (by a
// status query that follows links) contributes every file below it; any
// other input (also "-" or a missing file) is kept as it is. Inside
// directories symbolic links are skipped with a warning unless includeLinks;
// entries that are neither directories nor regular files (FIFOs, devices,
// sockets) are skipped with "Warning : %s is not a regular file, ignoring\n";
// each directory (by device and inode) is listed once, so a link leading
// back up the tree ends with "Warning : %s is a directory already listed,
// ignoring\n" (warnings at level 2 or more).
// Returns the table (count may be 0), or nullptr when memory ran out or a
// directory could not be read to its end. A directory that cannot be opened
// is reported and contributes nothing; that is no failure. When even the
// table record cannot be allocated the process exits with status 1.
PathTable* expandInputs(const char* const* inputs, std::size_t inputCount, bool includeLinks);

// Appends every file below directoryName to the name storage described by
// storageStart, position (offset of the first free byte) and storageEnd,
// recursively, by the rules of expandInputs (each directory below it listed
// once), and returns the number of paths it appended. It may replace
// the storage when it grows it. On failure (no memory for growth, or an
// error while reading a directory) it frees the storage and sets
// storageStart to nullptr. When the memory for one path cannot be allocated
// the listing of that directory ends early without failing; the count
// returned is then still exactly the number of paths appended.
std::size_t listDirectory(const char* directoryName, char*& storageStart, std::size_t& position,
                          char*& storageEnd, bool includeLinks);

// Releases the table, its path array and its storage. Accepts nullptr.
void freePathTable(PathTable* table);

// The allocation routines of this module. They default to std::malloc and
// std::realloc; tests replace them to make a chosen allocation fail. A
// replacement must return memory that std::free releases.
extern void* (*listingAllocate)(std::size_t size);
extern void* (*listingReallocate)(void* block, std::size_t size);

}  // namespace mulvex

#endif
