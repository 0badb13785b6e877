#include "server/log.h"

#include "engine/types.h"
#include "records/format.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex listenerMutex;
ServerLogListener logListener;

std::string twoDigits(int n) {
    return std::string(1, char('0' + n / 10 % 10)) + char('0' + n % 10);
}

}  // namespace

std::string dateTimeText(int4 stamp) {
    LocalDateTime t = stampToDateTime(stamp);
    return dateText(stamp) + " " + twoDigits(t.hour) + ":" + twoDigits(t.minute) + ":" +
           twoDigits(t.second);
}

std::string printableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char byte = (unsigned char)text[i];
        if (byte < 32 || byte == 127) {
            continue;
        }
        // U+0080 to U+009F (C2 80 to C2 9F), which some terminals take as line ends.
        if (byte == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] >= 0x80 &&
            (unsigned char)text[i + 1] <= 0x9F) {
            i += 1;
            continue;
        }
        out += text[i];
    }
    return out;
}

namespace {

void writeLine(const std::string& streamLine, const std::string& line) {
    std::fputs((streamLine + "\n").c_str(), stderr);
    std::lock_guard<std::mutex> guard(listenerMutex);
    if (logListener) {
        logListener(line);
    }
}

}  // namespace

void serverLog(const std::string& line) {
    writeLine(dateTimeText(dbDateTime::now().stamp) + " " + line, line);
}

void serverLogDated(const std::string& line) {
    writeLine(line, line);
}

void setServerLogListener(ServerLogListener listener) {
    std::lock_guard<std::mutex> guard(listenerMutex);
    logListener = std::move(listener);
}
