// The client's local database TivPropertyClient in its current directory, which keeps
// the rate board's window settings (one ScreenSetting row) and layout, and the document
// scanner chosen (one ScannerSetup row).
//
// One client per folder: the database is claimed with a lock on its file before it is
// opened, and a second client started in the same folder is refused at once instead of
// waiting for the first one's transactions. No transaction is kept open between the
// operations below, so no dialog is ever shown while the database is locked.
#pragma once

#include "engine/stdtp.h"

#include <optional>
#include <string>

// The values of the ScreenSetting row.
struct ScreenValues {
    int4 width = 1024;
    int4 height = 768;
    int4 secondTime = 10;   // seconds per rate board tick; 0 or less: no rate board
    int4 top = 0;
    int4 left = 0;
    std::string filename;   // background picture (GBK); "" = none

    bool operator==(const ScreenValues&) const = default;
};

class LocalDatabase {
  public:
    enum class OpenResult { opened, inUse, failed };

    LocalDatabase() = default;
    ~LocalDatabase();
    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    // Claims and opens the database (the program's appDatabase, whose start directory the
    // caller has set) in the current directory.
    OpenResult open();
    bool isOpen() const;
    // Commits, closes and gives up the claim; nothing when it is not open.
    void close();

    // Inserts the default row when the table has none.
    void ensureScreenSetting();
    // The row, or none when the table is empty.
    std::optional<ScreenValues> screenSetting();
    // Stores the values in the row; false when there is no row.
    bool updateScreenSetting(const ScreenValues& values);

    // The document scanner's SANE device name from the ScannerSetup row ("" = none
    // chosen), or none when there is no row yet.
    std::optional<std::string> scannerSetup();
    // Stores the name in the row, creating it on first use; committed at once, since no
    // transaction is kept open while the picture dialog stays up.
    void storeScanner(const std::string& name);

  private:
    int claimFd = -1;
};
