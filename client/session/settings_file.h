// clientLogin.cfg: the client's six-line settings file in its current directory.
//
//   1 server ip address          4 receipt printer index (may be -1)
//   2 server domain name or ""   5 report printer index (may be -1)
//   3 server port                6 settings password (plain text; the file is 0600)
//
// Lines end with LF when written; CR LF is read too. A line holds at most 79 characters:
// a longer one is cut there and ends the reading (the lines after it read as empty).
#pragma once

#include "records/server_tables.h"   // defaultServerPort: where a new server listens

#include <functional>
#include <optional>
#include <string>

constexpr const char* clientSettingsFileName = "clientLogin.cfg";
constexpr const char* defaultServerIp = "127.0.0.1";
constexpr size_t settingsLineLimit = 79;

struct ClientSettings {
    std::string serverIp = defaultServerIp;
    std::string serverDomain;
    int4 serverPort = defaultServerPort;
    int4 receiptPrinterIndex = 0;
    int4 reportPrinterIndex = 0;
    std::string setupPassword;

    bool operator==(const ClientSettings&) const = default;
};

// Reads the file into `settings`, whose values stand for the ones a line does not give.
// A port line that is not a whole number gives 8001. Lines 4 to 6 are taken in order
// until one of the two printer lines is not a whole number. False when the file cannot
// be read (a first start): `settings` is then left as it was.
bool readClientSettings(const std::string& path, ClientSettings& settings);

// Writes the six lines, as a new file of mode 0600 put in place of the old one; false
// when it cannot be written (the old file stays).
bool writeClientSettings(const std::string& path, const ClientSettings& settings);

// The first IPv4 address of a host name in dotted form, or none.
using HostResolver = std::function<std::optional<std::string>(const std::string& host)>;
std::optional<std::string> resolveHost(const std::string& host);
// Tests put a resolver of their own in place; an empty one restores the system's.
void setHostResolver(HostResolver resolver);
