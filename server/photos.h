// The customers' document pictures: one JPEG file per CustomerFile record, named by
// the record's oid, in the folder "photo" under the database's start directory. Every
// path is built here from an oid; no name a client sends ever reaches the file system.
//
// The pictures are customer data: the folder is made 0700 and every picture 0600. A
// picture is written under a temporary name, flushed and renamed into place, so that a
// failure at any moment leaves either the old picture or the new one, never a part.
#pragma once

#include "engine/stdtp.h"

#include <cstddef>
#include <string>

// "<start directory>/photo" ("photo" when the database has no start directory).
std::string photoFolder();
// The picture file of the CustomerFile record `picture`: "<oid>.jpg" in the folder.
std::string photoPath(oid_t picture);

// Writes the bytes as the picture of `picture`, replacing the one there. The folder is
// made (0700) when missing. Throws std::system_error, leaving the old picture and no
// temporary file behind, when the picture cannot be written whole and durably.
void writePhoto(oid_t picture, const char* bytes, size_t length);
// Removes the picture of `picture`; true when none is left (also when there was none).
bool removePhoto(oid_t picture);
