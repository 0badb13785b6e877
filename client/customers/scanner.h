// The document scanner, driven through SANE in the order the picture dialog uses it: load
// the library, open the device manager, choose a device, select and open it, acquire one
// picture, close the session and unload. A device is named by its whole SANE device name
// ("test:0", "epson2:libusb:001:004"): two devices of one model share their model name.
//
// SANE itself is started once, by the first Scanner that loads it, and stays started for
// the program's life: many backends read the device on a thread of their own, which
// their cancel ends from the outside, and sane_exit unloads the backend's code under any
// such thread that still runs. The load and unload steps of a Scanner therefore only
// start SANE when it is not yet started, and forget the device list; the program ends
// SANE once, as it ends, and only when no device is open (SaneSession).
//
// acquire() may run on a worker thread. Everything it asks of the device it asks from
// that thread, the scan's one sane_cancel included: cancel() from another thread only
// asks for the end, which the reading thread sees between two reads. The device is
// closed only once the scan has ended.
#pragma once

#include <QImage>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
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
    // What acquire() returns: 0 when a picture was read. `stuck` is for whoever runs it
    // on another thread: the scan did not end in time (see acquireBehindProgress).
    enum AcquireResult { acquired = 0, notOpen, failed, cancelled, stuck };

    Scanner() = default;
    virtual ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Starts SANE unless it is started already; false when it cannot start. Virtual only
    // so that a test can stand in for a SANE that does not start, which no real backend
    // can be made to do.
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
    // sane_open of the selected device; refused while a scan of this Scanner runs.
    bool openSource();
    // Scans one picture into `picture` (left untouched unless the result is `acquired`).
    AcquireResult acquire(QImage& picture, const ScanWish& wish = {});
    // Asks a running acquire() to end early, or the next one of this opened device when
    // none is running yet; safe from another thread. The reading thread itself then
    // cancels the scan, between two reads.
    void cancel();
    // Why the last operation failed, for the log or a message.
    const std::string& lastError() const { return error; }
    // sane_close of the open device, once a running acquire() has ended (it is asked to
    // end first); nothing when none is open.
    void closeTwainSession();
    // Closes the device and forgets the device list; SANE stays started.
    void unLoadTwainModule();

  private:
    AcquireResult readPicture(void* device, QImage& picture, const ScanWish& wish);

    bool loaded = false;
    std::vector<ScannerDevice> deviceList;
    std::string selected;
    std::atomic<void*> handle{nullptr};
    std::atomic<bool> cancelRequested{false};
    std::string error;
    // Whether acquire() runs, for closeTwainSession to wait on.
    std::mutex scanLock;
    std::condition_variable scanOver;
    bool scanning = false;
};

// SANE for the whole program. startSane: sane_init unless SANE is started (false, and
// the reason in `why`, when it cannot start). endSane: sane_exit when SANE is started
// and no Scanner holds a device open; false, leaving SANE started, while one does. The
// program calls it as it ends; tests also call it to have SANE read a new configuration.
bool startSane(std::string* why = nullptr);
bool endSane();
bool saneStarted();

// Ends SANE as it goes out of scope: the program holds one for its whole run.
class SaneSession {
  public:
    SaneSession() = default;
    ~SaneSession() { endSane(); }
    SaneSession(const SaneSession&) = delete;
    SaneSession& operator=(const SaneSession&) = delete;
};

// The picture dialog's two scanner actions, on the device remembered in the local
// database's ScannerSetup row. Each leaves the scanner closed and unloaded.
//
// noDevice: SANE lists no device at all (nothing is asked, nothing stored);
// noScanner: none was chosen; stuck: the scan did not end, and the device stays open
// with it (the Scanner must then live on with the scan, and is not used again).
enum class ScanOutcome { scanned, noModule, noDevice, noScanner, failed, cancelled, stuck };
enum class ScannerChoice { stored, noModule, noDevice };
// Lets the user choose a device and stores the answer ("" included) at once. Nothing is
// stored when SANE cannot start or lists no device.
ScannerChoice chooseScanner(Scanner& scanner, LocalDatabase& local, const ScannerChooser& chooser);
// How the picture is read from the opened device: on the calling thread when none is
// given. The picture dialog reads it on a worker thread behind its progress window, so
// that the windows and the message poll go on meanwhile.
using AcquireRunner =
    std::function<Scanner::AcquireResult(Scanner& scanner, QImage& picture, const ScanWish& wish)>;
// Told the stored device name when SANE does not list it now, before the list is shown.
using MissingScannerNotice = std::function<void(const std::string& name)>;
// Scans from the stored device into `picture`. When none is stored, the user chooses
// first (the answer, "" included, is stored) and the scan goes on with the chosen device.
// When SANE does not list the stored device now (switched off, or a USB device whose
// name changed), `tellMissing` is told and the user is offered the list: a device chosen
// there is stored and scanned from, and a cancelled list keeps the stored name.
ScanOutcome scanDocument(Scanner& scanner, LocalDatabase& local, const ScannerChooser& chooser,
                         QImage& picture, const ScanWish& wish = {},
                         const AcquireRunner& runAcquire = {},
                         const MissingScannerNotice& tellMissing = {});
