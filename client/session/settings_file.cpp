#include "client/session/settings_file.h"

#include "records/format.h"
#include "ui/savefile.h"

#include <QFile>

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <netdb.h>

#include <array>
#include <charconv>

namespace {

constexpr size_t settingsLines = 6;

// The file's lines as its reader has always taken them: a line that does not fit the
// limit is cut there and ends the reading, and missing lines read as empty.
std::array<std::string, settingsLines> readLines(std::istream& in) {
    std::array<std::string, settingsLines> lines;
    for (std::string& line : lines) {
        int c = 0;
        while ((c = in.get()) != EOF && c != '\n') {
            // One character past the limit is enough to know the line is too long; a CR
            // there may still be the first half of a CR LF line end.
            if (line.size() > settingsLineLimit) break;
            line.push_back((char)c);
        }
        if (!line.empty() && line.back() == '\r' && (c == '\n' || c == EOF)) line.pop_back();
        if (line.size() > settingsLineLimit) {
            line.resize(settingsLineLimit);
            break;
        }
        if (c == EOF) break;
    }
    return lines;
}

std::string decimal(int4 value) {
    char text[16];
    auto r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

HostResolver& installedResolver() {
    static HostResolver resolver;
    return resolver;
}

std::optional<std::string> systemResolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = "";
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    bool ok = inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(found);
    if (!ok) return std::nullopt;
    return std::string(text);
}

}  // namespace

bool readClientSettings(const std::string& path, ClientSettings& settings) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::array<std::string, settingsLines> lines = readLines(in);
    settings.serverIp = lines[0];
    settings.serverDomain = lines[1];
    try {
        settings.serverPort = parseInteger(lines[2]);
    } catch (const ConversionError&) {
        settings.serverPort = defaultServerPort;
    }
    try {
        settings.receiptPrinterIndex = parseInteger(lines[3]);
        settings.reportPrinterIndex = parseInteger(lines[4]);
        settings.setupPassword = lines[5];
    } catch (const ConversionError&) {
        // The printer lines are optional: what was read so far stands.
    }
    return true;
}

bool writeClientSettings(const std::string& path, const ClientSettings& settings) {
    std::string text = settings.serverIp + "\n" + settings.serverDomain + "\n" +
                       decimal(settings.serverPort) + "\n" +
                       decimal(settings.receiptPrinterIndex) + "\n" +
                       decimal(settings.reportPrinterIndex) + "\n" + settings.setupPassword +
                       "\n";
    // The file holds the settings password: a new file of the owner's alone, put in place
    // of the old one, so that neither a crash nor an old mode leaves it readable by others.
    return ui::saveFileSafely(QFile::decodeName(path.c_str()),
                              QByteArray(text.data(), (qsizetype)text.size()));
}

std::optional<std::string> resolveHost(const std::string& host) {
    const HostResolver& resolver = installedResolver();
    return resolver ? resolver(host) : systemResolve(host);
}

void setHostResolver(HostResolver resolver) { installedResolver() = std::move(resolver); }
