/*
 * Drives SANE to list devices, open the chosen one and read one picture into a QImage, and wraps
 * the whole load-to-unload order for the picture dialog in two free functions. acquire() sets mode
 * and resolution, then starts and reads frames until the backend marks the last one (or three were
 * read), and turns each line's samples, located by lineBytes and sampleAt, into an 8-bit grey or
 * 32-bit RGB image. The device handle and the cancel flag are atomics, so cancel() from another
 * thread reaches a running read. chooseScanner and scanDocument each end with closeTwainSession
 * and unLoadTwainModule, so both leave SANE unloaded.
 */
#include "client/customers/scanner.h"

#include "client/session/local_database.h"
#include "ui/image.h"

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// The handle is kept as an atomic void*; this loads it once, giving null after closeTwainSession
// has taken it.
SANE_Handle saneHandle(const std::atomic<void*>& handle) {
    return static_cast<SANE_Handle>(handle.load());
}

std::string statusText(SANE_Status status) { return sane_strstatus(status); }

// The option of that name, or -1.
SANE_Int findOption(SANE_Handle device, const char* name,
                    const SANE_Option_Descriptor** found) {
    // Option 0 holds the option count, itself included, so the search runs from 1 up to count-1.
    SANE_Int count = 0;
    if (sane_control_option(device, 0, SANE_ACTION_GET_VALUE, &count, nullptr) !=
        SANE_STATUS_GOOD) {
        return -1;
    }
    for (SANE_Int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* option = sane_get_option_descriptor(device, i);
        // Only an active, settable option is returned, so callers never set an option the device
        // currently ignores.
        if (option != nullptr && option->name != nullptr && std::strcmp(option->name, name) == 0 &&
            SANE_OPTION_IS_ACTIVE(option->cap) && SANE_OPTION_IS_SETTABLE(option->cap)) {
            *found = option;
            return i;
        }
    }
    return -1;
}

// Colour when the device lists a colour mode; a device that cannot is left as it is.
void chooseMode(SANE_Handle device, bool colour) {
    const SANE_Option_Descriptor* option = nullptr;
    SANE_Int index = findOption(device, SANE_NAME_SCAN_MODE, &option);
    if (index < 0 || option->type != SANE_TYPE_STRING ||
        option->constraint_type != SANE_CONSTRAINT_STRING_LIST) {
        return;
    }
    const char* wanted = colour ? SANE_VALUE_SCAN_MODE_COLOR : SANE_VALUE_SCAN_MODE_GRAY;
    for (const SANE_String_Const* mode = option->constraint.string_list; *mode != nullptr;
         ++mode) {
        if (std::strcmp(*mode, wanted) == 0) {
            // SANE copies option->size bytes, so the buffer has at least that many, and at least
            // room for the string and its terminator.
            std::vector<char> value(std::max<size_t>(option->size, std::strlen(wanted) + 1));
            std::strcpy(value.data(), wanted);
            // A failed set is ignored: the scan goes on in whatever mode the device already had.
            sane_control_option(device, index, SANE_ACTION_SET_VALUE, value.data(), nullptr);
            return;
        }
    }
}

