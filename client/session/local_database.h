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
#include <vector>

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

// The stored state of one control of a laid-out window (a FieldRecord row without its
// window's name). Texts are GBK, as they are kept.
struct LayoutRow {
    std::string fieldName;   // the control's name
    int4 top = 0;
    int4 left = 0;
    int4 width = 0;
    int4 height = 0;
    std::string font;        // labels and memos: font description; pictures: JPEG; else ""
    int4 fontColor = 0;
    int4 color = 0;
    std::string value;       // a label's or memo's text; "" for the others
    bool visible = false;

    bool operator==(const LayoutRow&) const = default;
};

// The window whose layout the rate board keeps.
inline constexpr const char* screenFormName = "ScreenForm";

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
    // The one this program has open (the main window's), for the windows that keep a
    // setting in it; null while none is.
    static LocalDatabase* current();

    // Inserts the default row when the table has none.
    void ensureScreenSetting();
    // The row, or none when the table is empty.
    std::optional<ScreenValues> screenSetting();
    // Stores the values in the row; false when there is no row.
    bool updateScreenSetting(const ScreenValues& values);

    // Layouts. Each operation is one transaction of its own, committed before it returns.
    //
    // The rows of the window `formName`, in the order they were stored.
    std::vector<LayoutRow> layoutRows(const std::string& formName);
    // Replaces the window's rows by `rows`: the old ones go in the same transaction, so
    // storing a layout twice leaves one row per control.
    void replaceLayout(const std::string& formName, const std::vector<LayoutRow>& rows);
    // Stores the settings and removes the window's layout in one transaction, so that a
    // reset of the layout lands together with the settings it was confirmed with; false
    // (and nothing changed) when there is no settings row.
    bool updateScreenSettingResettingLayout(const ScreenValues& values,
                                            const std::string& formName);

    // The document scanner's SANE device name from the ScannerSetup row ("" = none
    // chosen), or none when there is no row yet.
    std::optional<std::string> scannerSetup();
    // Stores the name in the row, creating it on first use; committed at once, since no
    // transaction is kept open while the picture dialog stays up.
    void storeScanner(const std::string& name);

  private:
    int claimFd = -1;
};
