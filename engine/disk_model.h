// A disk that fails on demand, and what it holds after a power cut: an operating-system
// environment (engine/os.h) for tests and soak runs.
//
// Faults. The Nth write, flush or growth of the database file from now on (counted per
// kind) fails with ENOSPC or EIO, once or from then on. A failed write writes nothing;
// a failed growth leaves the file as it was.
//
// What the disk holds. The model keeps, for every 512-byte sector of one database file,
// the version that a flush made durable and every version written since. A flush that
// returns makes the newest version of each sector durable, with the file's length. A
// flush that fails makes nothing durable, and the writes it covered are dropped as Linux
// may drop pages whose writeback failed: the page cache keeps showing them, but no later
// flush writes them unless they are written again (they may still have reached the disk
// in part). After a power cut each sector holds its durable version or any newer one,
// and the file's length is the durable one or the current one (cut).
//
// The file modelled is the first one the engine writes, flushes or grows after the
// model is installed (or the one given to watch); what it holds then counts as durable.
#pragma once

#include "engine/os.h"

#include <array>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

class dbDiskModel : public dbOsEnv {
  public:
    static constexpr size_t sectorSize = 512;

    enum Operation { Write, Flush, Growth };
    struct Fault {
        Operation operation = Flush;
        int nth = 1;             // the nth call of that kind, counted from arm()
        bool fromThen = false;   // that call and every later one fail, not only that one
        int error = EIO;
    };
    // Arms one fault, replacing the one armed before; disarm() leaves the disk sound.
    void arm(const Fault& fault);
    void disarm();
    // Calls of each kind on the modelled file since the model was made, and those that
    // failed.
    int calls(Operation operation) const;
    int failures() const;

    // Models the file at path from now on (what it holds counts as durable).
    void watch(const char* path);

    // An image of the disk after a power cut at this moment: each sector at its durable
    // version or a newer one, drawn from the seed.
    std::vector<byte> cut(unsigned seed) const;
    // The same with the choice given: `choose(sector, versions)` returns which of the
    // sector's versions it holds (0: the durable one, versions - 1: the newest); `grown`:
    // the file has its current length rather than the durable one.
    std::vector<byte> cut(const std::function<size_t(size_t sector, size_t versions)>& choose,
                          bool grown) const;
    // What the last flush that returned made durable.
    std::vector<byte> durableImage() const;

    int writeAt(int fd, const void* data, size_t size, nat8 offset) override;
    int flush(int fd, void* base, size_t from, size_t to) override;
    int growFile(int fd, nat8 oldSize, nat8 newSize) override;

  private:
    struct Version {
        std::array<byte, sectorSize> bytes;
        bool dropped = false;    // covered by a flush that failed
    };
    // Whether fd is the modelled file (taking it up when none is yet), under the mutex.
    bool modelled(int fd);
    void takeUp(int fd);
    // The error of this call of the kind, or 0 (counts it), under the mutex.
    int fault(Operation operation);
    void noteWrite(const byte* data, size_t size, nat8 offset);

    mutable std::mutex mutex;
    bool watching = false;
    nat8 device = 0;
    nat8 inode = 0;
    std::vector<byte> durable;        // its size is the durable length
    size_t currentSize = 0;
    std::unordered_map<size_t, std::vector<Version>> pending;   // by sector
    Fault armed{};
    bool isArmed = false;
    int armedAt[3] = {0, 0, 0};       // the counts when it was armed
    int counts[3] = {0, 0, 0};
    int failed = 0;
};