// The offered resolution nearest to `dpi`.
void chooseResolution(SANE_Handle device, int dpi) {
    const SANE_Option_Descriptor* option = nullptr;
    SANE_Int index = findOption(device, SANE_NAME_SCAN_RESOLUTION, &option);
    // At least one word is needed; a vector option, larger than one word, gets the same value in
    // each element below.
    if (index < 0 || option->size < static_cast<SANE_Int>(sizeof(SANE_Word)) ||
        (option->type != SANE_TYPE_INT && option->type != SANE_TYPE_FIXED)) {
        return;
    }
    const bool fixed = option->type == SANE_TYPE_FIXED;
    // FIXED options hold SANE fixed-point values and go through SANE_UNFIX/SANE_FIX; INT ones are
    // whole dpi, rounded on the way back.
    auto toDpi = [fixed](SANE_Word word) { return fixed ? SANE_UNFIX(word) : double(word); };
    auto toWord = [fixed](double value) {
        return fixed ? SANE_FIX(value) : static_cast<SANE_Word>(std::lround(value));
    };
    double best = dpi;
    if (option->constraint_type == SANE_CONSTRAINT_RANGE) {
        const SANE_Range* range = option->constraint.range;
        double low = toDpi(range->min), high = toDpi(range->max), step = toDpi(range->quant);
        best = std::clamp(best, low, high);
        // Snapped to the range's step from its low end. Example: range 75..600 step 50, dpi 200:
        // (200-75)/50 = 2.5 rounds to 3, giving 75+150 = 225. With no constraint the dpi is asked
        // for as given.
        if (step > 0) best = std::min(high, low + std::round((best - low) / step) * step);
    } else if (option->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
        const SANE_Word* list = option->constraint.word_list;
        // The first word is the list's length; an empty list leaves the resolution alone.
        if (list[0] <= 0) return;
        best = toDpi(list[1]);
        for (SANE_Word i = 2; i <= list[0]; ++i) {
            // Only a strictly nearer entry replaces the best, so a tie keeps the earlier one: list
            // {100, 300} and dpi 200 gives 100.
            if (std::abs(toDpi(list[i]) - dpi) < std::abs(best - dpi)) best = toDpi(list[i]);
        }
    }
    std::vector<SANE_Word> value(option->size / sizeof(SANE_Word), toWord(best));
    sane_control_option(device, index, SANE_ACTION_SET_VALUE, value.data(), nullptr);
}

// One frame as read: its parameters and its bytes.
struct Frame {
    SANE_Parameters parameters{};
    std::vector<unsigned char> bytes;
    // Whole lines actually read, set after reading and capped at the announced count when the
    // backend knows it.
    int lines = 0;
};

// The bytes a line of the frame needs at least. One-bit colour comes as a red, a green
// and a blue byte for each eight pixels, as SANE's own test backend sends it.
qint64 lineBytes(const SANE_Parameters& p) {
    if (p.format == SANE_FRAME_RGB) {
        // Example: 10 pixels give (10+7)/8 = 2 groups of red, green and blue bytes, 6 bytes in
        // all.
        if (p.depth == 1) return (qint64(p.pixels_per_line) + 7) / 8 * 3;
        // Three samples per pixel: 3 bytes at depth 8, 6 at depth 16.
        return qint64(p.pixels_per_line) * 3 * (p.depth / 8);
    }
    // One channel: 10 pixels need 2 bytes at depth 1, 10 at depth 8, 20 at depth 16.
    return (qint64(p.pixels_per_line) * p.depth + 7) / 8;
}

// Channel `channel` of pixel `x` of a line (channel 0 for a one-channel frame), scaled to
// 0..255. At depth 1 a set bit is black in a grey frame and full intensity otherwise.
int sampleAt(const SANE_Parameters& p, const unsigned char* line, int x, int channel) {
    const int channels = p.format == SANE_FRAME_RGB ? 3 : 1;
    switch (p.depth) {
    case 1: {
        // Bit 7 of a byte is the leftmost of its eight pixels. Example in an RGB frame: x=10,
        // channel 2 reads byte 1*3+2 = 5, bit 7-2 = 5.
        bool set = (line[x / 8 * channels + channel] >> (7 - x % 8)) & 1;
        if (p.format == SANE_FRAME_GRAY) return set ? 0 : 255;
        return set ? 255 : 0;
    }
    case 16: {
        std::uint16_t value;
        // memcpy reads the sample without an aligned pointer; the high byte keeps the top eight
        // bits, so 0xABCD gives 0xAB.
        std::memcpy(&value, line + 2 * (x * channels + channel), 2);
        return value >> 8;
    }
    default:
        // Depth 8: one byte per sample, the channels of a pixel side by side.
        return line[x * channels + channel];
    }
}

}  // namespace

Scanner::~Scanner() {
    // The device is closed before sane_exit; each step does nothing when the free functions
    // already closed and unloaded.
    closeTwainSession();
    unLoadTwainModule();
}

bool Scanner::loadModule() {
    // A second call while loaded does not call sane_init again; the returned SANE version is not
    // checked.
    if (loaded) return true;
    SANE_Int version = 0;
    SANE_Status status = sane_init(&version, nullptr);
    if (status != SANE_STATUS_GOOD) {
        error = "sane_init: " + statusText(status);
        return false;
    }
    loaded = true;
    return true;
}

