// KestoServer's command line: the two settings a shop gives the server from outside
// its window. Nothing else is read from it.
//   --clients N     ServerSetup.maxClient := N (1 to mostClients): the clients served
//                   at the same time, in force from the next start of serving (this
//                   start's, when it serves at once);
//   --company NAME  the company name (AboutConfig.regName) that the login reply
//                   carries and every printout heads with; a database without an
//                   AboutConfig record gets one at the newest data level, so that no
//                   upgrade step runs on data that never needed it.
// Each option may also be written --clients=N, --company=NAME. The name is text of the
// terminal (UTF-8) and is stored as GBK; a name GBK cannot hold, one longer than
// longestCompanyName and one of spaces only are refused.
#pragma once

#include "engine/stdtp.h"

#include <optional>
#include <string>

constexpr int4 mostClients = 1000;
// The longest company name, in GBK bytes.
constexpr size_t longestCompanyName = 200;

struct CommandLineSettings {
    std::optional<int4> maxClient;
    std::optional<std::string> company;   // GBK bytes
};

struct ParsedCommandLine {
    CommandLineSettings settings;
    bool help = false;     // --help: show usageText and end
    std::string error;     // not empty: the command line is refused, with this message
};

ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

// What --help shows.
extern const char* const usageText;
