/*
 * Builds the server's log lines and writes each to the error stream and to the installed listener.
 * Every line written records the local UTC offset, so the read-fault handler can date its own line
 * later using integer arithmetic alone. That handler is installed by catchDiskReadFaults; its
 * prefix is writeLogTime and its text is readFaultLine.
 */
#include "server/log.h"

#include "engine/os.h"
#include "engine/types.h"
#include "records/format.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::mutex listenerMutex;
ServerLogListener logListener;
// Seconds east of UTC at the last line logged: the signal handler that dates a read
// fault's line cannot ask the time zone itself.
std::atomic<long> localOffset{0};

void noteLocalOffset() {
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        // Only updated when localtime_r succeeds, so a failure keeps the last known offset.
        localOffset.store(local.tm_gmtoff, std::memory_order_relaxed);
    }
}

std::string twoDigits(int n) {
    // Always two characters: 7 gives "07", and 123 keeps only its low digits, "23".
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
            // Bytes below 32 and 127 (the C0 controls and DEL) are dropped. Every other byte,
            // including the rest of multibyte UTF-8, is kept as it is.
            continue;
        }
        // U+0080 to U+009F (C2 80 to C2 9F), which some terminals take as line ends.
        if (byte == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] >= 0x80 &&
            (unsigned char)text[i + 1] <= 0x9F) {
            // Skips both bytes of the pair.
            i += 1;
            continue;
        }
        out += text[i];
    }
    return out;
}

namespace {

void writeLine(const std::string& streamLine, const std::string& line) {
    // Runs before the write so that the offset the signal handler uses is that of the latest line.
    noteLocalOffset();
    std::fputs((streamLine + "\n").c_str(), stderr);
    // The listener is called under the mutex, so setServerLogListener cannot replace it during a
    // call. The error stream is written before this lock is taken.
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
    // The line already carries its date, so the error stream and the listener get the same text.
    writeLine(line, line);
}

void setServerLogListener(ServerLogListener listener) {
    std::lock_guard<std::mutex> guard(listenerMutex);
    logListener = std::move(listener);
}

namespace {

void putDigits(char*& at, long value, int digits) {
    // Fills from the right and keeps only the low `digits` digits of the value.
    for (int i = digits - 1; i >= 0; i--) {
        at[i] = char('0' + value % 10);
        value /= 10;
    }
    at += digits;
}

// "dd/MM/yyyy HH:mm:ss " of now, as serverLog dates its lines, with integer arithmetic
// only (async-signal-safe): the civil date of a day count after 1970-01-01.
size_t writeLogTime(char* buffer, size_t size) {
    // 10 characters of date, a space, 8 of time and a trailing space. No terminating nul is
    // written.
    constexpr size_t length = 20;
    timespec now{};
    if (size < length || clock_gettime(CLOCK_REALTIME, &now) != 0) {
        // Zero tells the caller that no prefix was written.
        return 0;
    }
    long long local = (long long)now.tv_sec + localOffset.load(std::memory_order_relaxed);
    // Rounds toward minus infinity, so one second before the epoch (−1) falls on day −1 at
    // 23:59:59.
    long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long long second = local - days * 86400;
    // Shifts the day count so that day 0 falls on 0000-03-01: the year then ends with February,
    // and the leap day comes last. Each 400-year era is 146097 days long.
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long dayOfEra = z - era * 146097;
    long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    long long mp = (5 * dayOfYear + 2) / 153;
    long day = (long)(dayOfYear - (153 * mp + 2) / 5 + 1);
    long month = (long)(mp < 10 ? mp + 3 : mp - 9);
    // Worked example: local 0 gives z 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306
    // and mp 10. That yields day 1, month 1 and year 369 + 1600 + 1 = 1970.
    long year = (long)(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    char* at = buffer;
    putDigits(at, day, 2);
    *at++ = '/';
    putDigits(at, month, 2);
    *at++ = '/';
    putDigits(at, year, 4);
    *at++ = ' ';
    putDigits(at, (long)(second / 3600), 2);
    *at++ = ':';
    putDigits(at, (long)(second / 60 % 60), 2);
    *at++ = ':';
    putDigits(at, (long)(second % 60), 2);
    *at++ = ' ';
    return length;
}

std::string readFaultLine(const std::string& path) {
    // Control characters are removed from the path before it goes into the line.
    return diskReadFaultText(printableText(path));
}

}  // namespace

std::string diskReadFaultText(const std::string& path) {
    return "伺服器已停止: 读取磁碟失败, 资料库档案 " + path +
           " 无法读取. 之后没有再写入资料库. 已回覆的找换都已储存. 请检查磁碟后重新启动伺服器; "
           "没有收到回覆的找换, 请在重新启动后在列表中查看, 再决定是否重新输入.";
}

void catchDiskReadFaults() {
    // Records the offset now, so that a fault before the first logged line still dates its line in
    // local time.
    noteLocalOffset();
    dbReadFaultReport report;
    report.line = readFaultLine;
    report.prefix = writeLogTime;
    if (!dbCatchReadFaults(report)) {
        std::fputs("KestoServer: the handler of disk read faults could not be installed\n", stderr);
    }
}