bool Scanner::openSourceManager() {
    // Cleared first, so after any failure hasDevice finds no name from an earlier listing.
    deviceList.clear();
    if (!loaded) {
        error = "SANE is not loaded";
        return false;
    }
    const SANE_Device** list = nullptr;
    SANE_Status status = sane_get_devices(&list, SANE_FALSE);
    if (status != SANE_STATUS_GOOD) {
        error = "sane_get_devices: " + statusText(status);
        return false;
    }
    // A null string in SANE's device record becomes "".
    auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    for (; list != nullptr && *list != nullptr; ++list) {
        const SANE_Device* device = *list;
        deviceList.push_back(
            {text(device->name), text(device->vendor), text(device->model), text(device->type)});
    }
    return true;
}

bool Scanner::hasDevice(const std::string& name) const {
    return !name.empty() && std::any_of(deviceList.begin(), deviceList.end(),
                                        [&](const ScannerDevice& d) { return d.name == name; });
}

std::string Scanner::getSource(const ScannerChooser& chooser) const {
    // The chooser is not asked when there is nothing to choose; an answer naming no listed device
    // counts as a cancel.
    if (deviceList.empty() || !chooser) return "";
    std::string name = chooser(deviceList);
    return hasDevice(name) ? name : "";
}

bool Scanner::selectSource(const std::string& name) {
    if (!hasDevice(name)) {
        error = "no scanner named \"" + name + "\"";
        return false;
    }
    selected = name;
    return true;
}

bool Scanner::openSource() {
    // Any device still open is closed first, so at most one handle is held.
    closeTwainSession();
    if (!loaded || selected.empty()) {
        error = "no scanner selected";
        return false;
    }
    SANE_Handle device = nullptr;
    SANE_Status status = sane_open(selected.c_str(), &device);
    if (status != SANE_STATUS_GOOD) {
        error = "sane_open " + selected + ": " + statusText(status);
        return false;
    }
    // Cleared before the handle is stored, so a cancel() of an earlier session does not end this
    // one's first read; a cancel() after the store is kept for the next acquire().
    cancelRequested = false;
    handle.store(device);
    return true;
}

