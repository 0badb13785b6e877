// The document scanner, driven through SANE in the order the picture dialog uses it: load
// the library, open the device manager, choose a device, select and open it, acquire one
// picture, close the session and unload. A device is named by its whole SANE device name
// ("test:0", "epson2:libusb:001:004"): two devices of one model share their model name.
//
// SANE keeps global state between sane_init and sane_exit, so only one Scanner is loaded
// at a time. acquire() may run on a worker thread; cancel() may then be called from
// another one.
#pragma once

#include <QImage>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

class LocalDatabase;

// A device as SANE lists it.
struct ScannerDevice {
    std::string name;     // the SANE device name, kept whole
    std::string vendor;
    std::string model;
    std::string type;

    bool operator==(const ScannerDevice&) const = default;
};

// Asks the user for one of the devices: its name, or "" when the user cancels.
using ScannerChooser = std::function<std::string(const std::vector<ScannerDevice>&)>;

// What a document scan asks of the device, each only when the device offers it.
struct ScanWish {
    bool colour = true;
    int dpi = 200;   // the nearest resolution the device offers is taken
};

class Scanner {
  public:
    // What acquire() returns: 0 when a picture was read.
    enum AcquireResult { acquired = 0, notOpen, failed, cancelled };

    Scanner() = default;
    virtual ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // sane_init; false when SANE cannot start. Virtual only so that a test can stand in
    // for a SANE that does not start, which no real backend can be made to do.
    virtual bool loadModule();
    // Lists the devices (sane_get_devices); false when SANE is not loaded or cannot list.
    bool openSourceManager();
    const std::vector<ScannerDevice>& devices() const { return deviceList; }
    bool hasDevice(const std::string& name) const;
    // Shows the device list to the chooser and returns its answer: "" when it cancels,
    // when there is no device to choose, or when it names no listed device.
    std::string getSource(const ScannerChooser& chooser) const;
    // Makes the named device the one to open; false when no listed device has that name.
    bool selectSource(const std::string& name);
    // sane_open of the selected device.
    bool openSource();
    // Scans one picture into `picture` (left untouched unless the result is `acquired`).
    AcquireResult acquire(QImage& picture, const ScanWish& wish = {});
    // Ends a running acquire() early (sane_cancel), or the next one of this opened device
    // when none is running yet; safe from another thread.
    void cancel();
    // Why the last operation failed, for the log or a message.
    const std::string& lastError() const { return error; }
    // sane_close of the open device; sane_exit. Each does nothing when already done.
    void closeTwainSession();
    void unLoadTwainModule();

  private:
    bool loaded = false;
    std::vector<ScannerDevice> deviceList;
    std::string selected;
    std::atomic<void*> handle{nullptr};
    std::atomic<bool> cancelRequested{false};
    std::string error;
};

// The picture dialog's two scanner actions, on the device remembered in the local
// database's ScannerSetup row. Each leaves the scanner closed and unloaded.
enum class ScanOutcome { scanned, noModule, noScanner, failed, cancelled };
// Lets the user choose a device and stores the answer ("" included) at once. False when
// SANE cannot start; nothing is stored then.
bool chooseScanner(Scanner& scanner, LocalDatabase& local, const ScannerChooser& chooser);
// How the picture is read from the opened device: on the calling thread when none is
// given. The picture dialog reads it on a worker thread behind its progress window, so
// that the windows and the message poll go on meanwhile.
using AcquireRunner =
    std::function<Scanner::AcquireResult(Scanner& scanner, QImage& picture, const ScanWish& wish)>;
// Scans from the stored device into `picture`. When none is stored, or no device has the
// stored name any more, the user chooses first (and the choice is stored) and the scan
// then goes on with the chosen device.
ScanOutcome scanDocument(Scanner& scanner, LocalDatabase& local, const ScannerChooser& chooser,
                         QImage& picture, const ScanWish& wish = {},
                         const AcquireRunner& runAcquire = {});
