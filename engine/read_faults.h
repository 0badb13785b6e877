// The mapped files that a read fault can be told of (engine/os.h, dbCatchReadFaults):
// dbMappedFile enters its reserved address range when it maps its file and takes it out
// before it unmaps it. Not part of the engine's interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// The entry's number, or -1 when every entry is taken (the file's faults then go to
// the handler in place before, as any other SIGBUS).
int dbEnterMappedFile(const void* begin, size_t size, const std::string& path, std::atomic<int>* stopped);
void dbLeaveMappedFile(int entry);