Scanner::AcquireResult Scanner::acquire(QImage& picture, const ScanWish& wish) {
    SANE_Handle device = saneHandle(handle);
    if (device == nullptr) {
        error = "no scanner open";
        return notOpen;
    }
    // Both are set before sane_start, so the parameters read after it reflect them; a device that
    // refuses either is scanned as it is.
    chooseMode(device, wish.colour);
    chooseResolution(device, wish.dpi);

    // Every frame of one picture: one grey or colour frame, or a red, a green and a blue
    // one from a three-pass scanner.
    std::vector<Frame> frames;
    // Whatever a backend answers once it was cancelled (some end the read with an I/O
    // error), the user asked for the end.
    auto fail = [&](AcquireResult result, std::string why) {
        sane_cancel(device);
        // exchange also clears the flag, so the next acquire() on this handle does not start
        // cancelled.
        if (cancelRequested.exchange(false)) {
            result = cancelled;
            why = "cancelled";
        }
        error = std::move(why);
        return result;
    };
    for (;;) {
        // Each pass starts one frame; a three-pass scanner is started again for each of its red,
        // green and blue frames.
        SANE_Status status = sane_start(device);
        if (status == SANE_STATUS_CANCELLED) return fail(cancelled, "cancelled");
        if (status != SANE_STATUS_GOOD) return fail(failed, "sane_start: " + statusText(status));
        Frame frame;
        status = sane_get_parameters(device, &frame.parameters);
        if (status != SANE_STATUS_GOOD) {
            return fail(failed, "sane_get_parameters: " + statusText(status));
        }
        const SANE_Parameters& p = frame.parameters;
        const bool knownFormat = p.format == SANE_FRAME_GRAY || p.format == SANE_FRAME_RGB ||
                                 p.format == SANE_FRAME_RED || p.format == SANE_FRAME_GREEN ||
                                 p.format == SANE_FRAME_BLUE;
        // Only formats and depths that sampleAt handles pass, and a line must hold at least
        // lineBytes, so every sample index stays inside its line.
        if (!knownFormat || (p.depth != 1 && p.depth != 8 && p.depth != 16) ||
            p.pixels_per_line <= 0 || p.bytes_per_line < lineBytes(p)) {
            return fail(failed, "the scanner sends a frame this program cannot read");
        }
        // A hand scanner does not know its line count (-1): the lines are counted as read,
        // up to the picture size we accept at all.
        const qint64 maxLines = ui::maxPicturePixels / p.pixels_per_line;
        // An announced count over the limit is refused before reading; an unknown count (-1) is
        // held by maxBytes as the bytes arrive.
        if (p.lines > maxLines) return fail(failed, "the scanned picture is too large");
        const qint64 maxBytes = maxLines * p.bytes_per_line;
        if (p.lines > 0) frame.bytes.reserve(size_t(p.lines) * p.bytes_per_line);
        unsigned char buffer[32768];
        for (;;) {
            // Checked between reads; cancel() also calls sane_cancel, which ends a read still
            // waiting on the device.
            if (cancelRequested) return fail(cancelled, "cancelled");
            SANE_Int length = 0;
            status = sane_read(device, buffer, sizeof buffer, &length);
            if (status == SANE_STATUS_EOF) break;
            if (status == SANE_STATUS_CANCELLED) return fail(cancelled, "cancelled");
            if (status != SANE_STATUS_GOOD) {
                return fail(failed, "sane_read: " + statusText(status));
            }
            // Tested before the append, in qint64, so the buffer never grows past maxBytes.
            if (qint64(frame.bytes.size()) + length > maxBytes) {
                return fail(failed, "the scanned picture is too large");
            }
            frame.bytes.insert(frame.bytes.end(), buffer, buffer + length);
        }
        // A trailing part line is dropped: bytes_per_line 600 and 1500 bytes read give 2 lines.
        frame.lines = int(frame.bytes.size() / size_t(p.bytes_per_line));
        if (p.lines > 0) frame.lines = std::min(frame.lines, p.lines);
        bool last = p.last_frame != SANE_FALSE;
        frames.push_back(std::move(frame));
        // Three frames end the loop even when the backend never sets last_frame.
        if (last || frames.size() >= 3) break;
    }
    // Ends the scan cycle after the last frame; a cancel that came in meanwhile still reports
    // cancelled, with `picture` untouched.
    sane_cancel(device);
    if (cancelRequested.exchange(false)) {
        error = "cancelled";
        return cancelled;
    }

    const Frame& first = frames.front();
    const int width = first.parameters.pixels_per_line;
    int height = first.lines;
    // The picture takes the first frame's width and the smallest line count of all frames, so each
    // frame's lines below `height` lie inside its bytes.
    for (const Frame& frame : frames) {
        if (frame.parameters.pixels_per_line != width) {
            error = "the frames of the scan differ in width";
            return failed;
        }
        height = std::min(height, frame.lines);
    }
    if (height <= 0) {
        error = "the scanner sent no picture";
        return failed;
    }
    // Grey output only for one lone grey frame; an RGB frame or separate colour frames give RGB32.
    const bool grey = frames.size() == 1 && first.parameters.format == SANE_FRAME_GRAY;
    QImage image(width, height, grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    if (image.isNull()) {
        error = "no memory for the scanned picture";
        return failed;
    }
    for (int y = 0; y < height; ++y) {
        uchar* out = image.scanLine(y);
        if (grey) {
            const SANE_Parameters& p = first.parameters;
            // Lines are stepped by bytes_per_line, which may exceed lineBytes by padding.
            const unsigned char* line = first.bytes.data() + size_t(y) * p.bytes_per_line;
            for (int x = 0; x < width; ++x) out[x] = uchar(sampleAt(p, line, x, 0));
            continue;
        }
        QRgb* pixels = reinterpret_cast<QRgb*>(out);
        for (int x = 0; x < width; ++x) {
            // A channel no frame supplies stays 0: with only red and green frames, blue is 0 in
            // every pixel.
            int value[3] = {0, 0, 0};
            for (const Frame& frame : frames) {
                const unsigned char* line =
                    frame.bytes.data() + size_t(y) * frame.parameters.bytes_per_line;
                switch (frame.parameters.format) {
                case SANE_FRAME_RGB:
                    for (int c = 0; c < 3; ++c) value[c] = sampleAt(frame.parameters, line, x, c);
                    break;
                case SANE_FRAME_RED: value[0] = sampleAt(frame.parameters, line, x, 0); break;
                case SANE_FRAME_GREEN: value[1] = sampleAt(frame.parameters, line, x, 0); break;
                case SANE_FRAME_BLUE: value[2] = sampleAt(frame.parameters, line, x, 0); break;
                default:   // a grey frame among colour ones: taken as all three
                    value[0] = value[1] = value[2] = sampleAt(frame.parameters, line, x, 0);
                    break;
                }
            }
            pixels[x] = qRgb(value[0], value[1], value[2]);
        }
    }
    // `picture` is assigned only here, on success.
    picture = std::move(image);
    return acquired;
}

void Scanner::cancel() {
    SANE_Handle device = saneHandle(handle);
    // With no open device nothing happens and the flag is not set.
    if (device == nullptr) return;
    // The flag is set before sane_cancel, so acquire(), woken by the cancelled read, finds it and
    // reports cancelled.
    cancelRequested = true;
    sane_cancel(device);
}

void Scanner::closeTwainSession() {
    // exchange takes the handle and clears it in one step, so a second call finds null and closes
    // nothing.
    SANE_Handle device = static_cast<SANE_Handle>(handle.exchange(nullptr));
    if (device != nullptr) sane_close(device);
}

void Scanner::unLoadTwainModule() {
    closeTwainSession();
    if (!loaded) return;
    // Device names belong to one SANE session, so the list and the selection go with it.
    deviceList.clear();
    selected.clear();
    sane_exit();
    loaded = false;
}

bool chooseScanner(Scanner& scanner, LocalDatabase& local, const ScannerChooser& chooser) {
    // True only says SANE started: the stored name is "" when the user cancels, or when listing
    // failed and the list stayed empty.
    bool chosen = scanner.loadModule();
    if (chosen) {
        scanner.openSourceManager();
        local.storeScanner(scanner.getSource(chooser));
    }
    scanner.closeTwainSession();
    scanner.unLoadTwainModule();
    return chosen;
}

ScanOutcome scanDocument(Scanner& scanner, LocalDatabase& local, const ScannerChooser& chooser,
                         QImage& picture, const ScanWish& wish, const AcquireRunner& runAcquire) {
    if (!scanner.loadModule()) return ScanOutcome::noModule;
    ScanOutcome outcome = ScanOutcome::noScanner;
    // A failed listing leaves the list empty: the stored name is not found, the chooser is not
    // asked, "" is stored and the result is noScanner.
    scanner.openSourceManager();
    std::string name = local.scannerSetup().value_or("");
    // The stored device is used only while it is still listed; otherwise the user's answer is
    // stored at once, "" included, which forgets the old device.
    if (!scanner.hasDevice(name)) {
        name = scanner.getSource(chooser);
        local.storeScanner(name);
    }
    if (!name.empty()) {
        // From here any failure to select, open or read is reported as failed.
        outcome = ScanOutcome::failed;
        if (scanner.selectSource(name) && scanner.openSource()) {
            // The runner can read on another thread; closing and unloading stay on this thread,
            // after it has returned.
            Scanner::AcquireResult result = runAcquire ? runAcquire(scanner, picture, wish)
                                                       : scanner.acquire(picture, wish);
            switch (result) {
            case Scanner::acquired: outcome = ScanOutcome::scanned; break;
            case Scanner::cancelled: outcome = ScanOutcome::cancelled; break;
            // notOpen and failed both stay failed.
            default: break;
            }
        }
    }
    // Reached on every path after SANE loaded, so the device is closed and SANE unloaded before
    // returning.
    scanner.closeTwainSession();
    scanner.unLoadTwainModule();
    return outcome;
}
